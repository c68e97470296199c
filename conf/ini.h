// INI reader for the agent's configuration file.
//
// Syntax understood (everything else about INI dialects is left out):
//  - Leading white space of a line is ignored; empty lines are skipped; a line
//    whose first character is '#' or ';' is a comment.
//  - "[name]" starts a section. The name is the text between '[' and the last
//    ']' of the line, exactly as written (case and inner white space count).
//  - Any other line is "key = value" or "key: value", split at the first '='
//    or ':'; white space around key and value is removed.
//  - Keys before the first section line belong to section "DEFAULT". A repeated
//    key keeps its later value; a repeated section collects the keys of both.
//  - In a value, a '#' or ';' starts a comment; a value wrapped in one pair of
//    single or double quotes loses them; a value starting with `"""` or a
//    back-quote runs, literally, to the last matching quote of the line where
//    the closing quote is found, across lines if need be; a value whose last
//    character is a backslash is continued on the next line.
//  - "%(key)s" in a value is replaced, when the value is read, by the value of
//    that key from the same section, else from "DEFAULT" (at most 99
//    replacements; a reference to a key found in neither stays as written).
//
// The reader never throws: every failure comes back as an Error value whose
// text names the offending line.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace robotagent::config::ini {

// Section that holds the keys written before the first section line.
inline constexpr std::string_view kDefaultSection = "DEFAULT";

// Why a file could not be read; `text` is never empty.
struct Error {
  std::string text;
};

// Either a value or the error that prevented it.
template <typename T>
class Result {
 public:
  Result(T value) : outcome_(std::move(value)) {}
  Result(Error error) : outcome_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(outcome_); }
  // Only when ok().
  const T& value() const { return std::get<T>(outcome_); }
  T& value() { return std::get<T>(outcome_); }
  // Only when !ok().
  const std::string& error() const { return std::get<Error>(outcome_).text; }

 private:
  std::variant<T, Error> outcome_;
};

// The sections of one parsed file. Values are kept as written; references
// are resolved by Value().
class File {
 public:
  bool HasSection(std::string_view section) const;

  // Names of all sections, in sorted order ("DEFAULT" is always present).
  std::vector<std::string> SectionNames() const;
  // Names of the keys of `section`, in sorted order; empty when it is absent.
  std::vector<std::string> KeyNames(std::string_view section) const;

  // The value of `key` in `section` with its "%(name)s" references resolved,
  // or nullopt when the section or the key is absent.
  std::optional<std::string> Value(std::string_view section, std::string_view key) const;

  // Creates `section` when it is absent.
  void AddSection(std::string_view section);
  // Records `value` for `key` in `section`, creating the section if needed.
  void Set(std::string_view section, std::string_view key, std::string value);

 private:
  using Keys = std::map<std::string, std::string, std::less<>>;
  const Keys* FindSection(std::string_view section) const;
  std::string ResolveReferences(const Keys& section, std::string_view key,
                                const std::string& raw) const;

  std::map<std::string, Keys, std::less<>> sections_{{std::string(kDefaultSection), {}}};
};

// Parses INI text held in memory.
Result<File> Parse(std::string_view text);

// Reads and parses the file at `path`. Errors of the file system read like
// "open <path>: no such file or directory" or "read <path>: is a directory".
Result<File> Load(const std::string& path);

}  // namespace robotagent::config::ini
