/*
 * Drives a LevelledLogger with scripted hooks, formatters and writers and checks what comes out at
 * each end. Hooks append to a shared record, the captured writer collects the formatted lines, and
 * the logger's own failure messages are read from standard error. Panic and the default exit end
 * the process, so those cases run as death tests in a child process with a logger of their own.
 */
#include "journal/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/journal_testing.h"

namespace robotagent::journal {
namespace {

using testing::CaptureWriter;

// Appends its name to a shared record when fired; fails when told to.
class RecordingHook : public Hook {
 public:
  // The record is borrowed and must outlive each Fire call. Several hooks share one record, so it
  // shows their order relative to each other.
  RecordingHook(std::string name, std::vector<Level> levels, std::vector<std::string>* record,
                Error failure = std::nullopt)
      : name_(std::move(name)), levels_(std::move(levels)), record_(record), failure_(failure) {}
  std::vector<Level> Levels() const override { return levels_; }
  Error Fire(const Entry& entry) override {
    // The call is recorded before the failure is returned, so a failing hook still shows up in the
    // record, as in "failing:w".
    record_->push_back(name_ + ":" + entry.message);
    return failure_;
  }

 private:
  std::string name_;
  std::vector<Level> levels_;
  std::vector<std::string>* record_;
  Error failure_;
};

// Leaves the output string untouched and reports an error, which isolates the formatting failure
// from the write.
class FailingFormatter : public Formatter {
 public:
  Error Format(const Entry&, std::string*) override { return "cannot format"; }
};

// Each test gets a fresh logger at its default level Info. SetUp swaps standard error for the
// captured writer, and the test keeps its own pointer to that writer to inspect it.
class LevelledLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { logger_.SetOutput(output_); }

  LevelledLogger logger_;
  std::shared_ptr<CaptureWriter> output_ = std::make_shared<CaptureWriter>();
  std::vector<std::string> fired_;
};

TEST_F(LevelledLoggerTest, HooksRunInOrderOfAdditionForTheirLevelsOnly) {
  logger_.AddHook(std::make_shared<RecordingHook>(
      "all", std::vector<Level>(kAllLevels.begin(), kAllLevels.end()), &fired_));
  logger_.AddHook(std::make_shared<RecordingHook>(
      "errors", std::vector<Level>{Level::Error, Level::Fatal}, &fired_));
  logger_.AddHook(
      std::make_shared<RecordingHook>("info", std::vector<Level>{Level::Info}, &fired_));

  logger_.Log(Level::Info, "i");
  logger_.Log(Level::Error, "e");
  // Debug is 5 and the default level Info is 4, so this entry fails the filter and even the "all"
  // hook stays silent.
  logger_.Log(Level::Debug, "filtered");

  EXPECT_THAT(fired_, ::testing::ElementsAre("all:i", "info:i", "all:e", "errors:e"));
  EXPECT_EQ(output_->Text(), "info i\nerror e\n");
}

TEST_F(LevelledLoggerTest, FirstFailingHookStopsTheRestButTheEntryIsWritten) {
  const auto all = std::vector<Level>(kAllLevels.begin(), kAllLevels.end());
  logger_.AddHook(std::make_shared<RecordingHook>("first", all, &fired_));
  logger_.AddHook(std::make_shared<RecordingHook>("failing", all, &fired_, "journal gone"));
  logger_.AddHook(std::make_shared<RecordingHook>("never", all, &fired_));

  ::testing::internal::CaptureStderr();
  logger_.Log(Level::Warning, "w");
  // Hook failures bypass the logger's output, hence the separate capture of standard error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to fire hook: journal gone\n");

  EXPECT_THAT(fired_, ::testing::ElementsAre("first:w", "failing:w"));
  EXPECT_EQ(output_->Text(), "warning w\n");
}

TEST_F(LevelledLoggerTest, FilteredEntryRunsNoHookAndWritesNothing) {
  logger_.AddHook(std::make_shared<RecordingHook>(
      "all", std::vector<Level>(kAllLevels.begin(), kAllLevels.end()), &fired_));
  // An entry passes when its number is at most the current one: at Warning (3), Error (2) passes
  // and Info (4) does not.
  const struct {
    Level current;
    Level entry;
    bool passes;
  } cases[] = {
      {Level::Info, Level::Info, true},     {Level::Info, Level::Debug, false},
      {Level::Warning, Level::Error, true}, {Level::Warning, Level::Info, false},
      {Level::Fatal, Level::Fatal, true},   {Level::Fatal, Level::Error, false},
      {Level::Trace, Level::Trace, true},   {Level::Debug, Level::Trace, false},
  };
  for (const auto& c : cases) {
    logger_.SetLevel(c.current);
    EXPECT_EQ(logger_.GetLevel(), c.current);
    EXPECT_EQ(logger_.IsLevelEnabled(c.entry), c.passes);
    fired_.clear();
    // The write count keeps growing across the cases, so each one compares the difference.
    int writesBefore = output_->Writes();

    logger_.Log(c.entry, "m");

    EXPECT_EQ(fired_.size(), c.passes ? 1u : 0u);
    EXPECT_EQ(output_->Writes() - writesBefore, c.passes ? 1 : 0);
  }
}

TEST_F(LevelledLoggerTest, FormatAndWriteFailuresGoToStandardError) {
  output_->FailWith("disk full");
  ::testing::internal::CaptureStderr();
  logger_.Log(Level::Info, "lost");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to write to log, disk full\n");

  // The output is still failing here. Only the formatter's message appears, which shows that no
  // write is attempted once formatting has failed.
  logger_.SetFormatter(std::make_shared<FailingFormatter>());
  ::testing::internal::CaptureStderr();
  logger_.Log(Level::Info, "lost");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to obtain reader, cannot format\n");
}

TEST_F(LevelledLoggerTest, DiscardedOutputStillRunsHooks) {
  logger_.AddHook(
      std::make_shared<RecordingHook>("info", std::vector<Level>{Level::Info}, &fired_));
  logger_.DiscardOutput();

  ::testing::internal::CaptureStderr();
  logger_.Log(Level::Info, "i");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  EXPECT_THAT(fired_, ::testing::ElementsAre("info:i"));
  // DiscardOutput replaced the captured writer, so it sees no write although the hook ran.
  EXPECT_EQ(output_->Writes(), 0);
}

TEST_F(LevelledLoggerTest, ExitCallsTheExitFunction) {
  // Starts at a value that no call here passes, so an early exit call after the Fatal entry would
  // be noticed.
  int status = -1;
  logger_.SetExitFunc([&status](int s) { status = s; });
  logger_.Log(Level::Fatal, "a fatal entry alone does not exit");
  EXPECT_EQ(status, -1);
  logger_.Exit(1);
  EXPECT_EQ(status, 1);
}

TEST(LevelledLoggerDeathTest, PanicAbortsAfterWriting) {
  // The logger is built inside the statement, so it keeps its defaults and the child's standard
  // error receives the line to match.
  EXPECT_DEATH(
      {
        LevelledLogger logger;
        logger.Log(Level::Panic, "gone");
      },
      "panic gone\n");
}

TEST(LevelledLoggerDeathTest, DefaultExitEndsTheProcessWithTheStatus) {
  EXPECT_EXIT(LevelledLogger().Exit(3), ::testing::ExitedWithCode(3), "");
}

TEST(FieldTextTest, DefaultTexts) {
  EXPECT_EQ(FieldText(std::string("a b")), "a b");
  EXPECT_EQ(FieldText(int64_t{-5}), "-5");
  // The largest 64-bit unsigned value would come out negative if the text were made through a
  // signed type.
  EXPECT_EQ(FieldText(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(FieldText(true), "true");
  EXPECT_EQ(FieldText(false), "false");
  EXPECT_EQ(FieldText(1.5), "1.5");
}

}  // namespace
}  // namespace robotagent::journal
