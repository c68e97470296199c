/*
 * Checks the path from environment values and call-site operands to the finished log line. The
 * settings table and the formatter are tested as plain functions. The call-site functions run
 * against the shared process logger with its output captured, so the fixture puts output and level
 * back after each test. Calls that end the process run as death tests, which match the child's
 * standard error and exit status.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include "journal/journal.h"
#include "journal/journal_testing.h"

namespace robotagent::log {
namespace {

using journal::Level;
using journal::testing::CaptureWriter;

TEST(SettingsFromEnvironmentTest, ExactCaseSensitiveTables) {
  const struct {
    const char* stdoutValue;
    const char* systemdValue;
    const char* levelValue;
    bool output;
    bool journal;
    Level level;
  } cases[] = {
      {"", "", "", true, true, Level::Info},  // nothing set
      {"false", "false", "debug", false, false, Level::Debug},
      {"true", "true", "info", true, true, Level::Info},
      {"FALSE", "False", "warn", true, true, Level::Warning},  // booleans: exact only
      {"0", "0", "err", true, true, Level::Error},
      {"no", " false", "critical", true, true, Level::Fatal},
      // Levels outside the table: upper case, the levels' own names, numbers.
      {"", "", "WARN", true, true, Level::Info},
      {"", "", "Debug", true, true, Level::Info},
      {"", "", "error", true, true, Level::Info},
      {"", "", "warning", true, true, Level::Info},
      {"", "", "fatal", true, true, Level::Info},
      {"", "", "trace", true, true, Level::Info},
      {"", "", "5", true, true, Level::Info},
      {"", "", "debug ", true, true, Level::Info},
  };
  // The trace names all three inputs, so a failing row can be told from the others.
  for (const auto& c : cases) {
    StartupSettings s = SettingsFromEnvironment(c.stdoutValue, c.systemdValue, c.levelValue);
    SCOPED_TRACE(std::string("SPDLOG_STDOUT='") + c.stdoutValue + "' SPDLOG_SYSTEMD='" +
                 c.systemdValue + "' SPDLOG_LEVEL='" + c.levelValue + "'");
    EXPECT_EQ(s.output, c.output);
    EXPECT_EQ(s.journal, c.journal);
    EXPECT_EQ(s.level, c.level);
  }
}

// A type with only operator<<, which counts how often it was asked.
struct Streamed {
  int* uses;
};
// Bumps a counter owned by the test, which makes it visible whether an operand was turned into
// text at all.
std::ostream& operator<<(std::ostream& out, const Streamed& s) {
  ++*s.uses;
  return out << "streamed";
}

enum class Code : uint16_t { kBusy = 503 };

// Follows the same two steps as the call-site functions, operands first and then Sprintf, but
// without a logger or a location.
std::string Format(std::string_view format, const auto&... args) {
  auto operands = detail::MakeOperands(args...);
  return detail::Sprintf(format, operands);
}

TEST(SprintfTest, VerbsAndDefaultTexts) {
  int uses = 0;
  const std::string path = "/etc/agent.ini";
  const char* nullText = nullptr;
  EXPECT_EQ(Format("Use config file %s", path), "Use config file /etc/agent.ini");
  EXPECT_EQ(Format("ErrorCode: %d, config Setup, fail to parse '%s': %v", 101300007u, "c.ini",
                   std::runtime_error("no such file")),
            "ErrorCode: 101300007, config Setup, fail to parse 'c.ini': no such file");
  // The smallest int64_t is written as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal. With the largest uint64_t beside it, both ends of the integer range are
  // covered.
  EXPECT_EQ(
      Format("%d %d %d", -3, int64_t{-9223372036854775807 - 1}, uint64_t{18446744073709551615u}),
      "-3 -9223372036854775808 18446744073709551615");
  // bool and char are integral types too, but MakeOperand picks them out before its integer
  // branch, so they read "true" and "c" instead of numbers. The enumeration goes through its
  // underlying type to 503.
  EXPECT_EQ(Format("%v|%v|%v|%v|%v", true, false, 'c', Code::kBusy, std::string_view("sv")),
            "true|false|c|503|sv");
  // The null pointer is held in a variable so that the operand's type is a pointer, the branch
  // that tests for null before making a string.
  EXPECT_EQ(Format("%v %s", Streamed{&uses}, nullText), "streamed <nil>");
  EXPECT_EQ(Format("100%% sure"), "100% sure");
  EXPECT_EQ(Format("no verbs"), "no verbs");
}

// Misuse never throws or reads past the operands; the mistake is spelled out in the text. In "%s
// and %d" without operands each verb reports itself as missing, and in "a" with 1 and "b" both
// operands are listed as extra.
TEST(SprintfTest, MisuseIsVisibleInTheMessage) {
  EXPECT_EQ(Format("%d", "text"), "%!d(text)");
  EXPECT_EQ(Format("%d", true), "%!d(true)");
  EXPECT_EQ(Format("%s and %d"), "%!s(MISSING) and %!d(MISSING)");
  EXPECT_EQ(Format("%x", 1), "%!x(1)");
  EXPECT_EQ(Format("a", 1, "b"), "a%!(EXTRA 1, b)");
  EXPECT_EQ(Format("end %", 1), "end %!(NOVERB)%!(EXTRA 1)");
}

// The process logger with its output captured; restores it afterwards.
class CallSiteTest : public ::testing::Test {
 protected:
  // The process logger outlives each test, so both its output and its level are set here instead
  // of being taken from the previous test.
  void SetUp() override {
    journal::GetLogger().SetOutput(output_);
    SetLevel(Level::Info);
  }
  void TearDown() override {
    journal::GetLogger().SetOutput(journal::StderrWriter());
    SetLevel(Level::Info);
  }

  // The line the formatter makes for the latest entry at this location.
  static std::string Line(std::string_view level, std::string_view message, int line) {
    // Reads the count at the time of the call, so the expected line must be built after its entry
    // is logged and before the next counted one.
    return std::to_string(journal::GetLogger().counterHook()->InfoLevelCount()) + " [" +
           std::string(level) + "] " + std::string(message) + " " + __FILE__ + ":" +
           std::to_string(line) + "\n";
  }

  std::shared_ptr<CaptureWriter> output_ = std::make_shared<CaptureWriter>();
};

TEST_F(CallSiteTest, InfofStampsTheCallersLine) {
  const std::string path = "/etc/agent.ini";
  // The location is that of the statement below, so this line and the call must stay adjacent.
  const int line = __LINE__ + 1;
  Infof("Use config file %s", path);
  EXPECT_EQ(output_->Text(), Line("INFO", "Use config file /etc/agent.ini", line));
}

TEST_F(CallSiteTest, PrintlnJoinsWithOneSpaceAlways) {
  const std::string host = "cloud.example:443";
  const int first = __LINE__ + 1;
  Println(host, "Connected");
  // Built before the second Println, which would raise the count that Line reads.
  std::string expected = Line("INFO", "cloud.example:443 Connected", first);
  const int second = __LINE__ + 1;
  Println("ends in space ", 42, true);
  // The operand's own trailing space is kept and the separator is added to it, which gives two
  // spaces before 42.
  expected += Line("INFO", "ends in space  42 true", second);
  const int third = __LINE__ + 1;
  Println{host};
  expected += Line("INFO", "cloud.example:443", third);
  EXPECT_EQ(output_->Text(), expected);
}

TEST_F(CallSiteTest, ErrorlnKeepsTheTwoSpacesAfterTheColon) {
  const std::runtime_error err("rpc error: code = Unavailable");
  const int line = __LINE__ + 1;
  Errorln("TunnelServer error: ", err);
  EXPECT_EQ(output_->Text(),
            Line("ERROR", "TunnelServer error:  rpc error: code = Unavailable", line));
}

// A debug line shows the count of the lines before it and does not raise
// it; below the level it is not even formatted.
TEST_F(CallSiteTest, DebugfShowsOnlyAtDebugLevelAndNeverCounts) {
  int uses = 0;
  // The level is still Info from SetUp, so the call returns before its operands are turned into
  // text and the counter stays 0.
  Debugf("%v", Streamed{&uses});
  EXPECT_EQ(uses, 0);
  EXPECT_EQ(output_->Writes(), 0);

  SetLevel(Level::Debug);
  // Taken before the call, because the line must show this very count and leave it unchanged.
  const int64_t before = journal::GetLogger().counterHook()->InfoLevelCount();
  const int line = __LINE__ + 1;
  Debugf("Cannot connect to %s: %s", "cloud:443", "refused");
  EXPECT_EQ(output_->Text(), std::to_string(before) +
                                 " [DEBUG] Cannot connect to cloud:443: refused " + __FILE__ + ":" +
                                 std::to_string(line) + "\n");
  EXPECT_EQ(journal::GetLogger().counterHook()->InfoLevelCount(), before);
}

TEST_F(CallSiteTest, NothingIsFormattedWhenTheLevelDoesNotPass) {
  int uses = 0;
  // Fatal is 1, so Info (4) and Error (2) both fail the filter.
  SetLevel(Level::Fatal);
  Infof("%v", Streamed{&uses});
  Println(Streamed{&uses}, 1);
  Errorln(Streamed{&uses}, 2);
  EXPECT_EQ(uses, 0);
  EXPECT_EQ(output_->Writes(), 0);

  SetLevel(Level::Error);
  Errorln(Streamed{&uses}, 3);
  // One use for one entry: the operand's text is made once and then reused.
  EXPECT_EQ(uses, 1);
  EXPECT_EQ(output_->Writes(), 1);
}

TEST_F(CallSiteTest, WithLocGivesFileAndLineFields) {
  journal::Fields fields = WithLoc(std::source_location::current());
  // The subtraction leads back from the line holding __LINE__ to the one that took the location,
  // so the three lines must keep their spacing.
  journal::Fields expected = {{"CODE_FILE", std::string(__FILE__)},
                              {"CODE_LINE", std::to_string(__LINE__ - 2)}};
  EXPECT_EQ(fields, expected);
}

// Two lines further down is the Fatalf call; a line added between them would break the expected
// location.
constexpr int kFatalLine = __LINE__ + 2;
void FatalWithErrorCode() {
  Fatalf("ErrorCode: %d, config Setup, fail to parse '%s': %v", 101300007u, "c.ini", "boom");
}

TEST(CallSiteDeathTest, FatalfWritesTheLineAndExitsWithStatusOne) {
  journal::GetLogger().SetOutput(journal::StderrWriter());
  // Anchored at both ends, so the child may write this one line and nothing else. The count is
  // matched as any number because it depends on the entries logged earlier in the process.
  EXPECT_EXIT(FatalWithErrorCode(), ::testing::ExitedWithCode(1),
              "^[0-9]+ \\[FATAL\\] ErrorCode: 101300007, config Setup, fail to parse 'c.ini': "
              "boom " +
                  std::string(__FILE__) + ":" + std::to_string(kFatalLine) + "\n$");
}

// The level is changed in the death test's child process, so the other tests keep theirs.
void FatalAtPanicLevel() {
  SetLevel(Level::Panic);
  Fatalf("filtered %s", "out");
}

TEST(CallSiteDeathTest, FatalfExitsEvenWhenItsLevelDoesNotPass) {
  journal::GetLogger().SetOutput(journal::StderrWriter());
  // Fatal (1) does not pass at Panic (0), so standard error stays empty while the exit status is
  // still 1.
  EXPECT_EXIT(FatalAtPanicLevel(), ::testing::ExitedWithCode(1), "^$");
}

TEST(CallSiteDeathTest, EmptyLocationAborts) {
  EXPECT_DEATH(WithLoc(std::source_location()), "^Can't get caller info\n");
}

}  // namespace
}  // namespace robotagent::log
