#include "journal/journalhook.h"

#include <array>
#include <cstdint>

namespace robotagent::journal {
namespace {

// Indexed by level number; -1 for a level that is never forwarded.
constexpr std::array<int, kAllLevels.size()> kPriorities = {0, 2, 3, 4, 6, 7, -1};

// Length of the well-formed UTF-8 sequence at the start of s, or 1 for a
// malformed byte (which then stands for one code point of its own).
size_t CodePointLength(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 1;
  }
  if (s.size() < length) return 1;
  if (byte(1) < low || byte(1) > high) return 1;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 1;
  }
  return length;
}

}  // namespace

std::optional<int> JournalPriority(Level level) {
  auto n = static_cast<uint32_t>(level);
  if (n >= kPriorities.size() || kPriorities[n] < 0) return std::nullopt;
  return kPriorities[n];
}

JournalHook::JournalHook(std::shared_ptr<LogCounterHook> counterHook, JournalClient& client)
    : counterHook_(std::move(counterHook)), client_(client) {}

std::vector<Level> JournalHook::Levels() const {
  return {Level::Panic, Level::Fatal, Level::Error, Level::Warning, Level::Info, Level::Debug};
}

Error JournalHook::Fire(const Entry& entry) {
  std::string line;
  if (Error err = CustomFormatter(counterHook_).Format(entry, &line)) return err;
  std::optional<int> priority = JournalPriority(entry.level);
  if (!priority) return "no journal priority for level " + std::string(LevelText(entry.level));
  std::map<std::string, std::string> vars = stringifyEntries(entry.fields);
  return client_.Send(line, *priority, JournalVars(vars.begin(), vars.end()));
}

char32_t stringifyOp(char32_t c) {
  if ((c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z')) return c;
  if (c >= U'a' && c <= U'z') return c - U'a' + U'A';
  return U'_';
}

std::string stringifyKey(std::string_view key) {
  std::string name;
  name.reserve(key.size());
  while (!key.empty()) {
    size_t length = CodePointLength(key);
    // Only ASCII letters and digits survive, so a longer code point is "_".
    char32_t c = length == 1 ? static_cast<unsigned char>(key[0]) : U'_';
    name += static_cast<char>(stringifyOp(c));
    key.remove_prefix(length);
  }
  if (!name.empty() && name.front() == '_') name.erase(0, 1);
  return name;
}

std::map<std::string, std::string> stringifyEntries(const Fields& fields) {
  std::map<std::string, std::string> vars;
  for (const auto& [key, value] : fields) vars[stringifyKey(key)] = FieldText(value);
  return vars;
}

}  // namespace robotagent::journal
