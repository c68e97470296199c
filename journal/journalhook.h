// Forwarding of log entries to the systemd journal, and the conversion of
// entry fields into journal variables.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "journal/journal.h"
#include "journal/journal_client.h"
#include "journal/logger.h"

namespace robotagent::journal {

// The journal (syslog) priority of a level: Panic 0, Fatal 2, Error 3,
// Warning 4, Info 6, Debug 7. Trace has none: it is never forwarded.
std::optional<int> JournalPriority(Level level);

// Sends each entry of levels Panic to Debug to the journal: the entry's line
// as CustomFormatter makes it (trailing line break included) as "MESSAGE",
// the level's priority, and the fields converted by stringifyEntries.
class JournalHook : public Hook {
 public:
  // The client must outlive the hook.
  JournalHook(std::shared_ptr<LogCounterHook> counterHook,
              JournalClient& client = DefaultJournalClient());

  std::vector<Level> Levels() const override;
  // Returns the journal client's error, if any.
  Error Fire(const Entry& entry) override;

 private:
  std::shared_ptr<LogCounterHook> counterHook_;
  JournalClient& client_;
};

// One character of a field key, as one character of a journal variable name:
// "0"-"9" and "A"-"Z" unchanged, "a"-"z" in upper case, anything else "_".
char32_t stringifyOp(char32_t c);

// A field key as a journal variable name: stringifyOp on every Unicode code
// point of the UTF-8 key (each malformed byte counts as one), then one
// leading "_" removed, if there is one.
std::string stringifyKey(std::string_view key);

// Every field as (stringifyKey(key), FieldText(value)). Keys that become the
// same name keep one of the values.
std::map<std::string, std::string> stringifyEntries(const Fields& fields);

}  // namespace robotagent::journal
