// The log module's start-up as a program sees it: a probe program runs in a
// child process with a chosen SPDLOG_* environment, and its first output
// shows the level, the output and the journal request that start-up chose.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "journal/journal_client.h"
#include "tests/support/child_process.h"

namespace robotagent::testing {
namespace {

using namespace ::robotagent::testsupport;

// EnvironmentWith strips these from the inherited environment, so only a case's own settings reach
// the probe, whatever the machine running the tests has set.
const std::vector<std::string> kLogVariables = {"SPDLOG_STDOUT", "SPDLOG_SYSTEMD", "SPDLOG_LEVEL"};
constexpr auto kTimeout = std::chrono::seconds(20);

// The line of the probe's source that holds the statement.
int ProbeLine(std::string_view statement) {
  std::ifstream source(LOG_STARTUP_PROBE_SOURCE);
  std::string line;
  for (int number = 1; std::getline(source, line); ++number) {
    if (line.find(statement) != std::string::npos) return number;
  }
  return -1;
}

// Asked from the test process at run time, since the answer depends on the machine and decides
// whether the probe is expected to complain.
bool SystemJournalReachable() {
  return journal::JournalClient(journal::kJournalSocketPath).Enabled();
}

struct StartupCase {
  // Also the suffix of the generated test name, so it must be unique and hold no spaces or
  // punctuation.
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
  unsigned level;
  bool output;
  bool journalRequested;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failures instead of
// the struct's raw bytes.
void PrintTo(const StartupCase& c, std::ostream* out) { *out << c.name; }

class LogStartupTest : public ::testing::TestWithParam<StartupCase> {};

TEST_P(LogStartupTest, EnvironmentDecidesLevelOutputAndJournal) {
  const StartupCase& c = GetParam();
  ChildOptions options;
  options.argv = {LOG_STARTUP_PROBE};
  options.env = EnvironmentWith(c.env, kLogVariables);

  ChildResult result = RunChild(options, kTimeout);

  ASSERT_EQ(result.startError, "");
  ASSERT_FALSE(result.exit.timedOut);
  EXPECT_TRUE(result.exit.exited);
  EXPECT_EQ(result.exit.status, 0);
  // The probe writes this with printf, so it appears even with log output off; comparing the whole
  // of stdout also catches log entries that end up there.
  EXPECT_EQ(result.out, "level=" + std::to_string(c.level) + "\n");

  std::string expected;
  if (c.journalRequested && !SystemJournalReachable()) {
    expected += "Journal not available but user requests we log to it. Ignoring\n";
  }
  if (c.output) {
    const struct {
      unsigned level;
      const char* text;
      const char* message;
      const char* statement;
    } entries[] = {
        {4, "INFO", "probe info", "log::Infof(\"probe %s\", \"info\")"},
        {2, "ERROR", "probe error", "log::Errorln(\"probe\", \"error\")"},
        {4, "INFO", "probe println", "log::Println(\"probe\", \"println\")"},
    };
    // Numbers go only to entries that are shown. At level 2 the info entry (4) is skipped and the
    // error entry becomes 1; at level 1 all three are skipped and nothing is added.
    int count = 0;
    for (const auto& e : entries) {
      if (e.level > c.level) continue;
      ++count;
      expected += std::to_string(count) + " [" + e.text + "] " + e.message + " " +
                  LOG_STARTUP_PROBE_SOURCE + ":" + std::to_string(ProbeLine(e.statement)) + "\n";
    }
  }
  EXPECT_EQ(result.err, expected);
}

// Each ignored spelling expects what NothingSet expects for that variable: level 4, output on or
// journal requested. The level cases turn the journal off, which keeps their expected stderr the
// same on machines with and without a reachable journal.
INSTANTIATE_TEST_SUITE_P(
    Environment, LogStartupTest,
    ::testing::Values(
        StartupCase{"NothingSet", {}, 4, true, true},
        StartupCase{"OutputOffJournalOff",
                    {{"SPDLOG_STDOUT", "false"}, {"SPDLOG_SYSTEMD", "false"}},
                    4,
                    false,
                    false},
        StartupCase{"OutputOffUpperCaseIsIgnored", {{"SPDLOG_STDOUT", "FALSE"}}, 4, true, true},
        StartupCase{"OutputTrue", {{"SPDLOG_STDOUT", "true"}}, 4, true, true},
        StartupCase{"JournalOff", {{"SPDLOG_SYSTEMD", "false"}}, 4, true, false},
        StartupCase{"JournalOffAsDigitIsIgnored", {{"SPDLOG_SYSTEMD", "0"}}, 4, true, true},
        StartupCase{"JournalOffUpperCaseIsIgnored", {{"SPDLOG_SYSTEMD", "False"}}, 4, true, true},
        StartupCase{
            "LevelDebug", {{"SPDLOG_LEVEL", "debug"}, {"SPDLOG_SYSTEMD", "false"}}, 5, true, false},
        StartupCase{
            "LevelInfo", {{"SPDLOG_LEVEL", "info"}, {"SPDLOG_SYSTEMD", "false"}}, 4, true, false},
        StartupCase{
            "LevelWarn", {{"SPDLOG_LEVEL", "warn"}, {"SPDLOG_SYSTEMD", "false"}}, 3, true, false},
        StartupCase{
            "LevelErr", {{"SPDLOG_LEVEL", "err"}, {"SPDLOG_SYSTEMD", "false"}}, 2, true, false},
        StartupCase{"LevelCritical",
                    {{"SPDLOG_LEVEL", "critical"}, {"SPDLOG_SYSTEMD", "false"}},
                    1,
                    true,
                    false},
        StartupCase{"LevelUpperCaseIsIgnored",
                    {{"SPDLOG_LEVEL", "WARN"}, {"SPDLOG_SYSTEMD", "false"}},
                    4,
                    true,
                    false},
        StartupCase{"LevelOwnNameIsIgnored",
                    {{"SPDLOG_LEVEL", "error"}, {"SPDLOG_SYSTEMD", "false"}},
                    4,
                    true,
                    false},
        StartupCase{"LevelWarningIsIgnored",
                    {{"SPDLOG_LEVEL", "warning"}, {"SPDLOG_SYSTEMD", "false"}},
                    4,
                    true,
                    false},
        StartupCase{"LevelNumberIsIgnored",
                    {{"SPDLOG_LEVEL", "5"}, {"SPDLOG_SYSTEMD", "false"}},
                    4,
                    true,
                    false},
        StartupCase{
            "LevelEmpty", {{"SPDLOG_LEVEL", ""}, {"SPDLOG_SYSTEMD", "false"}}, 4, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The "fatal" argument makes the probe go on to log::Fatalf after its three ordinary entries. At
// critical those three are filtered out, so the fatal entry is number 1. The second case turns
// output off and still expects status 1, so ending the program must not depend on the entry being
// printed.
TEST(LogStartupFatalTest, FatalEndsTheProgramWithStatusOneAtEveryLevel) {
  const int fatalLine = ProbeLine("log::Fatalf(\"probe %s\", \"fatal\")");
  const struct {
    std::vector<std::pair<std::string, std::string>> env;
    std::string err;
  } cases[] = {
      {{{"SPDLOG_LEVEL", "critical"}, {"SPDLOG_SYSTEMD", "false"}},
       std::string("1 [FATAL] probe fatal ") + LOG_STARTUP_PROBE_SOURCE + ":" +
           std::to_string(fatalLine) + "\n"},
      {{{"SPDLOG_STDOUT", "false"}, {"SPDLOG_SYSTEMD", "false"}}, ""},
  };
  for (const auto& c : cases) {
    ChildOptions options;
    options.argv = {LOG_STARTUP_PROBE, "fatal"};
    options.env = EnvironmentWith(c.env, kLogVariables);
    ChildResult result = RunChild(options, kTimeout);
    ASSERT_EQ(result.startError, "");
    EXPECT_TRUE(result.exit.exited);
    EXPECT_EQ(result.exit.status, 1);
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
}  // namespace robotagent::testing
