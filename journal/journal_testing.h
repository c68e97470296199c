// Test helpers for the logging code: a writer that keeps what it is given,
// and a journal socket bound by the test in a temporary directory.
// Header-only; used by tests only.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "journal/logger.h"
#include "tests/support/temp_dir.h"

namespace robotagent::journal::testing {

// Keeps every write; can be told to fail.
class CaptureWriter : public Writer {
 public:
  Error Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (failWith_) return failWith_;
    text_ += bytes;
    ++writes_;
    return std::nullopt;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  int Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void FailWith(std::string error) {
    std::lock_guard lock(mu_);
    failWith_ = std::move(error);
  }

 private:
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
  int writes_ = 0;    // guarded by mu_
  Error failWith_;    // guarded by mu_
};

// The 64-bit little-endian length of the journal protocol's length-prefixed
// form.
inline std::string LittleEndian64(uint64_t n) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

// One journal entry as the socket received it.
struct ReceivedEntry {
  std::string bytes;                  // the datagram, or the content of the handed-over file
  bool viaDescriptor = false;         // the entry came as a file descriptor
  bool fileSealedOrUnlinked = false;  // for a descriptor: what journald insists on
};

// An AF_UNIX datagram socket bound in a fresh temporary directory; every
// receive waits at most five seconds.
class TestJournalSocket {
 public:
  TestJournalSocket() {
    if (!dir_.ok()) return;
    path_ = dir_ / "socket";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Close();
      return;
    }
    timeval timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~TestJournalSocket() { Close(); }
  TestJournalSocket(const TestJournalSocket&) = delete;
  TestJournalSocket& operator=(const TestJournalSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Stops listening: the socket file goes away.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) unlink(path_.c_str());
  }

  // The next entry, or nothing after the timeout.
  std::optional<ReceivedEntry> Receive() {
    std::vector<char> buffer(1 << 20);
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) return std::nullopt;
    ReceivedEntry entry;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    if (cmsg != nullptr && cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS) {
      int file;
      memcpy(&file, CMSG_DATA(cmsg), sizeof file);
      entry.viaDescriptor = true;
      entry.bytes = ReadFile(file);
      struct stat st {};
      bool unlinked = fstat(file, &st) == 0 && st.st_nlink == 0;
      int seals = fcntl(file, F_GET_SEALS);
      bool sealed =
          seals > 0 && (seals & F_SEAL_WRITE) && (seals & F_SEAL_SHRINK) && (seals & F_SEAL_GROW);
      entry.fileSealedOrUnlinked = sealed || unlinked;
      ::close(file);
      return entry;
    }
    entry.bytes.assign(buffer.data(), static_cast<size_t>(n));
    return entry;
  }

 private:
  static std::string ReadFile(int fd) {
    std::string out;
    char chunk[65536];
    off_t offset = 0;
    for (;;) {
      ssize_t n = pread(fd, chunk, sizeof chunk, offset);
      if (n <= 0) break;
      out.append(chunk, static_cast<size_t>(n));
      offset += n;
    }
    return out;
  }

  testsupport::TempDir dir_{"journal-test"};
  std::string path_;
  int fd_ = -1;
};

}  // namespace robotagent::journal::testing
