// The call-site logging functions every module logs through, and the
// environment-driven set-up of the process logger.
//
// Set-up runs before main (and, should another module log during its own
// static initialisation, on that first use instead): it reads SPDLOG_STDOUT,
// SPDLOG_SYSTEMD and SPDLOG_LEVEL, calls journal::Init and sets the logger's
// level and output.
//
// Each call-site function stamps its entry with the fields "CODE_FILE" and
// "CODE_LINE" of the statement that called it, and tests the level first:
// when the level does not pass, nothing is formatted and nothing is written
// (Fatalf still ends the process).
//
//   log::Infof("Use config file %s", path);
//   log::Debugf("Cannot connect to %s: %s", host, reason);
//   log::Fatalf("ErrorCode: %d, fail to parse '%s': %v", 101300007u, path, err);
//   log::Println(host, "Connected");
//   log::Errorln("TunnelServer error: ", err);
//
// "f" functions format printf-style with the verbs "%d" (an integer in
// decimal), "%s" and "%v" (the operand's default text) and "%%"; there are
// no flags or widths. A verb without an operand gives "%!d(MISSING)", an
// integer verb on a non-integer "%!d(<text>)", an unknown verb "%!x(<text>)",
// and operands left over are appended as "%!(EXTRA <text>, ...)".
// "ln" functions join the default texts of their operands with exactly one
// space, whatever the operands end with, and add no line break.
//
// Default text: a string unchanged, an integer in decimal, a bool as "true"
// or "false", an enumeration as its number, an exception as its what(), and
// any other type through its operator<<.
//
// The "ln" functions are class templates, so that they can capture the call
// site after a variable number of operands. A statement whose only operand is
// a plain name, such as `log::Println(x);`, reads as the declaration of a
// variable named x and does not compile; write it with braces instead:
// `log::Println{x};`.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <exception>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <version>

#include "journal/journal.h"

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace robotagent::log {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// Clang 14, which CI runs for its thread-safety analysis, lacks the builtin
// that libstdc++'s std::source_location needs; this has the two parts the
// logger uses, taken at the call site the same way.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    return SourceLocation(file, line);
  }
  constexpr SourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line) noexcept : file_(file), line_(line) {}
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

// What the environment asks of the logger at start-up.
struct StartupSettings {
  bool output = true;   // false: the logger's output is discarded
  bool journal = true;  // true: forward to the systemd journal, if reachable
  journal::Level level = journal::Level::Info;
};

// Applies the start-up tables to the values of SPDLOG_STDOUT, SPDLOG_SYSTEMD
// and SPDLOG_LEVEL (an unset variable reads as ""). Lookups are exact and
// case-sensitive. Booleans: "true", "false"; any other value is true.
// Levels: "debug", "info", "warn", "err", "critical"; any other value is Info.
StartupSettings SettingsFromEnvironment(std::string_view stdoutValue, std::string_view systemdValue,
                                        std::string_view levelValue);

// Sets the process logger's level.
void SetLevel(journal::Level level);

// The fields "CODE_FILE" (the path as the build recorded it) and "CODE_LINE"
// (decimal) of a call site. Aborts with "Can't get caller info" when the
// location is empty.
journal::Fields WithLoc(const SourceLocation& location);

namespace detail {

// One operand of a call-site function, already turned into its default text.
struct Operand {
  bool integer = false;  // formats under "%d"
  std::string text;
};

template <typename T>
Operand MakeOperand(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return {false, value ? "true" : "false"};
  } else if constexpr (std::is_same_v<T, char>) {
    return {false, std::string(1, value)};
  } else if constexpr (std::is_integral_v<T>) {
    return {true, std::to_string(value)};
  } else if constexpr (std::is_enum_v<T>) {
    return MakeOperand(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<T, std::string_view>) {
    return {false, value == nullptr ? std::string("<nil>") : std::string(value)};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {false, std::string(std::string_view(value))};
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    return {false, value.what()};
  } else {
    std::ostringstream text;
    text << value;
    return {false, std::move(text).str()};
  }
}

template <typename... Args>
std::array<Operand, sizeof...(Args)> MakeOperands(const Args&... args) {
  return {MakeOperand(args)...};
}

// The message of an "f" function and of an "ln" function.
std::string Sprintf(std::string_view format, std::span<const Operand> operands);
std::string Sprintln(std::span<const Operand> operands);

// Whether an entry at the level passes the process logger's level.
bool Enabled(journal::Level level);

// Logs the message at the level on the process logger, with the location's
// fields.
void Emit(journal::Level level, const SourceLocation& location, std::string message);

// Ends the process with status 1 through the logger's exit function.
[[noreturn]] void ExitFatal();

}  // namespace detail

// The format of an "f" function together with the location of the statement
// that called the function.
struct FormatWithLoc {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view> FormatWithLoc(
      const S& text, SourceLocation where = SourceLocation::current())
      : format(text), location(where) {}

  std::string_view format;
  SourceLocation location;
};

// Logs at level Fatal, then ends the process with status 1.
template <typename... Args>
[[noreturn]] void Fatalf(FormatWithLoc format, const Args&... args) {
  if (detail::Enabled(journal::Level::Fatal)) {
    auto operands = detail::MakeOperands(args...);
    detail::Emit(journal::Level::Fatal, format.location, detail::Sprintf(format.format, operands));
  }
  detail::ExitFatal();
}

// Logs at level Info.
template <typename... Args>
void Infof(FormatWithLoc format, const Args&... args) {
  if (!detail::Enabled(journal::Level::Info)) return;
  auto operands = detail::MakeOperands(args...);
  detail::Emit(journal::Level::Info, format.location, detail::Sprintf(format.format, operands));
}

// Logs at level Debug: shown only while debug logging is on (RunMode =
// debug). A debug line does not count: it shows the count of the lines
// before it, so turning debug logging on never renumbers the others.
template <typename... Args>
void Debugf(FormatWithLoc format, const Args&... args) {
  if (!detail::Enabled(journal::Level::Debug)) return;
  auto operands = detail::MakeOperands(args...);
  detail::Emit(journal::Level::Debug, format.location, detail::Sprintf(format.format, operands));
}

// Logs the operands joined by spaces at level Error.
template <typename... Args>
struct Errorln {
  Errorln(const Args&... args, SourceLocation where = SourceLocation::current()) {
    if (!detail::Enabled(journal::Level::Error)) return;
    auto operands = detail::MakeOperands(args...);
    detail::Emit(journal::Level::Error, where, detail::Sprintln(operands));
  }
};
template <typename... Args>
Errorln(const Args&...) -> Errorln<Args...>;

// Logs the operands joined by spaces at level Info.
template <typename... Args>
struct Println {
  Println(const Args&... args, SourceLocation where = SourceLocation::current()) {
    if (!detail::Enabled(journal::Level::Info)) return;
    auto operands = detail::MakeOperands(args...);
    detail::Emit(journal::Level::Info, where, detail::Sprintln(operands));
  }
};
template <typename... Args>
Println(const Args&...) -> Println<Args...>;

}  // namespace robotagent::log
