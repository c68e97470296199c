/*
 * Follows a log entry on its way to the journal: field keys become variable names, levels become
 * priorities, and a Logger with the journal hook sends the result to a socket bound by the test.
 * The fixture compares two outputs of the same entry, the text in a CaptureWriter and the datagram
 * on the socket. The last two tests build their own logger, because they need a setup in which the
 * journal hook is left out.
 */
#include "journal/journalhook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "journal/journal.h"
#include "journal/journal_testing.h"

namespace robotagent::journal {
namespace {

using testing::CaptureWriter;
using testing::LittleEndian64;
using testing::TestJournalSocket;

TEST(StringifyKeyTest, TurnsFieldKeysIntoJournalNames) {
  // The three-byte and the four-byte character each give one "_", hence "A__Z". The literal with
  // the malformed bytes is split before "b", since "\xfeb" would be read as a single escape with
  // three hex digits.
  const struct {
    std::string key;
    std::string name;
  } cases[] = {
      {"code.file", "CODE_FILE"},
      {"abc.123.xyz", "ABC_123_XYZ"},
      {"ALREADY_OK9", "ALREADY_OK9"},
      {"a-b c/d", "A_B_C_D"},
      {"_x", "X"},
      {"__x", "_X"},        // only one leading "_" goes
      {".x", "X"},          // a dot becomes "_" first, which then goes
      {"a\u00e9b", "A_B"},  // one code point of two bytes is one "_"
      {"\u00e9", ""},       // becomes "_", which then goes
      {"a\u20ac\U0001F600z", "A__Z"},
      {"a\xff\xfe"
       "b",
       "A__B"},  // each malformed byte is one "_"
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stringifyKey(c.key), c.name) << "key: " << c.key;
}

TEST(StringifyKeyTest, OpKeepsDigitsAndUpperCaseAndRaisesLowerCase) {
  EXPECT_EQ(stringifyOp(U'0'), U'0');
  EXPECT_EQ(stringifyOp(U'9'), U'9');
  EXPECT_EQ(stringifyOp(U'A'), U'A');
  EXPECT_EQ(stringifyOp(U'Z'), U'Z');
  EXPECT_EQ(stringifyOp(U'a'), U'A');
  EXPECT_EQ(stringifyOp(U'z'), U'Z');
  // "@", "[", "`" and "{" are the direct neighbours of the two letter ranges, so a bound that is
  // off by one fails here. The last two are letters, but not ASCII ones.
  for (char32_t other : {U'_', U'.', U'@', U'[', U'`', U'{', U' ', U'\u00e9', U'\u00c9'}) {
    EXPECT_EQ(stringifyOp(other), U'_') << static_cast<uint32_t>(other);
  }
}

TEST(StringifyEntriesTest, ConvertsKeysAndValuesToText) {
  // The size is the largest 64-bit value; passed through a signed type it would come out as "-1".
  Fields fields = {{"code.line", int64_t{-12}},
                   {"size", uint64_t{18446744073709551615u}},
                   {"ok", true},
                   {"CODE_FILE", std::string("x.cpp")}};
  std::map<std::string, std::string> expected = {{"CODE_LINE", "-12"},
                                                 {"SIZE", "18446744073709551615"},
                                                 {"OK", "true"},
                                                 {"CODE_FILE", "x.cpp"}};
  EXPECT_EQ(stringifyEntries(fields), expected);
}

TEST(JournalPriorityTest, SyslogPriorityPerLevel) {
  EXPECT_EQ(JournalPriority(Level::Panic), 0);
  EXPECT_EQ(JournalPriority(Level::Fatal), 2);
  EXPECT_EQ(JournalPriority(Level::Error), 3);
  EXPECT_EQ(JournalPriority(Level::Warning), 4);
  EXPECT_EQ(JournalPriority(Level::Info), 6);
  EXPECT_EQ(JournalPriority(Level::Debug), 7);
  // Trace has a table entry that stands for "none", while 7 in the next check lies past the
  // table's end; both must give no priority.
  EXPECT_EQ(JournalPriority(Level::Trace), std::nullopt);
  EXPECT_EQ(JournalPriority(static_cast<Level>(7)), std::nullopt);
}

// A logger set up the way Init does it, with the journal hook on a socket of
// the test's own.
class JournalHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(socket_.ok());
    // Lets Trace through the logger's own filter, so that only the hook's list of levels can keep
    // such entries out of the journal.
    logger_.SetLevel(Level::Trace);
    logger_.SetOutput(output_);
    ::testing::internal::CaptureStderr();
    // Tests whether the journal can be reached, so the socket must already be bound. Nothing on
    // standard error means that the hook was really added; otherwise the tests would wait for
    // entries in vain.
    logger_.setHook(true, client_);
    ASSERT_EQ(::testing::internal::GetCapturedStderr(), "");
  }

  static Fields Location(const char* file, int line) {
    return {{"CODE_FILE", std::string(file)}, {"CODE_LINE", std::to_string(line)}};
  }

  // The order of these members matters. The client takes its path from the socket, and the
  // logger's hook keeps a reference to the client, so the logger comes last and is destroyed
  // first.
  TestJournalSocket socket_;
  JournalClient client_{socket_.path()};
  std::shared_ptr<CaptureWriter> output_ = std::make_shared<CaptureWriter>();
  Logger logger_;
};

TEST_F(JournalHookTest, SendsTheOutputLineWithPriorityAndLocation) {
  logger_.Log(Level::Info, "Use config file c.ini", Location("conf/config.cpp", 42));
  logger_.Log(Level::Fatal, "bad", Location("conf/config.cpp", 50));

  // The hook sends the whole output line with its number and final line break, and that line break
  // is what puts MESSAGE into the length-prefixed form.
  const std::string infoLine = "1 [INFO] Use config file c.ini conf/config.cpp:42\n";
  const std::string fatalLine = "2 [FATAL] bad conf/config.cpp:50\n";
  EXPECT_EQ(output_->Text(), infoLine + fatalLine);
  auto info = socket_.Receive();
  ASSERT_TRUE(info.has_value());
  // The variables pass through a std::map and therefore arrive sorted by name, whatever order the
  // fields had.
  EXPECT_EQ(info->bytes, "PRIORITY=6\nMESSAGE\n" + LittleEndian64(infoLine.size()) + infoLine +
                             "\nCODE_FILE=conf/config.cpp\nCODE_LINE=42\n");
  auto fatal = socket_.Receive();
  ASSERT_TRUE(fatal.has_value());
  EXPECT_EQ(fatal->bytes, "PRIORITY=2\nMESSAGE\n" + LittleEndian64(fatalLine.size()) + fatalLine +
                              "\nCODE_FILE=conf/config.cpp\nCODE_LINE=50\n");
}

TEST_F(JournalHookTest, TraceEntriesStayOutOfTheJournal) {
  // Logged first on purpose: datagrams keep their order, so a forwarded trace entry would be the
  // one received below.
  logger_.Log(Level::Trace, "t");
  logger_.Log(Level::Debug, "d");

  EXPECT_EQ(output_->Text(), "0 [TRACE] t\n0 [DEBUG] d\n");
  auto next = socket_.Receive();
  ASSERT_TRUE(next.has_value());
  // The length 12 is the 11 characters of "0 [DEBUG] d" and the line break.
  EXPECT_EQ(next->bytes, "PRIORITY=7\nMESSAGE\n" + LittleEndian64(12) + "0 [DEBUG] d\n\n");
}

TEST_F(JournalHookTest, KeyWithTwoLeadingUnderscoresIsSentAfterAWarning) {
  ::testing::internal::CaptureStderr();
  // Only one underscore is removed, so "__secret" becomes "_SECRET", and the one that is left
  // makes the client warn.
  logger_.Log(Level::Warning, "w", {{"__secret", int64_t{7}}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "variable name _SECRET contains invalid character, ignoring\n");

  auto entry = socket_.Receive();
  ASSERT_TRUE(entry.has_value());
  EXPECT_THAT(entry->bytes, ::testing::EndsWith("\n_SECRET=7\n"));
}

TEST_F(JournalHookTest, SendFailureIsReportedAndTheLineStillWritten) {
  // Closed only after SetUp has added the hook, so the failure happens while sending and not
  // during setup.
  socket_.Close();

  ::testing::internal::CaptureStderr();
  logger_.Log(Level::Error, "e");
  std::string complaint = ::testing::internal::GetCapturedStderr();

  // Only the start and the end are compared, as the text between them is the client's own error.
  EXPECT_THAT(complaint, ::testing::StartsWith("Failed to fire hook: "));
  EXPECT_THAT(complaint, ::testing::EndsWith("\n"));
  // The 1 shows that the counter hook ran before the journal hook failed; a failing hook stops
  // those after it.
  EXPECT_EQ(output_->Text(), "1 [ERROR] e\n");
}

TEST(JournalHookSetupTest, UnreachableJournalIsReportedAndLeftOut) {
  TestJournalSocket socket;
  ASSERT_TRUE(socket.ok());
  JournalClient client(socket.path());
  // Closed before setHook, whose check of the journal must therefore fail.
  socket.Close();
  Logger logger;
  auto output = std::make_shared<CaptureWriter>();
  logger.SetOutput(output);

  ::testing::internal::CaptureStderr();
  logger.setHook(true, client);
  logger.Log(Level::Info, "still logging");
  std::string errors = ::testing::internal::GetCapturedStderr();

  // No "Failed to fire hook": the journal hook was never added.
  EXPECT_EQ(errors, "Journal not available but user requests we log to it. Ignoring\n");
  // The counter is installed even though the journal hook is not, so the line is still numbered 1.
  EXPECT_EQ(output->Text(), "1 [INFO] still logging\n");
}

TEST(JournalHookSetupTest, WithoutTheFlagNothingReachesTheJournal) {
  TestJournalSocket socket;
  ASSERT_TRUE(socket.ok());
  JournalClient client(socket.path());
  Logger logger;
  logger.SetOutput(std::make_shared<CaptureWriter>());

  logger.setHook(false, client);
  logger.Log(Level::Info, "a");
  // Datagrams arrive in order: had the hook been added, its entry would come
  // before this one.
  ASSERT_EQ(client.Send("probe", 6, {}), std::nullopt);

  auto first = socket.Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->bytes, "PRIORITY=6\nMESSAGE=probe\n");
}

}  // namespace
}  // namespace robotagent::journal
