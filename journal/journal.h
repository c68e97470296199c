// The process logger: a levelled logger whose lines are numbered by a counter
// hook, formatted as "<count> [<LEVEL>] <message> <file>:<line>\n" and, on
// request, forwarded to the systemd journal.
//
// Init creates it once per process; GetLogger returns it. The log module
// calls Init from its start-up, before main runs, and offers the call-site
// functions through which the rest of the code logs.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/sync.h"
#include "journal/journal_client.h"
#include "journal/logger.h"

namespace robotagent::journal {

// Counts the entries at level Info or more severe that passed the level
// filter. Added as the first hook, so the formatter's count of an entry at
// Info or above includes that entry.
class LogCounterHook : public Hook {
 public:
  // All seven levels.
  std::vector<Level> Levels() const override;
  // Never fails.
  Error Fire(const Entry& entry) override EXCLUDES(mu_);

  int64_t InfoLevelCount() const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  int64_t infoLevelCount_ GUARDED_BY(mu_) = 0;
};

// The level's text in a line: "PANIC", "FATAL", "ERROR", "WARN", "INFO",
// "DEBUG", "TRACE", and "UNKNOWN" for any other number.
std::string_view LevelText(Level level);

// "%d [%s] %s %v:%v\n" with the count, the level text, the message and the
// entry's "CODE_FILE" and "CODE_LINE" fields; "%d [%s] %s\n" when either
// field is missing. No other field and no time stamp.
class CustomFormatter : public Formatter {
 public:
  explicit CustomFormatter(std::shared_ptr<LogCounterHook> counterHook);
  // Never fails.
  Error Format(const Entry& entry, std::string* out) override;

 private:
  std::shared_ptr<LogCounterHook> counterHook_;
};

// The levelled logger together with the counter hook it numbers its lines
// with. Every operation of the levelled logger is available on it directly.
class Logger : public LevelledLogger {
 public:
  // A bare levelled logger (see LevelledLogger()); setHook completes it.
  Logger() = default;

  // Adds a new LogCounterHook, sets a CustomFormatter sharing it and, when
  // journalHook is set, adds a JournalHook (sharing it too) on the client if
  // the journal is reachable; if it is not, writes "Journal not available but
  // user requests we log to it. Ignoring" to standard error. Init calls this
  // once; call it once per logger.
  void setHook(bool journalHook, JournalClient& client = DefaultJournalClient());

  // The counter hook set by setHook; null before.
  std::shared_ptr<LogCounterHook> counterHook() const;

 private:
  // Written once by setHook during start-up, read-only afterwards.
  std::shared_ptr<LogCounterHook> counterHook_;
};

// Creates the process logger (output standard error, level Info) and calls
// setHook(journalHook) on it. Runs its body at most once per process,
// whatever the flag of later calls; safe to call from several threads.
void Init(bool journalHook);

// The process logger. Aborts the process with "Not initialized before use.
// Please call Init() function first." when Init has never run.
Logger& GetLogger();

}  // namespace robotagent::journal
