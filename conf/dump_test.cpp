/*
 * Checks Render against literal expected text. One test builds a small tree of records and
 * references and compares its whole layout, while a parameterised suite passes single strings
 * through the string form. Addresses change from run to run, so the tree test compares the layout
 * with them masked, then looks for the real ones in the unmasked text.
 */
#include "conf/dump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "conf/go_quote.h"

namespace robotagent::config::dump {
namespace {

// Matches lower-case digits only, so an address printed in upper case would survive the masking
// and fail the layout comparison.
std::string MaskAddresses(const std::string& text) {
  return std::regex_replace(text, std::regex("0x[0-9a-f]+"), "0xADDR");
}

std::string HexAddress(const void* address) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%jx",
                static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(address)));
  return text;
}

TEST(DumpTest, NestedRecordsBehindReferences) {
  // The tree stores only the addresses of these ints and never reads through them; being two
  // objects, they give two different addresses to look for.
  int outer = 0, inner = 0;
  const Value value = Value::Reference(
      "config.Config", &outer,
      Value::Record(
          "config.Config",
          {{"filePath", Value::String("./conf/conf")},
           {"Server", Value::Reference(
                          "config.ServerConf", &inner,
                          Value::Record("config.ServerConf", {{"RunMode", Value::String("release")},
                                                              {"Address", Value::String("")}}))},
           {"Tunnel", Value::NilReference("config.TunnelConf")},
           {"Empty", Value::Record("config.Empty", {})}}));

  const std::string text = Render(value);
  EXPECT_EQ(MaskAddresses(text),
            "(*config.Config)(0xADDR)({\n"
            " filePath: (string) (len=11) \"./conf/conf\",\n"
            " Server: (*config.ServerConf)(0xADDR)({\n"
            "  RunMode: (string) (len=7) \"release\",\n"
            "  Address: (string) \"\"\n"
            " }),\n"
            " Tunnel: (*config.TunnelConf)(<nil>),\n"
            " Empty: (config.Empty) {\n"
            " }\n"
            "})\n");
  // rfind with position 0 can match only at the start of the text, which makes this a prefix test.
  EXPECT_EQ(text.rfind("(*config.Config)(" + HexAddress(&outer) + ")({", 0), 0u);
  EXPECT_NE(text.find("(*config.ServerConf)(" + HexAddress(&inner) + ")({"), std::string::npos);
}

struct StringCase {
  std::string text;
  std::string shown;
};

// GoogleTest calls this when it describes a parameter; quoting keeps control and invalid bytes
// readable there.
void PrintTo(const StringCase& c, std::ostream* os) { *os << GoQuote(c.text); }

class DumpStringTest : public testing::TestWithParam<StringCase> {};

TEST_P(DumpStringTest, LengthInBytesAndGoEscapes) {
  EXPECT_EQ(Render(Value::String(GetParam().text)), GetParam().shown + "\n");
}

// Lengths count bytes: the accented word with the euro sign has 6 characters but 3 + 2 + 1 + 3 = 9
// bytes. The case starting with a zero byte passes its length explicitly, because a plain literal
// would end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Escapes, DumpStringTest,
    testing::Values(
        StringCase{"", R"((string) "")"},
        StringCase{"localhost:8443", R"((string) (len=14) "localhost:8443")"},
        StringCase{"say \"hi\" \\o/", R"((string) (len=12) "say \"hi\" \\o/")"},
        StringCase{"\a\b\f\n\r\t\v", R"((string) (len=7) "\a\b\f\n\r\t\v")"},
        StringCase{std::string("\x00\x1b\x7f", 3), R"((string) (len=3) "\x00\x1b\x7f")"},
        StringCase{"caf\xC3\xA9 \xE2\x82\xAC", "(string) (len=9) \"caf\xC3\xA9 \xE2\x82\xAC\""},
        StringCase{"\xF0\x9F\x98\x80", "(string) (len=4) \"\xF0\x9F\x98\x80\""},
        StringCase{"\xFF\xC3", R"((string) (len=2) "\xff\xc3")"},
        StringCase{"\xC0\xAF", R"((string) (len=2) "\xc0\xaf")"},
        StringCase{"\xED\xA0\x80", R"((string) (len=3) "\xed\xa0\x80")"},
        StringCase{"\xC2\x85\xC2\xA0\xE2\x80\x8B\xEF\xBB\xBF",
                   R"((string) (len=10) "\u0085\u00a0\u200b\ufeff")"},
        StringCase{"\xF3\xA0\x80\x81", R"((string) (len=4) "\U000e0001")"}));

}  // namespace
}  // namespace robotagent::config::dump
