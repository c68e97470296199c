// A small levelled logger: seven levels, an atomic current level, hooks per
// level, a pluggable formatter, one output writer and an exit function.
//
// Logging one entry at a level that passes the filter:
//   1. the hooks registered for that level run in the order they were added,
//      outside the logger's lock; the first failing hook stops the rest and
//      "Failed to fire hook: <error>" goes to standard error;
//   2. under the logger's lock the formatter turns the entry into bytes and
//      the bytes go to the output in one write, so lines from different
//      threads never interleave;
//   3. at level Panic the process then aborts.
// Fatal entries do not end the process by themselves: the caller decides
// (see Exit).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/sync.h"

namespace robotagent::journal {

// A lower number is more severe. An entry passes when its number is at most
// the logger's current level.
enum class Level : uint32_t {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warning = 3,
  Info = 4,
  Debug = 5,
  Trace = 6,
};

// Every level, most severe first.
inline constexpr std::array<Level, 7> kAllLevels = {Level::Panic,   Level::Fatal, Level::Error,
                                                    Level::Warning, Level::Info,  Level::Debug,
                                                    Level::Trace};

// An operation's outcome: empty on success, otherwise the error's text.
using Error = std::optional<std::string>;

// The value of an entry field. Its default text is FieldText.
using FieldValue = std::variant<std::string, int64_t, uint64_t, double, bool>;

// Named fields that travel with an entry (for example the call-site location).
using Fields = std::map<std::string, FieldValue>;

// The default text of a field value: a string unchanged, a number in decimal,
// a bool as "true" or "false".
std::string FieldText(const FieldValue& value);

// One log entry as hooks and formatters see it.
struct Entry {
  Level level = Level::Info;
  std::string message;
  Fields fields;
};

// Something to run for each entry of the levels it names, before the entry
// is written. Fire is called from whatever thread logs, without the logger's
// lock held: a hook guards its own state.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual Error Fire(const Entry& entry) = 0;
};

// Turns an entry into the bytes to write. Called under the logger's lock.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual Error Format(const Entry& entry, std::string* out) = 0;
};

// Where formatted entries go. Called under the logger's lock, once per entry.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view bytes) = 0;
};

// A writer onto a file descriptor it does not own (the whole buffer is
// written, retrying short writes and EINTR).
std::shared_ptr<Writer> FdWriter(int fd);

// The process's standard error.
std::shared_ptr<Writer> StderrWriter();

// A writer that accepts everything and keeps nothing.
std::shared_ptr<Writer> DiscardWriter();

// The default formatter of a new logger: the level's own name, a space and
// the message, then a line break.
std::shared_ptr<Formatter> PlainFormatter();

// Called with an exit status when the process is to end.
using ExitFunc = std::function<void(int)>;

// Ends the process at once with the given status, after flushing the C
// streams. Static destructors do not run: other threads may still be using
// the objects they would destroy.
[[noreturn]] void TerminateProcess(int status);

class LevelledLogger {
 public:
  // Output standard error, level Info, no hooks, the plain formatter and
  // TerminateProcess as exit function.
  LevelledLogger();
  virtual ~LevelledLogger() = default;
  LevelledLogger(const LevelledLogger&) = delete;
  LevelledLogger& operator=(const LevelledLogger&) = delete;

  // Level changes are atomic stores and may happen at any time.
  void SetLevel(Level level);
  Level GetLevel() const;
  bool IsLevelEnabled(Level level) const;

  // Appends the hook to the list of each level it names.
  void AddHook(std::shared_ptr<Hook> hook);
  void SetFormatter(std::shared_ptr<Formatter> formatter);
  void SetOutput(std::shared_ptr<Writer> output);
  // Sets the output to DiscardWriter(); hooks still run.
  void DiscardOutput();
  void SetExitFunc(ExitFunc exit);

  // Logs the message with the fields at the level, if the level passes (see
  // the top of this file). Aborts the process after a Panic entry.
  void Log(Level level, std::string message, Fields fields = {});

  // Calls the exit function with the status.
  void Exit(int status);

 private:
  void fireHooks(const Entry& entry) EXCLUDES(mu_);
  void write(const Entry& entry) EXCLUDES(mu_);

  std::atomic<uint32_t> level_;

  // Guards everything below: the hook table while an entry copies its list,
  // and the formatting and writing of each entry.
  mutable base::Mutex mu_;
  std::array<std::vector<std::shared_ptr<Hook>>, kAllLevels.size()> hooks_ GUARDED_BY(mu_);
  std::shared_ptr<Formatter> formatter_ GUARDED_BY(mu_);
  std::shared_ptr<Writer> output_ GUARDED_BY(mu_);
  ExitFunc exit_ GUARDED_BY(mu_);
};

}  // namespace robotagent::journal
