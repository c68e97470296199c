// A client of the systemd journal's native protocol: each entry is one
// datagram to the journal's Unix socket, or, when it is too large for one
// datagram, a sealed memory file (or an unlinked file in /dev/shm) whose
// descriptor is handed over on that socket.
//
// Entry encoding: one variable after another, each either "NAME=value\n" or,
// when the value holds a line break, the length-prefixed form: the name,
// "\n", the value's length as a 64-bit little-endian number, the value, "\n".
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "journal/logger.h"

namespace robotagent::journal {

inline constexpr char kJournalSocketPath[] = "/run/systemd/journal/socket";

// Variables of one entry, sent in this order.
using JournalVars = std::vector<std::pair<std::string, std::string>>;

// Thread-safe: the client's one socket is created on first use and shared;
// every Send is one sendmsg on it.
class JournalClient {
 public:
  explicit JournalClient(std::string socketPath = kJournalSocketPath);
  ~JournalClient();
  JournalClient(const JournalClient&) = delete;
  JournalClient& operator=(const JournalClient&) = delete;

  // True when the client's own socket exists and a datagram connection to
  // the journal's socket can be opened.
  bool Enabled();

  // Sends one entry: "PRIORITY" (in decimal), "MESSAGE", then vars in order.
  // A variable name the protocol does not allow (empty, beginning with "_",
  // or holding anything but A-Z, 0-9 and "_") is sent all the same, after a
  // warning on standard error. Fails with "could not initialize socket to
  // journald" when the client has no socket.
  Error Send(std::string_view message, int priority, const JournalVars& vars);

 private:
  // The client's own socket, created once; -1 when that failed.
  int socket();

  const std::string path_;
  std::once_flag socketOnce_;
  int socket_ = -1;  // written once under socketOnce_, read-only afterwards
};

// The client of the system's journal socket, kJournalSocketPath.
JournalClient& DefaultJournalClient();

}  // namespace robotagent::journal
