/*
 * Turns a benchmark's command line into a role and its options, then runs that role. RunRole picks
 * the role, has Flags::Parse check the remaining arguments against that role's names, and passes
 * the result to the role's function. The role then fetches values as text and converts them with
 * the Parse functions, which report bad input as nullopt and print nothing.
 */
#include "bench/common/flags.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "base/files.h"

namespace robotagent::bench {

std::optional<Flags> Flags::Parse(const std::string& program, int argc, char** argv, int first,
                                  const std::set<std::string>& known) {
  Flags flags(program);
  for (int i = first; i < argc; i += 2) {
    const std::string name = argv[i];
    // The prefix test must come first: substr(2) throws on a name shorter than two characters.
    if (name.rfind("--", 0) != 0 || known.count(name.substr(2)) == 0) {
      std::cerr << program << ": unknown option " << name << "\n";
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      std::cerr << program << ": " << name << " needs a value\n";
      return std::nullopt;
    }
    // The next argument is taken as the value whatever it looks like, even with leading dashes; a
    // repeated option keeps its last value.
    flags.values_[name.substr(2)] = argv[i + 1];
  }
  return flags;
}

std::string Flags::Get(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

std::optional<std::string> Flags::Required(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) {
    std::cerr << program_ << ": --" << name << " is required\n";
    return std::nullopt;
  }
  return it->second;
}

std::optional<std::string> Flags::RequiredFile(const std::string& name) const {
  auto path = Required(name);
  if (!path) return std::nullopt;
  // Called without an error pointer, since the line below prints its own message; an empty file
  // still counts as read.
  auto contents = base::ReadFile(*path);
  if (!contents) std::cerr << program_ << ": cannot read " << *path << "\n";
  return contents;
}

std::optional<long> ParseWhole(const std::string& text, long min) {
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "12x" stops at the x and is refused, as are an empty text, a
  // leading space or plus sign, and a number too large for long.
  if (error != std::errc() || end != text.data() + text.size() || value < min) return std::nullopt;
  return value;
}

std::optional<std::chrono::milliseconds> ParseSeconds(const std::string& text) {
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // Written as !(seconds > 0) so that NaN is refused too; infinity fails the upper bound. "1.5"
  // passes and becomes 1500 ms.
  if (text.empty() || *end != '\0' || !(seconds > 0) || seconds > 3600) return std::nullopt;
  return std::chrono::milliseconds(std::lround(seconds * 1000));
}

std::optional<std::vector<long>> ParseWholeList(const std::string& text, long min) {
  std::vector<long> values;
  if (text == "none") return values;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    // An empty item fails here, so "1,,2" refuses the whole list.
    auto value = ParseWhole(item, min);
    if (!value) return std::nullopt;
    values.push_back(*value);
  }
  return values;
}

int RunRole(const std::string& program, const char* usage, const std::map<std::string, Role>& roles,
            const std::string& default_role, int argc, char** argv) {
  // A first argument that starts with "--" is already an option, so the default role applies and
  // parsing starts at index 1 instead of 2.
  const bool role_given = argc > 1 && std::string(argv[1]).rfind("--", 0) != 0;
  auto it = roles.find(role_given ? argv[1] : default_role);
  if (it == roles.end()) {
    std::cerr << usage;
    return 2;
  }
  // Only the chosen role's names are known here, so an option of another role is refused.
  auto flags = Flags::Parse(program, argc, argv, role_given ? 2 : 1, it->second.flags);
  if (!flags) {
    std::cerr << usage;
    return 2;
  }
  return it->second.run(*flags);
}

}  // namespace robotagent::bench
