// Start-up of the real robot-agent binary: command line, configuration
// loading, the dump on standard output and the fatal configuration errors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace robotagent::startup_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testsupport::ChildProcess;

// Generous bound for a start-up that normally takes milliseconds.
constexpr milliseconds kLimit{15000};

// The program name comes back exactly as the agent received it in argv[0], and the command-line
// test compares the result in full, so spaces, the tab and the final line break all count.
std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -c file\n"
         "    \tset configuration file (default \"./conf/conf\")\n";
}

// Pointer values are not fixed, so each one is replaced before comparing: ")(0xc000123)(" becomes
// ")(0xADDR)(" and the text around it stays as it was.
std::string MaskAddresses(const std::string& text) {
  // Only the addresses the dump prints between a type and a value: a
  // temporary path may contain "0x" too.
  return std::regex_replace(text, std::regex(R"(\)\(0x[0-9a-f]+\)\()"), ")(0xADDR)(");
}

// Without a line break, find returns npos and substr yields the whole text.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The dump is complete once its closing line has been printed.
bool DumpComplete(const std::string& out, const std::string&) {
  // The size check comes first because size() - 3 would wrap around for shorter output.
  return out.size() >= 3 && out.compare(out.size() - 3, 3, "})\n") == 0;
}

// One field line of a section record in the dump.
std::string FieldLine(const std::string& name, const std::string& value) {
  // An empty value carries no length: "Host" with "" gives `Host: (string) ""`, while "api:1"
  // gives `Host: (string) (len=5) "api:1"`. The comma and line break after the field are left to
  // the caller, since the last field of a record has no comma.
  return "  " + name + ": (string) " +
         (value.empty() ? "" : "(len=" + std::to_string(value.size()) + ") ") + "\"" + value + "\"";
}

// Gtest builds a new fixture for each test, so each has its own TempDir. It is also the agent's
// working directory, which is where the relative "./conf/conf" resolves.
class StartupTest : public testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no agent is started without a usable
  // directory.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  std::string Write(const std::string& relative, const std::string& text) {
    return dir_.Write(relative, text);
  }

  // Starts the agent in the temporary directory, off the system journal and
  // at the default level, whatever the caller's environment says.
  std::unique_ptr<ChildProcess> StartAgent(const std::vector<std::string>& args) {
    std::string error;
    std::vector<std::string> argv = {ROBOT_AGENT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // These three entries are the child's whole environment; nothing is inherited. The output mode
    // stays at its default, kCapture, so both streams can be read back.
    auto child = ChildProcess::Start(
        {argv, {"SPDLOG_SYSTEMD=false", "SPDLOG_STDOUT=true", "SPDLOG_LEVEL=info"}, dir_.path().string()},
        &error);
    // ASSERT_NE cannot be used in a function that returns a value, so a failed start yields null
    // and each test must check the pointer before using it.
    EXPECT_NE(child, nullptr) << error;
    return child;
  }

  // The agent is a local of the test body, so it is killed and reaped before this member is
  // destroyed.
  testsupport::TempDir dir_{"startup_test"};
};

TEST_F(StartupTest, WithoutOptionReadsConfConfAndPrintsTheRecord) {
  // The file covers a comment line, a trailing comment and a quoted value. Address and the
  // api_server section are left out, so the expected record shows the default address and an empty
  // host.
  Write("conf/conf",
        "; the agent dials a closed loopback port and keeps retrying\n"
        "[server]\nRunMode = Debug\n"
        "[tunnel]\nHost = 127.0.0.1:9   ; discard\n"
        "[ota_server]\nHost = \"ota.local:443\"\n");
  auto agent = StartAgent({});
  ASSERT_NE(agent, nullptr);

  // The agent does not exit here, so the test waits for the end of the dump; Wait would use up the
  // whole limit and then kill it.
  ASSERT_TRUE(agent->ReadUntil(DumpComplete, kLimit)) << agent->Stdout() << agent->Stderr();
  EXPECT_EQ(MaskAddresses(agent->Stdout()),
            "(*config.Config)(0xADDR)({\n"
            " filePath: (string) (len=11) \"./conf/conf\",\n"
            " Server: (*config.ServerConf)(0xADDR)({\n"
            "  RunMode: (string) (len=5) \"Debug\",\n"
            "  Address: (string) (len=14) \"127.0.0.1:8001\"\n"
            " }),\n"
            " Tunnel: (*config.TunnelConf)(0xADDR)({\n"
            "  Host: (string) (len=11) \"127.0.0.1:9\"\n"
            " }),\n"
            " ApiServer: (*config.ApiServerConf)(0xADDR)({\n"
            "  Host: (string) \"\"\n"
            " }),\n"
            " OTAServer: (*config.OTAServerConf)(0xADDR)({\n"
            "  Host: (string) (len=13) \"ota.local:443\"\n"
            " })\n"
            "})\n");
  // regex_match must cover the whole line, but the source path prefix and the line number are left
  // open, so edits to config.cpp do not break the test.
  EXPECT_TRUE(std::regex_match(
      FirstLine(agent->Stderr()),
      std::regex(R"(1 \[INFO\] Use config file \./conf/conf \S*conf/config\.cpp:\d+)")))
      << agent->Stderr();
  EXPECT_TRUE(agent->Running()) << "the agent must keep running";
}

// The last five strings are the values expected in the dump, not the input; an empty one stands
// for a field printed as "".
struct MappingCase {
  std::string name;
  std::string file;
  std::string run_mode, address, tunnel, api_server, ota_server;
};

// Gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MappingCase.
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

// StartupTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class StartupMappingTest : public StartupTest, public testing::WithParamInterface<MappingCase> {};

TEST_P(StartupMappingTest, PresentNonEmptyKeysOverrideDefaults) {
  const MappingCase& c = GetParam();
  const std::string path = Write("agent.ini", c.file);
  auto agent = StartAgent({"-c", path});
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->ReadUntil(DumpComplete, kLimit)) << agent->Stdout() << agent->Stderr();

  const std::string out = agent->Stdout();
  EXPECT_NE(
      out.find(" filePath: (string) (len=" + std::to_string(path.size()) + ") \"" + path + "\",\n"),
      std::string::npos)
      << out;
  // Each entry spans a section from its opening line to its closing one, so a value that lands in
  // the wrong section fails. The last entry also includes the line that closes the whole dump.
  const std::vector<std::string> expected_lines = {
      " Server: (*config.ServerConf)(0xADDR)({\n" + FieldLine("RunMode", c.run_mode) + ",\n" +
          FieldLine("Address", c.address) + "\n }),\n",
      " Tunnel: (*config.TunnelConf)(0xADDR)({\n" + FieldLine("Host", c.tunnel) + "\n }),\n",
      " ApiServer: (*config.ApiServerConf)(0xADDR)({\n" + FieldLine("Host", c.api_server) +
          "\n }),\n",
      " OTAServer: (*config.OTAServerConf)(0xADDR)({\n" + FieldLine("Host", c.ota_server) +
          "\n })\n})\n"};
  for (const std::string& expected : expected_lines) {
    EXPECT_NE(MaskAddresses(out).find(expected), std::string::npos) << expected << "in\n" << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, StartupMappingTest,
    testing::Values(
        MappingCase{"EmptyFileKeepsDefaults", "", "release", "127.0.0.1:8001", "", "", ""},
        MappingCase{"EmptyValuesKeepDefaults",
                    "[server]\nRunMode =\nAddress = ; none\n[tunnel]\nHost = \"\"\n", "release",
                    "127.0.0.1:8001", "", "", ""},
        MappingCase{"AllSections",
                    "[server]\nRunMode = debug\nAddress = 0.0.0.0:9000\n"
                    "[tunnel]\nHost = 127.0.0.1:9\n[api_server]\nHost = api:1\n"
                    "[ota_server]\nHost = ota:2\n[other]\nHost = ignored\n",
                    "debug", "0.0.0.0:9000", "127.0.0.1:9", "api:1", "ota:2"},
        MappingCase{"NamesAreCaseSensitive",
                    "[server]\nrunmode = debug\n[Tunnel]\nHost = ignored:1\n[tunnel]\nhost = no\n",
                    "release", "127.0.0.1:8001", "", "", ""},
        MappingCase{"DefaultSectionIsNotInherited", "Host = ignored:1\n[tunnel]\n", "release",
                    "127.0.0.1:8001", "", "", ""},
        MappingCase{"ReferencesResolved",
                    "port = 9\n[tunnel]\naddr = 127.0.0.1\nHost = %(addr)s:%(port)s\n", "release",
                    "127.0.0.1:8001", "127.0.0.1:9", "", ""}),
    [](const testing::TestParamInfo<MappingCase>& info) { return info.param.name; });

// With an empty file and directory_as_config false, nothing is created and the path does not
// exist, which is the "Missing" case.
struct FatalCase {
  std::string name;
  std::string file;          // written to "conf/conf" when not empty
  bool directory_as_config;  // make "conf/conf" a directory instead
  std::string error;         // the reader's error, with DIR for the temporary directory
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class StartupFatalTest : public StartupTest, public testing::WithParamInterface<FatalCase> {};

TEST_P(StartupFatalTest, ExitsWithStatusOneAndTheErrorCode) {
  const FatalCase& c = GetParam();
  if (!c.file.empty()) Write("conf/conf", c.file);
  if (c.directory_as_config) fs::create_directories(dir_.path() / "conf/conf");
  const std::string path = dir_ / "conf/conf";

  auto agent = StartAgent({"-c", path});
  ASSERT_NE(agent, nullptr);
  // Wait reports status -1 for a child it had to kill, so an agent that hangs fails here as well.
  EXPECT_EQ(agent->Wait(kLimit).status, 1) << agent->Stderr();
  EXPECT_EQ(agent->Stdout(), "");

  // The temporary path is known only at run time: with /tmp/x, "read DIR/conf/conf" becomes "read
  // /tmp/x/conf/conf".
  const std::string error = std::regex_replace(c.error, std::regex("DIR"), dir_.path().string());
  // The leading 2 is the log's line count, as the fatal error follows one earlier line. The text
  // ends with a space because the source location comes next and is not compared.
  const std::string expected =
      "2 [FATAL] ErrorCode: 101300007, config Setup, fail to parse '" + path + "': " + error + " ";
  // If there is no line break, npos + 1 wraps to 0 and the comparison starts at the beginning, so
  // compare never gets a position out of range.
  const size_t second_line = agent->Stderr().find('\n') + 1;
  EXPECT_EQ(agent->Stderr().compare(second_line, expected.size(), expected), 0) << agent->Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Files, StartupFatalTest,
    testing::Values(FatalCase{"Missing", "", false,
                              "open DIR/conf/conf: no such file or directory"},
                    FatalCase{"Directory", "", true, "read DIR/conf/conf: is a directory"},
                    FatalCase{"UnclosedSection", "[server]\nRunMode = debug\n[tunnel\n", false,
                              "unclosed section: [tunnel"},
                    FatalCase{"NoSeparator", "[tunnel]\nlocalhost 8443\n", false,
                              "key-value delimiter not found: localhost 8443"}),
    [](const testing::TestParamInfo<FatalCase>& info) { return info.param.name; });

// Without -c the message must show the relative default path, not the absolute one the agent would
// resolve it to.
TEST_F(StartupTest, MissingDefaultFileNamesItInTheFatalLine) {
  auto agent = StartAgent({});
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->Wait(kLimit).status, 1) << agent->Stderr();
  EXPECT_EQ(agent->Stdout(), "");
  EXPECT_TRUE(std::regex_search(
      agent->Stderr(),
      std::regex(R"((^|\n)2 \[FATAL\] ErrorCode: 101300007, config Setup, fail to parse )"
                 R"('\./conf/conf': open \./conf/conf: no such file or directory \S+:\d+\n)")))
      << agent->Stderr();
}

struct CommandLineCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string message;  // printed before the usage text
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class StartupCommandLineTest : public StartupTest,
                               public testing::WithParamInterface<CommandLineCase> {};

// Standard error is compared in full, so a single log line before the usage text would fail the
// test: the agent has to end before it logs anything.
TEST_P(StartupCommandLineTest, UsageOnStandardError) {
  const CommandLineCase& c = GetParam();
  auto agent = StartAgent(c.args);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->Wait(kLimit).status, c.status);
  EXPECT_EQ(agent->Stdout(), "");
  EXPECT_EQ(agent->Stderr(), c.message + Usage(ROBOT_AGENT_BINARY));
}

// In LongHelp, "-c x" names a file that the test never creates; status 0 with no message shows
// that help wins before the configuration is read.
INSTANTIATE_TEST_SUITE_P(
    Options, StartupCommandLineTest,
    testing::Values(CommandLineCase{"Help", {"-h"}, 0, ""},
                    CommandLineCase{"LongHelp", {"-help", "-c", "x"}, 0, ""},
                    CommandLineCase{
                        "UnknownFlag", {"-x"}, 2, "flag provided but not defined: -x\n"},
                    CommandLineCase{"MissingArgument", {"-c"}, 2, "flag needs an argument: -c\n"}),
    [](const testing::TestParamInfo<CommandLineCase>& info) { return info.param.name; });

}  // namespace
}  // namespace robotagent::startup_test
