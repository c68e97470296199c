/*
 * Runs ParseCommandLine over a table of argument lists and checks the returned status, the
 * resulting path and the exact text written to the error stream. Each row starts from a fresh
 * CommandLine and its own string stream, so no row depends on another.
 */
#include "conf/flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace robotagent::config {
namespace {

// The program name here must match the first element of `storage` in the test body, because the
// usage text repeats argv[0].
const std::string kUsage =
    "Usage of robot-agent:\n"
    "  -c file\n"
    "    \tset configuration file (default \"./conf/conf\")\n";

// `path` is compared only when `status` is empty, so the help and error rows leave it blank.
struct FlagCase {
  std::string name;
  std::vector<std::string> args;  // after the program name
  std::optional<int> status;
  std::string path;
  std::string err;
};

void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class FlagsTest : public testing::TestWithParam<FlagCase> {};

TEST_P(FlagsTest, StatusPathAndMessages) {
  const FlagCase& c = GetParam();
  std::vector<std::string> storage = {"robot-agent"};
  storage.insert(storage.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  // Pointers are taken only after `storage` is complete, since adding a string later could move
  // the others and leave these dangling.
  for (std::string& arg : storage) argv.push_back(arg.data());
  // Ends the array with a null pointer, as main's argv does; argc is taken from `storage` and so
  // does not count it.
  argv.push_back(nullptr);

  CommandLine cmdline;
  std::ostringstream err;
  EXPECT_EQ(ParseCommandLine(static_cast<int>(storage.size()), argv.data(), cmdline, err),
            c.status);
  if (!c.status) {
    EXPECT_EQ(cmdline.configPath, c.path);
  }
  EXPECT_EQ(err.str(), c.err);
}

// The rows that stop early place an unknown "-x" or a second "-c" after the stopping point, so
// reading on would change the status or the path. The last argument names each test after its row,
// so row names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, FlagsTest,
    testing::Values(
        FlagCase{"NoArguments", {}, std::nullopt, "./conf/conf", ""},
        FlagCase{"SeparateValue", {"-c", "/etc/agent.ini"}, std::nullopt, "/etc/agent.ini", ""},
        FlagCase{"JoinedValue", {"-c=/etc/a=b"}, std::nullopt, "/etc/a=b", ""},
        FlagCase{"DoubleDash", {"--c", "x"}, std::nullopt, "x", ""},
        FlagCase{"EmptyJoinedValue", {"-c="}, std::nullopt, "", ""},
        FlagCase{"ValueMayStartWithDash", {"-c", "-h"}, std::nullopt, "-h", ""},
        FlagCase{"LastOccurrenceWins", {"-c", "a", "-c", "b"}, std::nullopt, "b", ""},
        FlagCase{
            "StopsAtFirstNonFlag", {"-c", "a", "rest", "-c", "b", "-x"}, std::nullopt, "a", ""},
        FlagCase{"StopsAtLoneDash", {"-", "-x"}, std::nullopt, "./conf/conf", ""},
        FlagCase{"StopsAfterTerminator", {"--", "-c", "b"}, std::nullopt, "./conf/conf", ""},
        FlagCase{"ShortHelp", {"-h"}, 0, "", kUsage},
        FlagCase{"LongHelp", {"-help"}, 0, "", kUsage},
        FlagCase{"DoubleDashHelp", {"--help"}, 0, "", kUsage},
        FlagCase{"HelpAfterValue", {"-c", "a", "-h"}, 0, "", kUsage},
        FlagCase{"UnknownFlag", {"-x"}, 2, "", "flag provided but not defined: -x\n" + kUsage},
        FlagCase{"UnknownFlagWithValue",
                 {"--port=1"},
                 2,
                 "",
                 "flag provided but not defined: -port\n" + kUsage},
        FlagCase{"MissingArgument", {"-c"}, 2, "", "flag needs an argument: -c\n" + kUsage},
        FlagCase{"BadSyntax", {"---c"}, 2, "", "bad flag syntax: ---c\n" + kUsage},
        FlagCase{"BadSyntaxEquals", {"-=x"}, 2, "", "bad flag syntax: -=x\n" + kUsage}),
    [](const testing::TestParamInfo<FlagCase>& info) { return info.param.name; });

}  // namespace
}  // namespace robotagent::config
