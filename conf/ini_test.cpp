/*
 * Feeds INI text to Parse and small files to Load, then checks the values, names and error texts
 * that come back. Two tables drive the syntax checks: ParseCase rows go through ReadsValues, which
 * looks keys up with Value, and ErrorCase rows go through ReportsTheLine, which compares the whole
 * message. Plain tests cover the listing of names and inputs built to exhaust time or stack. A
 * fixture with a temporary directory covers reading from disk. A new syntax rule usually needs no
 * more than a new row in one of the tables.
 */
#include "conf/ini.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace robotagent::config::ini {
namespace {

struct Expected {
  std::string section;
  std::string key;
  std::optional<std::string> value;  // nullopt: the key must be absent
};

struct ParseCase {
  std::string name;
  std::string text;
  std::vector<Expected> values;
};

// GoogleTest finds this overload through the namespace of ParseCase and prints the row's name in
// reports; without it the raw bytes of the struct would be dumped.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class IniParseTest : public testing::TestWithParam<ParseCase> {};

// The ASSERT must come before the loop, because value() on a failed Result throws. error() is
// likewise valid only on failure, and the macro evaluates the streamed text only then. Value
// returns an optional, so one comparison covers both a wrong value and a key that should be
// absent.
TEST_P(IniParseTest, ReadsValues) {
  const ParseCase& c = GetParam();
  Result<File> parsed = Parse(c.text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  for (const Expected& e : c.values) {
    EXPECT_EQ(parsed.value().Value(e.section, e.key), e.value) << "[" << e.section << "] " << e.key;
  }
}

// b and c refer to each other: each replacement adds one character, and after
// 99 of them a reference is left as written.
const std::string kCycleOf99 = [] {
  // The text after replacement 1 of k's "%(b)s". Each pass of the loop stands for two more
  // replacements, c's comma and then b's dot: after 3 the value is "%(c)s.,.", and 1 + 2 * 49 = 99
  // gives the final text.
  std::string s = "%(c)s.";
  for (int i = 0; i < 49; ++i) s += ",.";
  return s;
}();

// Some rows pin down an order of steps. In OnePairOfQuotesRemoved, e = "x ; y" loses its comment
// before quotes are looked at, so a lone opening quote stays in the value. In
// WhiteSpaceAroundKeyAndValueRemoved, the bytes C2 A0 are a UTF-8 no-break space, which is trimmed
// like a blank. In ReferencesFromSameSectionThenDefault, self refers to its own name and gets the
// DEFAULT value instead of looping. The lambda at the end turns row names into test names, so they
// must be unique and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, IniParseTest,
    testing::Values(
        ParseCase{"CommentsAndBlankLines",
                  "# comment = no\n; comment: no\n   # indented = no\n\n\t\n[s]\nk=v\n",
                  {{"s", "k", "v"}, {"DEFAULT", "# comment", std::nullopt}}},
        ParseCase{"SectionNamesExactAsWritten",
                  "[ Server ]\nk=1\n[server]\nk=2\n[a]b] tail\nk=3\n",
                  {{" Server ", "k", "1"},
                   {"server", "k", "2"},
                   {"Server", "k", std::nullopt},
                   {"a]b", "k", "3"}}},
        ParseCase{"FirstSeparatorSplits",
                  "[s]\na: b = c\nd = e: f\ng==h\n",
                  {{"s", "a", "b = c"}, {"s", "d", "e: f"}, {"s", "g", "=h"}}},
        ParseCase{"WhiteSpaceAroundKeyAndValueRemoved",
                  "[s]\n  key \t=  some value \t\nnb =\xC2\xA0v\xC2\xA0\r\n",
                  {{"s", "key", "some value"}, {"s", "nb", "v"}}},
        ParseCase{"KeysBeforeFirstSectionGoToDefault",
                  "k = 1\n[s]\nj = 2\n",
                  {{"DEFAULT", "k", "1"}, {"s", "k", std::nullopt}, {"s", "j", "2"}}},
        ParseCase{"RepeatedKeyKeepsLaterValue", "[s]\nk=1\nk=2\n", {{"s", "k", "2"}}},
        ParseCase{"RepeatedSectionsMerge",
                  "[s]\na=1\nb=1\n[t]\nc=1\n[s]\nb=2\n",
                  {{"s", "a", "1"}, {"s", "b", "2"}, {"t", "c", "1"}}},
        ParseCase{"EmptyValueIsPresent",
                  "[s]\nk =\nj = ; only comment\n",
                  {{"s", "k", ""}, {"s", "j", ""}}},
        ParseCase{
            "InlineCommentsFromFirstHashOrSemicolon",
            "[tunnel]\nHost = example.com:443   ; the cloud\nb = y # c\nd = u;v#w\n",
            {{"tunnel", "Host", "example.com:443"}, {"tunnel", "b", "y"}, {"tunnel", "d", "u"}}},
        ParseCase{"OnePairOfQuotesRemoved",
                  "[s]\na = \"q v\"\nb = 'q'\nc = \"q'\nd = \"a\"b\"\ne = \"x ; y\"\nf = \"\"\n",
                  {{"s", "a", "q v"},
                   {"s", "b", "q"},
                   {"s", "c", "\"q'"},
                   {"s", "d", "\"a\"b\""},
                   {"s", "e", "\"x"},
                   {"s", "f", ""}}},
        ParseCase{
            "TripleQuotesTakenLiterally",
            "[s]\na = \"\"\"x ; y # z\"\"\" tail\n"
            "b = \"\"\"line1\n  line2 ; kept\nend\"\"\" ignored\nc = 3\n",
            {{"s", "a", "x ; y # z"}, {"s", "b", "line1\n  line2 ; kept\nend"}, {"s", "c", "3"}}},
        ParseCase{"BackQuotesTakenLiterally",
                  "[s]\na = `x # y`\nb = `multi\n[not a section]\nline`\nc = 3\n",
                  {{"s", "a", "x # y"},
                   {"s", "b", "multi\n[not a section]\nline"},
                   {"s", "c", "3"},
                   {"not a section", "c", std::nullopt}}},
        ParseCase{"BackslashContinuesValue",
                  "[s]\na = one \\\n   two \\\n three\nb = x\\\n\nc = 3\n",
                  {{"s", "a", "one two three"}, {"s", "b", "x"}, {"s", "c", "3"}}},
        ParseCase{"ReferencesFromSameSectionThenDefault",
                  "base = /opt\nself = from-default\n"
                  "[s]\ndir = %(base)s/bin\nname = agent\nfull = %(dir)s/%(name)s\n"
                  "self = <%(self)s>\nmissing = %(nope)s-%(name)s\nbroken = %(name)x %()s %(name\n",
                  {{"s", "dir", "/opt/bin"},
                   {"s", "full", "/opt/bin/agent"},
                   {"s", "self", "<from-default>"},
                   {"s", "missing", "%(nope)s-agent"},
                   {"s", "broken", "%(name)x %()s %(name"}}},
        ParseCase{"ReferencesStopAfter99Replacements",
                  "loop = <%(loop)s>\n[s]\nk = %(b)s\nb = %(c)s.\nc = %(b)s,\n"
                  "a = %(x)s\nx = %(a)s\n",
                  {{"s", "k", kCycleOf99}, {"DEFAULT", "loop", "<%(loop)s>"}, {"s", "a", "%(a)s"}}},
        ParseCase{"ByteOrderMarkSkipped", "\xEF\xBB\xBFk=v\n", {{"DEFAULT", "k", "v"}}},
        ParseCase{"LastLineWithoutLineBreak", "[s]\nk = v", {{"s", "k", "v"}}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

struct ErrorCase {
  std::string name;
  std::string text;
  std::string error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class IniErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(IniErrorTest, ReportsTheLine) {
  Result<File> parsed = Parse(GetParam().text);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error(), GetParam().error);
}

// The expected texts show what is trimmed before a line is quoted: "  = v\r\n" is reported as "=
// v", without indentation or line end. For the unclosed triple quote the message holds the escaped
// start of the value and the last line read; the raw string literal keeps those backslashes as
// they appear in the message.
INSTANTIATE_TEST_SUITE_P(
    Errors, IniErrorTest,
    testing::Values(
        ErrorCase{"UnclosedSection", "[s]\nk=v\n  [tunnel\nHost=x\n", "unclosed section: [tunnel"},
        ErrorCase{"EmptySectionName", "[]\nk=v\n", "empty section name"},
        ErrorCase{"NoSeparator", "[s]\njust words\n", "key-value delimiter not found: just words"},
        ErrorCase{"LineStartsWithEquals", "[s]\n  = v\r\n", "empty key name: = v"},
        ErrorCase{"LineStartsWithColon", "[s]\n: v", "empty key name: : v"},
        ErrorCase{"UnclosedTripleQuote", "[s]\na = \"\"\"open\nno close",
                  R"(missing closing key quote from "\"\"\"open\n" to "no close")"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// A plain TEST can share the suite name because the parameterised tests run as
// "Rules/IniParseTest". Sorting is by byte, which puts the upper-case "DEFAULT" before "empty",
// and b, a come back as a, b.
TEST(IniParseTest, SectionsListedEvenWithoutKeys) {
  Result<File> parsed = Parse("[empty]\n[s]\nb=1\na=2\n");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value().SectionNames(), (std::vector<std::string>{"DEFAULT", "empty", "s"}));
  EXPECT_EQ(parsed.value().KeyNames("s"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(parsed.value().HasSection("empty"));
  EXPECT_FALSE(parsed.value().HasSection("missing"));
}

// Inputs that could make a naive reader crash, loop or take quadratic time.
TEST(IniParseTest, SurvivesHostileInput) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  // Each input aims at a different cost. The long run of backslashes stresses the continuation
  // check, and the 200000 unclosed "%(" punish a search for the end that restarts at each opening.
  // In the row of mutual references, one replacement brings in two or four new references, so only
  // the cap on replacements ends it. The million line breaks would overflow the stack of a reader
  // that recursed per line.
  const std::vector<std::string> inputs = {
      "",
      std::string(1, '\0'),
      all_bytes,
      "[s]\nk = " + std::string(1 << 20, '\\') + "\n",
      "[s]\nk = " +
          [] {
            std::string s;
            for (int i = 0; i < 200000; ++i) s += "%(";
            return s + ")x";
          }() +
          "\n",
      "a = %(a)s%(a)s%(a)s%(a)s\n[s]\na = %(b)s%(b)s\nb = %(a)s%(a)s\n",
      std::string(1 << 20, '\n') + "`",
  };
  for (const std::string& input : inputs) {
    Result<File> parsed = Parse(input);
    // Rejecting an input is an acceptable outcome here; the test is about returning at all.
    if (!parsed.ok()) continue;
    for (const std::string& section : parsed.value().SectionNames()) {
      // Parsing alone would not exercise the references, since they are resolved on reading, so
      // each listed key is read as well.
      for (const std::string& key : parsed.value().KeyNames(section)) {
        EXPECT_TRUE(parsed.value().Value(section, key).has_value());
      }
    }
  }
}

class IniLoadTest : public testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
  // directory.
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  testsupport::TempDir tmp_{"ini_test"};
  // Must stay below tmp_: members are initialised in declaration order, and this one reads tmp_.
  const std::string dir_ = tmp_.path().string();
};

TEST_F(IniLoadTest, ReadsFileAndReportsFileSystemErrors) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Load opens it.
  std::ofstream(dir_ + "/conf") << "[tunnel]\nHost = h:1\n";
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);

  Result<File> loaded = Load(dir_ + "/conf");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded.value().Value("tunnel", "Host"), "h:1");

  Result<File> missing = Load(dir_ + "/absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "open " + dir_ + "/absent: no such file or directory");

  // Linux lets a directory be opened for reading and fails the first read instead, hence "read"
  // rather than "open" in the message.
  Result<File> directory = Load(dir_ + "/sub");
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), "read " + dir_ + "/sub: is a directory");
}

}  // namespace
}  // namespace robotagent::config::ini
