/*
 * Drops entries below the logger's level, fires the hooks registered for the entry's level, then
 * formats the entry and writes it to the output. The level is an atomic that is read without a
 * lock, while hooks, formatter, output and exit function are guarded by mu_. Hooks run with the
 * lock released, but formatting and writing hold it, so lines of one logger do not mix. Errors
 * from these steps go to standard error and are not returned to the caller of Log.
 */
#include "journal/logger.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace robotagent::journal {
namespace {

// A smaller number is more severe, from Panic at 0 to Trace at 6; comparisons and table indexes
// rely on this.
constexpr uint32_t ToNumber(Level level) { return static_cast<uint32_t>(level); }

// Borrows the descriptor and never closes it, so it must stay open for as long as the writer is
// used.
class FdWriterImpl : public Writer {
 public:
  explicit FdWriterImpl(int fd) : fd_(fd) {}

  Error Write(std::string_view bytes) override {
    // write may take only a part: if 4 of 10 bytes are accepted, the next round sends the other 6.
    // After an error, the bytes already accepted stay written.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::string(strerror(errno));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
  }

 private:
  int fd_;
};

class DiscardWriterImpl : public Writer {
 public:
  Error Write(std::string_view) override { return std::nullopt; }
};

class PlainFormatterImpl : public Formatter {
 public:
  Error Format(const Entry& entry, std::string* out) override {
    static constexpr std::array<const char*, kAllLevels.size()> kNames = {
        "panic", "fatal", "error", "warning", "info", "debug", "trace"};
    // Checked before it is used as an index, because a cast can produce a level such as 9, which
    // prints as "unknown".
    uint32_t n = ToNumber(entry.level);
    *out = n < kNames.size() ? kNames[n] : "unknown";
    *out += ' ';
    *out += entry.message;
    *out += '\n';
    return std::nullopt;
  }
};

// The logger's own complaints go straight to standard error, whatever its
// output is.
void Complain(const char* what, const std::string& error) {
  std::string line = what;
  line += error;
  line += '\n';
  FdWriterImpl(STDERR_FILENO).Write(line);
}

}  // namespace

std::string FieldText(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          // Needs a branch of its own, since std::to_string would turn true into "1".
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[32];
          // %g keeps six significant digits, so 1234567.0 becomes "1.23457e+06", and the text
          // always fits into buf.
          std::snprintf(buf, sizeof buf, "%g", v);
          return buf;
        } else {
          return std::to_string(v);
        }
      },
      value);
}

std::shared_ptr<Writer> FdWriter(int fd) { return std::make_shared<FdWriterImpl>(fd); }

std::shared_ptr<Writer> StderrWriter() { return FdWriter(STDERR_FILENO); }

std::shared_ptr<Writer> DiscardWriter() { return std::make_shared<DiscardWriterImpl>(); }

std::shared_ptr<Formatter> PlainFormatter() { return std::make_shared<PlainFormatterImpl>(); }

void TerminateProcess(int status) {
  // _Exit need not flush stdio buffers and runs no exit handlers or static destructors, so pending
  // output is flushed first.
  std::fflush(nullptr);
  std::_Exit(status);
}

LevelledLogger::LevelledLogger()
    : level_(ToNumber(Level::Info)),
      formatter_(PlainFormatter()),
      output_(StderrWriter()),
      exit_(TerminateProcess) {}

void LevelledLogger::SetLevel(Level level) {
  level_.store(ToNumber(level), std::memory_order_relaxed);
}

Level LevelledLogger::GetLevel() const {
  return static_cast<Level>(level_.load(std::memory_order_relaxed));
}

bool LevelledLogger::IsLevelEnabled(Level level) const {
  // With the level at Info (4), Warning (3) passes and Debug (5) does not.
  return ToNumber(level) <= level_.load(std::memory_order_relaxed);
}

void LevelledLogger::AddHook(std::shared_ptr<Hook> hook) {
  base::MutexLock lock(mu_);
  for (Level level : hook->Levels()) {
    // The same hook object is shared by all its levels. A level outside the table is skipped, and
    // one listed twice makes the hook fire twice.
    if (ToNumber(level) < hooks_.size()) hooks_[ToNumber(level)].push_back(hook);
  }
}

void LevelledLogger::SetFormatter(std::shared_ptr<Formatter> formatter) {
  base::MutexLock lock(mu_);
  formatter_ = std::move(formatter);
}

void LevelledLogger::SetOutput(std::shared_ptr<Writer> output) {
  base::MutexLock lock(mu_);
  output_ = std::move(output);
}

void LevelledLogger::DiscardOutput() { SetOutput(DiscardWriter()); }

void LevelledLogger::SetExitFunc(ExitFunc exit) {
  base::MutexLock lock(mu_);
  exit_ = std::move(exit);
}

void LevelledLogger::Log(Level level, std::string message, Fields fields) {
  if (!IsLevelEnabled(level)) return;
  Entry entry{level, std::move(message), std::move(fields)};
  // Must come before write: a counting hook changes the number that the formatter then prints.
  fireHooks(entry);
  write(entry);
  // Panic is number 0 and passes every level setting, so such an entry always ends the process,
  // after its line has been handed to the output.
  if (level == Level::Panic) std::abort();
}

void LevelledLogger::Exit(int status) {
  ExitFunc exit;
  {
    base::MutexLock lock(mu_);
    // Copied so that the function runs without mu_ and can itself log or change the logger.
    exit = exit_;
  }
  exit(status);
}

void LevelledLogger::fireHooks(const Entry& entry) {
  uint32_t n = ToNumber(entry.level);
  if (n >= kAllLevels.size()) return;
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    base::MutexLock lock(mu_);
    // The copy lets a hook log or add hooks without waiting for mu_, and keeps the hooks alive
    // during the loop.
    hooks = hooks_[n];
  }
  for (const auto& hook : hooks) {
    if (Error err = hook->Fire(entry)) {
      Complain("Failed to fire hook: ", *err);
      // The first failure skips the remaining hooks for this entry, but Log still writes the line.
      return;
    }
  }
}

void LevelledLogger::write(const Entry& entry) {
  // Held across Format and Write, so once SetOutput has returned, no entry goes to the previous
  // writer. Neither call may use a method of this logger that takes mu_.
  base::MutexLock lock(mu_);
  std::string bytes;
  if (Error err = formatter_->Format(entry, &bytes)) {
    Complain("Failed to obtain reader, ", *err);
    return;
  }
  if (Error err = output_->Write(bytes)) {
    Complain("Failed to write to log, ", *err);
  }
}

}  // namespace robotagent::journal
