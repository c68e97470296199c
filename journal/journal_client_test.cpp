/*
 * Checks the bytes a JournalClient sends by pointing it at a datagram socket that the test itself
 * has bound, then reading back what arrived. Small entries must come as one datagram with an exact
 * content, and an entry too large for that as a descriptor to a file with the same layout. The
 * other tests cover the warnings about variable names, the loss of the listener, and a process
 * that has no descriptor left for the client's socket.
 */
#include "journal/journal_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "journal/journal_testing.h"

namespace robotagent::journal {
namespace {

using testing::LittleEndian64;
using testing::TestJournalSocket;

struct EncodingCase {
  const char* name;
  std::string message;
  int priority;
  JournalVars vars;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter; without it a
// failure would show the struct's raw bytes.
void PrintTo(const EncodingCase& c, std::ostream* out) { *out << c.name; }

class JournalClientEncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(JournalClientEncodingTest, SendsOneDatagramByteForByte) {
  TestJournalSocket socket;
  ASSERT_TRUE(socket.ok());
  JournalClient client(socket.path());

  ASSERT_EQ(client.Send(GetParam().message, GetParam().priority, GetParam().vars), std::nullopt);

  auto entry = socket.Receive();
  ASSERT_TRUE(entry.has_value());
  EXPECT_FALSE(entry->viaDescriptor);
  EXPECT_EQ(entry->bytes, GetParam().expected);
}

// A value with a line break is sent as name, line break, 8-byte length, value, line break. The 23
// covers the 22 visible characters of the message and its own "\n"; the second "\n" ends the field
// and is not counted.
INSTANTIATE_TEST_SUITE_P(
    Forms, JournalClientEncodingTest,
    ::testing::Values(
        EncodingCase{"PlainValuesKeepTheGivenOrder",
                     "hello",
                     6,
                     {{"ZED", "1"}, {"CODE_FILE", "a/b.cpp"}, {"ALPHA", ""}},
                     "PRIORITY=6\nMESSAGE=hello\nZED=1\nCODE_FILE=a/b.cpp\nALPHA=\n"},
        EncodingCase{"LineBreakMeansLengthPrefixed",
                     "1 [FATAL] boom x.cpp:3\n",
                     2,
                     {{"MULTI", "a\nb"}, {"CODE_LINE", "3"}},
                     "PRIORITY=2\nMESSAGE\n" + LittleEndian64(23) + "1 [FATAL] boom x.cpp:3\n\n" +
                         "MULTI\n" + LittleEndian64(3) + "a\nb\n" + "CODE_LINE=3\n"},
        EncodingCase{"EqualsSignInValueStaysPlain", "a=b", 7, {}, "PRIORITY=7\nMESSAGE=a=b\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JournalClientTest, HandsOverATooLargeEntryAsADescriptor) {
  TestJournalSocket socket;
  ASSERT_TRUE(socket.ok());
  JournalClient client(socket.path());
  // Larger than any datagram the default socket buffers allow.
  std::string message(1 << 20, 'x');
  // The line break forces the length-prefixed form, so the expected length is 1048577: 1 << 20
  // letters and this byte.
  message += '\n';

  ASSERT_EQ(client.Send(message, 6, {{"CODE_LINE", "9"}}), std::nullopt);

  auto entry = socket.Receive();
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->viaDescriptor);
  EXPECT_TRUE(entry->fileSealedOrUnlinked);
  EXPECT_EQ(entry->bytes,
            "PRIORITY=6\nMESSAGE\n" + LittleEndian64(message.size()) + message + "\nCODE_LINE=9\n");
}

TEST(JournalClientTest, WarnsAboutInvalidNamesButSendsThemAllTheSame) {
  TestJournalSocket socket;
  ASSERT_TRUE(socket.ok());
  JournalClient client(socket.path());
  const JournalVars vars = {
      {"GOOD_1", "a"}, {"_UNDERSCORE", "b"}, {"lower", "c"}, {"A.B", "d"}, {"", "e"}};

  ::testing::internal::CaptureStderr();
  Error err = client.Send("m", 6, vars);
  std::string warnings = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(err, std::nullopt);
  // Exact equality also shows one warning per bad name, in the order of vars, and none for GOOD_1.
  // The empty name leaves two spaces in a row here and a bare "=e" in the datagram.
  EXPECT_EQ(warnings,
            "variable name _UNDERSCORE contains invalid character, ignoring\n"
            "variable name lower contains invalid character, ignoring\n"
            "variable name A.B contains invalid character, ignoring\n"
            "variable name  contains invalid character, ignoring\n");
  auto entry = socket.Receive();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->bytes, "PRIORITY=6\nMESSAGE=m\nGOOD_1=a\n_UNDERSCORE=b\nlower=c\nA.B=d\n=e\n");
}

TEST(JournalClientTest, ReachableOnlyWhileSomebodyListens) {
  TestJournalSocket socket;
  ASSERT_TRUE(socket.ok());
  JournalClient client(socket.path());
  // Shows that the client could reach the socket, so that the later false is due to Close alone.
  EXPECT_TRUE(client.Enabled());

  socket.Close();

  EXPECT_FALSE(client.Enabled());
  Error err = client.Send("m", 6, {});
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(*err, ::testing::HasSubstr(socket.path()));
}

// Runs in a child process: takes every descriptor, then checks that a new
// client can neither reach the journal nor send, and exits 0 if so.
void SendWithoutAFreeDescriptor(const std::string& path) {
  rlimit limit{64, 64};
  // The limit holds for the whole process, which is why this must not run in the test process
  // itself.
  setrlimit(RLIMIT_NOFILE, &limit);
  // Descriptor numbers stay below 64, so 64 rounds are enough; dup fails sooner because some are
  // already open.
  for (int i = 0; i < 64 && dup(STDERR_FILENO) >= 0; ++i) {
  }
  // Created only once the table is full, or it could still get a socket.
  JournalClient client(path);
  bool enabled = client.Enabled();
  Error err = client.Send("m", 6, {});
  // Leaves at once, without the exit handlers and static destructors that belong to the parent.
  _exit(!enabled && err == "could not initialize socket to journald" ? 0 : 1);
}

TEST(JournalClientTest, NoSocketOfItsOwnMeansNoJournal) {
  TestJournalSocket socket;
  ASSERT_TRUE(socket.ok());
  EXPECT_EXIT(SendWithoutAFreeDescriptor(socket.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace robotagent::journal
