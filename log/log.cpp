/*
 * Turns three environment variables into logger settings, applies them once to the process logger,
 * and carries call-site messages to it. Functions that need the logger reach it through
 * ProcessLogger, which runs the start-up on first use, so no entry can precede the set-up. A
 * message is built from operands already turned into text, then logged with the file and line of
 * its call site.
 */
#include "log/log.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace robotagent::log {
namespace {

// The start-up tables. Plain arrays, so they are ready before any dynamic
// initialisation, whichever module logs first.
constexpr std::pair<std::string_view, journal::Level> kLevelTable[] = {
    {"debug", journal::Level::Debug},    {"info", journal::Level::Info},
    {"warn", journal::Level::Warning},   {"err", journal::Level::Error},
    {"critical", journal::Level::Fatal},
};
constexpr std::pair<std::string_view, bool> kBoolTable[] = {{"true", true}, {"false", false}};

template <typename Table, typename Value>
Value Lookup(const Table& table, std::string_view key, Value otherwise) {
  for (const auto& [name, value] : table) {
    if (name == key) return value;
  }
  return otherwise;
}

// getenv returns null for an unset variable, and a string_view must not be built from null. The
// view points into the environment, so it is used at once and not kept.
std::string_view Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// The process logger, bound by the start-up and read-only afterwards.
journal::Logger* logger = nullptr;

// Works on the logger pointer directly: calling this module's SetLevel here would re-enter the
// static initialisation in ProcessLogger that is still running.
void StartUp() {
  StartupSettings settings =
      SettingsFromEnvironment(Env("SPDLOG_STDOUT"), Env("SPDLOG_SYSTEMD"), Env("SPDLOG_LEVEL"));
  journal::Init(settings.journal);
  if (logger == nullptr) logger = &journal::GetLogger();
  logger->SetLevel(settings.level);
  if (!settings.output) logger->DiscardOutput();
}

// The process logger, set up on first use.
journal::Logger& ProcessLogger() {
  // A function-local static is initialised once even when threads race, and the others wait until
  // StartUp has finished.
  static const bool started = (StartUp(), true);
  (void)started;
  return *logger;
}

// Sets the logger up before main runs.
[[maybe_unused]] const bool startedBeforeMain = (ProcessLogger(), true);

void Abort(std::string_view message) {
  std::string line(message);
  line += '\n';
  journal::StderrWriter()->Write(line);
  std::abort();
}

}  // namespace

StartupSettings SettingsFromEnvironment(std::string_view stdoutValue, std::string_view systemdValue,
                                        std::string_view levelValue) {
  StartupSettings settings;
  settings.output = Lookup(kBoolTable, stdoutValue, true);
  settings.journal = Lookup(kBoolTable, systemdValue, true);
  settings.level = Lookup(kLevelTable, levelValue, journal::Level::Info);
  return settings;
}

// Going through ProcessLogger completes the start-up first, so the environment's level cannot
// later overwrite this one.
void SetLevel(journal::Level level) { ProcessLogger().SetLevel(level); }

journal::Fields WithLoc(const SourceLocation& location) {
  const char* file = location.file_name();
  if (file == nullptr || *file == '\0' || location.line() == 0) Abort("Can't get caller info");
  return journal::Fields{{"CODE_FILE", std::string(file)},
                         {"CODE_LINE", std::to_string(location.line())}};
}

namespace detail {

std::string Sprintf(std::string_view format, std::span<const Operand> operands) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // Tested before the index moves on, which keeps the read of the verb in range. No operand is
    // consumed, so "end %" with 1 gives "end %!(NOVERB)%!(EXTRA 1)".
    if (i + 1 == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Guards the indexing below; "%%" was handled earlier and needs no operand.
    if (next == operands.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // The operand is consumed even if the verb does not suit it, so later verbs stay paired with
    // their own operands. A bool is not marked as an integer: "%d" with true gives "%!d(true)".
    const Operand& operand = operands[next++];
    if (verb == 's' || verb == 'v' || (verb == 'd' && operand.integer)) {
      out += operand.text;
      continue;
    }
    out += "%!";
    out += verb;
    out += '(';
    out += operand.text;
    out += ')';
  }
  if (next < operands.size()) {
    out += "%!(EXTRA ";
    for (size_t i = next; i < operands.size(); ++i) {
      if (i > next) out += ", ";
      out += operands[i].text;
    }
    out += ')';
  }
  return out;
}

std::string Sprintln(std::span<const Operand> operands) {
  std::string out;
  for (size_t i = 0; i < operands.size(); ++i) {
    if (i > 0) out += ' ';
    out += operands[i].text;
  }
  return out;
}

bool Enabled(journal::Level level) { return ProcessLogger().IsLevelEnabled(level); }

void Emit(journal::Level level, const SourceLocation& location, std::string message) {
  // Log tests the level again, so an entry is dropped if the level became stricter after the
  // caller's Enabled check.
  ProcessLogger().Log(level, std::move(message), WithLoc(location));
}

void ExitFatal() {
  ProcessLogger().Exit(1);
  // The exit function returned (it may be replaced): end the process anyway.
  journal::TerminateProcess(1);
}

}  // namespace detail
}  // namespace robotagent::log
