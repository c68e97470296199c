/*
 * Pins down how a level becomes text, how an entry becomes a numbered line, and how the
 * process-wide logger is created. The number in front of a line is the running count of the hook
 * that counterHook() returns, and an entry that counts is already included in the number on its
 * own line. Tests of the process-wide logger depend on whether Init has run in their process,
 * while the others build a Logger or formatter of their own.
 */
#include "journal/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "journal/journal_testing.h"

namespace robotagent::journal {
namespace {

using testing::CaptureWriter;

TEST(LevelTextTest, UpperCaseNamesWithWarnAndUnknown) {
  // 7 is the first number past Trace, and 4294967295 the largest a level number can have.
  const std::pair<uint32_t, std::string_view> cases[] = {
      {0, "PANIC"}, {1, "FATAL"},   {2, "ERROR"},
      {3, "WARN"},  {4, "INFO"},    {5, "DEBUG"},
      {6, "TRACE"}, {7, "UNKNOWN"}, {4294967295u, "UNKNOWN"},
  };
  for (const auto& [number, text] : cases) {
    EXPECT_EQ(LevelText(static_cast<Level>(number)), text) << number;
  }
}

TEST(CustomFormatterTest, LineWithAndWithoutLocation) {
  // This counter is never fired, so it stays at 0 and each expected line starts with "0 ".
  auto counter = std::make_shared<LogCounterHook>();
  CustomFormatter formatter(counter);
  const struct {
    Entry entry;
    std::string line;
  } cases[] = {
      {{Level::Info,
        "m",
        {{"CODE_FILE", std::string("/src/a.cpp")}, {"CODE_LINE", std::string("7")}}},
       "0 [INFO] m /src/a.cpp:7\n"},
      {{Level::Warning, "w", {{"CODE_FILE", std::string("a.cpp")}, {"CODE_LINE", int64_t{8}}}},
       "0 [WARN] w a.cpp:8\n"},
      // Only both fields together make a location; no other field shows.
      {{Level::Error, "e", {{"CODE_FILE", std::string("a.cpp")}, {"other", std::string("x")}}},
       "0 [ERROR] e\n"},
      {{Level::Debug, "d", {{"CODE_LINE", std::string("3")}}}, "0 [DEBUG] d\n"},
      {{Level::Fatal, "", {}}, "0 [FATAL] \n"},
      {{static_cast<Level>(9), "odd", {}}, "0 [UNKNOWN] odd\n"},
  };
  for (const auto& c : cases) {
    // Old content must be replaced: a formatter that appended would return "stale0 [INFO] ...".
    std::string line = "stale";
    EXPECT_EQ(formatter.Format(c.entry, &line), std::nullopt);
    EXPECT_EQ(line, c.line);
  }
}

TEST(LoggerTest, CountsEntriesAtInfoAndMoreSevereOnly) {
  Logger logger;
  auto output = std::make_shared<CaptureWriter>();
  logger.SetOutput(output);
  logger.SetLevel(Level::Trace);
  // Installs the counter but no journal hook; before this call counterHook() would be null.
  logger.setHook(false);

  logger.Log(Level::Debug, "before anything");
  logger.Log(Level::Info, "first");
  logger.Log(Level::Debug, "debug");
  logger.Log(Level::Trace, "trace");
  logger.Log(Level::Info, "second");
  logger.Log(Level::Warning, "warning");
  logger.Log(Level::Error, "error");
  // From here the info entry is dropped before the hooks see it, so the fatal one gets 5 and not
  // 6.
  logger.SetLevel(Level::Warning);
  logger.Log(Level::Info, "filtered out, not counted");
  // Logging at Fatal returns to the caller, which lets the test go on to check the output.
  logger.Log(Level::Fatal, "fatal");

  EXPECT_EQ(output->Text(),
            "0 [DEBUG] before anything\n"
            "1 [INFO] first\n"
            "1 [DEBUG] debug\n"
            "1 [TRACE] trace\n"
            "2 [INFO] second\n"
            "3 [WARN] warning\n"
            "4 [ERROR] error\n"
            "5 [FATAL] fatal\n");
  EXPECT_EQ(logger.counterHook()->InfoLevelCount(), 5);
}

TEST(LoggerTest, StartsAtInfoWithoutHooks) {
  Logger logger;
  EXPECT_EQ(logger.GetLevel(), Level::Info);
  EXPECT_EQ(logger.counterHook(), nullptr);
}

TEST(InitTest, GetLoggerBeforeInitAborts) {
  // A fresh process, so that no earlier test has run Init.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The default death test style only forks, and such a child would inherit a logger that an
  // earlier test had set up.
  EXPECT_DEATH(GetLogger(),
               "^Not initialized before use\\. Please call Init\\(\\) function first\\.\n");
}

TEST(InitTest, OnlyTheFirstCallCounts) {
  constexpr int kThreads = 4;
  // Sized up front, so each thread writes an element of its own and needs no lock.
  std::vector<Logger*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &seen] {
      Init(false);
      seen[i] = &GetLogger();
    });
  }
  // The joins must come before seen is read, as they make the threads' writes visible here.
  for (auto& thread : threads) thread.join();
  Logger* logger = &GetLogger();
  for (Logger* other : seen) EXPECT_EQ(other, logger);
  auto counter = logger->counterHook();
  ASSERT_NE(counter, nullptr);

  // A later call with the journal requested neither tests the journal (which
  // would complain on standard error when it is not there) nor replaces
  // anything.
  ::testing::internal::CaptureStderr();
  Init(true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(&GetLogger(), logger);
  EXPECT_EQ(GetLogger().counterHook(), counter);
  EXPECT_EQ(GetLogger().GetLevel(), Level::Info);

  // Init's logger writes the numbered lines to standard error.
  ::testing::internal::CaptureStderr();
  GetLogger().Log(Level::Info, "to stderr");
  // The count is read after the call and so includes this entry. Taking it from the counter keeps
  // the test independent of what was logged earlier in the process.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::to_string(counter->InfoLevelCount()) + " [INFO] to stderr\n");
}

}  // namespace
}  // namespace robotagent::journal
