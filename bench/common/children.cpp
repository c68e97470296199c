/*
 * Builds the launch options for two kinds of child and hands them to the shared launcher's Start.
 * Both kinds set end_with_parent and take their environment from EnvironmentWith with nothing
 * added; they differ in the program run and in where its output goes.
 */
#include "bench/common/children.h"

namespace robotagent::bench {

namespace {

// The program's path goes first because argv[0] is the program itself: "/bin/x" with {"a"} becomes
// {"/bin/x", "a"}.
std::vector<std::string> Command(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

std::unique_ptr<ChildProcess> StartSelf(const std::vector<std::string>& args, std::string* error) {
  // The kernel resolves this path to the running executable, so neither PATH nor the working
  // directory matters.
  return ChildProcess::Start({.argv = Command("/proc/self/exe", args),
                              .env = testsupport::EnvironmentWith({}),
                              .output = testsupport::ChildOptions::Output::kCaptureStdout,
                              .end_with_parent = true},
                             error);
}

std::unique_ptr<ChildProcess> StartLogged(const std::string& program,
                                          const std::vector<std::string>& args,
                                          const std::string& output_file, std::string* error) {
  return ChildProcess::Start({.argv = Command(program, args),
                              .env = testsupport::EnvironmentWith({}),
                              .output = testsupport::ChildOptions::Output::kFile,
                              .output_file = output_file,
                              .end_with_parent = true},
                             error);
}

}  // namespace robotagent::bench
