// libFuzzer target for the INI reader: any input must parse or fail with an
// error text, and every key of a parsed file must be readable, without a
// crash, a hang or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "conf/go_quote.h"
#include "conf/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace robotagent::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  ini::Result<ini::File> parsed = ini::Parse(text);
  if (!parsed.ok()) {
    if (parsed.error().empty()) __builtin_trap();
    return 0;
  }
  const ini::File& file = parsed.value();
  if (!file.HasSection(ini::kDefaultSection)) __builtin_trap();
  for (const std::string& section : file.SectionNames()) {
    for (const std::string& key : file.KeyNames(section)) {
      if (!file.Value(section, key).has_value()) __builtin_trap();
    }
  }

  // The quoting used in error texts and in the dump: always one quoted line.
  const std::string quoted = GoQuote(text);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"' ||
      quoted.find('\n') != std::string::npos)
    __builtin_trap();
  return 0;
}
