/*
 * Builds the single logger of the process and numbers, formats and routes its lines. Init has to
 * run before GetLogger, which otherwise aborts. Init creates a Logger, and setHook hands one
 * shared LogCounterHook to the formatter and, on request, to the journal hook, so they read the
 * same count. Fire raises that count under a lock, and Format puts it at the head of the line.
 */
#include "journal/journal.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "journal/journalhook.h"

namespace robotagent::journal {
namespace {

std::once_flag initOnce;
// Set once by Init and never destroyed: any thread may log until the process
// ends, even while static destructors run.
std::atomic<Logger*> processLogger{nullptr};

// The line break is joined on first, so the text and its end go out in one Write.
void WriteStderrLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  StderrWriter()->Write(line);
}

}  // namespace

std::vector<Level> LogCounterHook::Levels() const {
  return std::vector<Level>(kAllLevels.begin(), kAllLevels.end());
}

Error LogCounterHook::Fire(const Entry& entry) {
  base::MutexLock lock(mu_);
  // A lower number means a more severe level, so Debug and Trace entries leave the count as it is.
  if (static_cast<uint32_t>(entry.level) <= static_cast<uint32_t>(Level::Info)) ++infoLevelCount_;
  return std::nullopt;
}

int64_t LogCounterHook::InfoLevelCount() const {
  base::MutexLock lock(mu_);
  return infoLevelCount_;
}

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::Panic:
      return "PANIC";
    case Level::Fatal:
      return "FATAL";
    case Level::Error:
      return "ERROR";
    case Level::Warning:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "UNKNOWN";
}

CustomFormatter::CustomFormatter(std::shared_ptr<LogCounterHook> counterHook)
    : counterHook_(std::move(counterHook)) {}

Error CustomFormatter::Format(const Entry& entry, std::string* out) {
  std::string& line = *out;
  // Assignment drops whatever the caller's string held. After three counted entries, a Debug line
  // starts with "3 [DEBUG]", repeating the last number.
  line = std::to_string(counterHook_->InfoLevelCount());
  line += " [";
  line += LevelText(entry.level);
  line += "] ";
  line += entry.message;
  auto file = entry.fields.find("CODE_FILE");
  auto lineNumber = entry.fields.find("CODE_LINE");
  if (file != entry.fields.end() && lineNumber != entry.fields.end()) {
    line += ' ';
    line += FieldText(file->second);
    line += ':';
    line += FieldText(lineNumber->second);
  }
  line += '\n';
  return std::nullopt;
}

void Logger::setHook(bool journalHook, JournalClient& client) {
  counterHook_ = std::make_shared<LogCounterHook>();
  AddHook(counterHook_);
  SetFormatter(std::make_shared<CustomFormatter>(counterHook_));
  if (!journalHook) return;
  if (client.Enabled()) {
    AddHook(std::make_shared<JournalHook>(counterHook_, client));
  } else {
    WriteStderrLine("Journal not available but user requests we log to it. Ignoring");
  }
}

std::shared_ptr<LogCounterHook> Logger::counterHook() const { return counterHook_; }

void Init(bool journalHook) {
  std::call_once(initOnce, [journalHook] {
    auto* logger = new Logger();
    logger->setHook(journalHook);
    // Published only once the hooks are in place. The release store pairs with the acquire load in
    // GetLogger, so a thread that sees the pointer also sees the finished logger.
    processLogger.store(logger, std::memory_order_release);
  });
}

Logger& GetLogger() {
  Logger* logger = processLogger.load(std::memory_order_acquire);
  if (logger == nullptr) {
    WriteStderrLine("Not initialized before use. Please call Init() function first.");
    std::abort();
  }
  return *logger;
}

}  // namespace robotagent::journal
