#include "conf/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "conf/go_quote.h"

namespace robotagent::config::ini {
namespace {

// A reference is replaced at most this many times per value, so that keys
// that refer to each other cannot loop for ever.
constexpr int kMaxReferenceReplacements = 99;
// Replacements stop once a value would grow by more than this, so that a few
// mutually referring keys cannot build a huge value.
constexpr size_t kMaxReferenceGrowth = size_t{1} << 20;
// Files larger than this are refused rather than read into memory; the
// limit is far beyond any real configuration and stops endless sources
// such as a character device.
constexpr size_t kMaxFileSize = size_t{128} << 20;

// Length of the white-space character at the start (or, for SpaceSuffix, the
// end) of `text`, 0 when there is none. White space is what Go's
// unicode.IsSpace accepts: ASCII \t \n \v \f \r and space, U+0085, U+00A0 and
// the Unicode separators U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

size_t SpacePrefix(std::string_view text) {
  if (text.empty()) return 0;
  const unsigned char first = static_cast<unsigned char>(text.front());
  if (first < 0x80) return IsAsciiSpace(text.front()) ? 1 : 0;
  if (first != 0xC2 && (first < 0xE1 || first > 0xE3)) return 0;
  for (std::string_view space : kWideSpaces) {
    if (text.substr(0, space.size()) == space) return space.size();
  }
  return 0;
}

size_t SpaceSuffix(std::string_view text) {
  if (text.empty()) return 0;
  const unsigned char last = static_cast<unsigned char>(text.back());
  if (last < 0x80) return IsAsciiSpace(text.back()) ? 1 : 0;
  if (last > 0xAF) return 0;  // no wide space ends above 0xAF
  for (std::string_view space : kWideSpaces) {
    if (text.size() >= space.size() && text.substr(text.size() - space.size()) == space)
      return space.size();
  }
  return 0;
}

std::string_view TrimLeft(std::string_view text) {
  while (size_t n = SpacePrefix(text)) text.remove_prefix(n);
  return text;
}

std::string_view Trim(std::string_view text) {
  text = TrimLeft(text);
  while (size_t n = SpaceSuffix(text)) text.remove_suffix(n);
  return text;
}

// A line as it appears in an error text: without its line break.
std::string ForMessage(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// True when `text` is one pair of `quote` characters around text that holds
// no further `quote`.
bool IsWrappedIn(std::string_view text, char quote) {
  return text.size() >= 2 && text.front() == quote && text.back() == quote &&
         text.find(quote, 1) == text.size() - 1;
}

// Hands out the text one line at a time, each line with its '\n' when it has
// one. `AtEnd` turns true once a read has reached the end of the text.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  std::string_view Next() {
    const size_t newline = text_.find('\n', position_);
    if (newline == std::string_view::npos) {
      std::string_view rest = text_.substr(position_);
      position_ = text_.size();
      at_end_ = true;
      return rest;
    }
    std::string_view line = text_.substr(position_, newline + 1 - position_);
    position_ = newline + 1;
    return line;
  }

  bool AtEnd() const { return at_end_; }

 private:
  std::string_view text_;
  size_t position_ = 0;
  bool at_end_ = false;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : lines_(text) {}

  Result<File> Run() {
    File file;
    std::string section(kDefaultSection);
    bool first_line = true;
    while (!lines_.AtEnd()) {
      std::string_view line = lines_.Next();
      if (first_line && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
      first_line = false;

      line = TrimLeft(line);
      if (line.empty() || line.front() == '#' || line.front() == ';') continue;

      if (line.front() == '[') {
        const size_t close = line.rfind(']');
        if (close == std::string_view::npos) {
          return Error{"unclosed section: " + ForMessage(line)};
        }
        if (close == 1) return Error{"empty section name"};
        section = std::string(line.substr(1, close - 1));
        file.AddSection(section);
        continue;
      }

      const size_t separator = line.find_first_of("=:");
      if (separator == std::string_view::npos) {
        return Error{"key-value delimiter not found: " + ForMessage(line)};
      }
      if (separator == 0) return Error{"empty key name: " + ForMessage(line)};
      std::string_view key = Trim(line.substr(0, separator));

      Result<std::string> value = ReadValue(line.substr(separator + 1));
      if (!value.ok()) return Error{value.error()};
      file.Set(section, key, std::move(value.value()));
    }
    return file;
  }

 private:
  // `in` is the text after the separator, line break included.
  Result<std::string> ReadValue(std::string_view in) {
    std::string_view line = TrimLeft(in);
    if (line.empty()) return std::string();

    std::string_view quote;
    if (line.size() > 3 && line.substr(0, 3) == R"(""")") {
      quote = R"(""")";
    } else if (line.front() == '`') {
      quote = "`";
    }
    if (!quote.empty()) {
      std::string_view body = line.substr(quote.size());
      const size_t close = body.rfind(quote);
      if (close == std::string_view::npos) return ReadQuotedLines(line, body, quote);
      return std::string(body.substr(0, close));
    }

    line = Trim(line);
    if (line.back() == '\\') {
      line.remove_suffix(1);
      return ReadContinuationLines(line);
    }
    const size_t comment = line.find_first_of("#;");
    if (comment != std::string_view::npos) line = Trim(line.substr(0, comment));
    if (IsWrappedIn(line, '\'') || IsWrappedIn(line, '"')) {
      line = line.substr(1, line.size() - 2);
    }
    return std::string(line);
  }

  // A quoted value that did not close on its first line: everything up to
  // the last `quote` of the first later line that holds one, taken literally.
  Result<std::string> ReadQuotedLines(std::string_view first_line, std::string_view body,
                                      std::string_view quote) {
    std::string value(body);
    for (;;) {
      std::string_view next = lines_.Next();
      const size_t close = next.rfind(quote);
      if (close != std::string_view::npos) {
        value.append(next.substr(0, close));
        return value;
      }
      value.append(next);
      if (lines_.AtEnd()) {
        return Error{"missing closing key quote from " + GoQuote(first_line) + " to " +
                     GoQuote(next)};
      }
    }
  }

  // A value whose line ended in a backslash: the following lines, trimmed,
  // are appended while each of them ends in a backslash too. An empty line
  // ends the value.
  Result<std::string> ReadContinuationLines(std::string_view start) {
    std::string value(start);
    for (;;) {
      std::string_view next = Trim(lines_.Next());
      if (next.empty()) return value;
      value.append(next);
      if (value.back() != '\\') return value;
      value.pop_back();
    }
  }

  LineReader lines_;
};

// One "%(name)s" found in a value.
struct Reference {
  size_t begin;
  size_t length;
  std::string_view name;
};

// The first reference at or after `from`: "%(", a name of at least one
// character without ')', then ")s".
std::optional<Reference> FindReference(std::string_view value, size_t from) {
  size_t open = value.find("%(", from);
  while (open != std::string_view::npos) {
    const size_t close = value.find(')', open + 2);
    if (close == std::string_view::npos) return std::nullopt;
    if (close > open + 2 && close + 1 < value.size() && value[close + 1] == 's') {
      return Reference{open, close + 2 - open, value.substr(open + 2, close - open - 2)};
    }
    // Every "%(" before `close` meets the same ')' and fails the same way.
    open = value.find("%(", close + 1);
  }
  return std::nullopt;
}

std::string ErrnoText(int error) {
  std::string text = std::generic_category().message(error);
  if (!text.empty())
    text.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(text.front())));
  return text;
}

}  // namespace

bool File::HasSection(std::string_view section) const { return FindSection(section) != nullptr; }

std::vector<std::string> File::SectionNames() const {
  std::vector<std::string> names;
  for (const auto& entry : sections_) names.push_back(entry.first);
  return names;
}

std::vector<std::string> File::KeyNames(std::string_view section) const {
  std::vector<std::string> names;
  if (const Keys* keys = FindSection(section)) {
    for (const auto& entry : *keys) names.push_back(entry.first);
  }
  return names;
}

std::optional<std::string> File::Value(std::string_view section, std::string_view key) const {
  const Keys* keys = FindSection(section);
  if (keys == nullptr) return std::nullopt;
  auto found = keys->find(key);
  if (found == keys->end()) return std::nullopt;
  return ResolveReferences(*keys, key, found->second);
}

void File::AddSection(std::string_view section) {
  if (sections_.find(section) == sections_.end()) sections_.emplace(std::string(section), Keys{});
}

void File::Set(std::string_view section, std::string_view key, std::string value) {
  AddSection(section);
  sections_.find(section)->second.insert_or_assign(std::string(key), std::move(value));
}

const File::Keys* File::FindSection(std::string_view section) const {
  auto found = sections_.find(section);
  return found == sections_.end() ? nullptr : &found->second;
}

std::string File::ResolveReferences(const Keys& section, std::string_view key,
                                    const std::string& raw) const {
  const Keys* defaults = FindSection(kDefaultSection);
  std::string value = raw;
  size_t search_from = 0;
  for (int replacements = 0; replacements < kMaxReferenceReplacements;) {
    std::optional<Reference> reference = FindReference(value, search_from);
    if (!reference) break;
    // A key that refers to itself is looked up in "DEFAULT" only, and a key
    // of "DEFAULT" that refers to itself is left as written.
    const std::string* replacement = nullptr;
    if (reference->name != key) {
      auto found = section.find(reference->name);
      if (found != section.end()) replacement = &found->second;
    }
    if (replacement == nullptr && defaults != nullptr &&
        !(defaults == &section && reference->name == key)) {
      auto found = defaults->find(reference->name);
      if (found != defaults->end()) replacement = &found->second;
    }
    if (replacement == nullptr) {
      search_from = reference->begin + reference->length;
      continue;
    }
    const size_t new_size = value.size() - reference->length + replacement->size();
    if (new_size > raw.size() + kMaxReferenceGrowth) break;
    const size_t begin = reference->begin;
    value.replace(begin, reference->length, *replacement);
    // The inserted text may hold references of its own.
    search_from = begin;
    ++replacements;
  }
  return value;
}

Result<File> Parse(std::string_view text) { return Parser(text).Run(); }

Result<File> Load(const std::string& path) {
  // Opened without blocking so that a FIFO without a writer cannot hold up
  // start-up; reads block normally again afterwards.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error{"open " + path + ": " + ErrnoText(errno)};
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  std::string data;
  struct stat status;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    data.reserve(std::min(static_cast<size_t>(status.st_size), kMaxFileSize));
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return Error{"read " + path + ": " + ErrnoText(error)};
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > kMaxFileSize) {
      ::close(fd);
      return Error{"read " + path + ": file is larger than " + std::to_string(kMaxFileSize >> 20) +
                   " MiB"};
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return Parse(data);
}

}  // namespace robotagent::config::ini
