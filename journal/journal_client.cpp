/*
 * Delivers log entries to the journal's Unix datagram socket. Send encodes the variables into one
 * buffer and tries it as a single datagram; if the kernel finds that too large, EntryFile writes
 * the same bytes to a file and a second message passes its descriptor. Enabled tests reachability
 * with a socket of its own. Both get the client's shared socket through socket(), which creates it
 * on first use.
 */
#include "journal/journal_client.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace robotagent::journal {
namespace {

std::string ErrnoText(const char* op, int err) { return std::string(op) + ": " + strerror(err); }

// Closes a descriptor when it leaves scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

bool ValidVarName(std::string_view name) {
  if (name.empty() || name.front() == '_') return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

void AppendVariable(std::string& out, std::string_view name, std::string_view value) {
  if (!ValidVarName(name)) {
    std::string warning =
        "variable name " + std::string(name) + " contains invalid character, ignoring\n";
    // The result is dropped on purpose: a warning that cannot be written does not hold up the
    // entry.
    ssize_t ignored = ::write(STDERR_FILENO, warning.data(), warning.size());
    (void)ignored;
  }
  out += name;
  // In the short form a line break ends the value, so a value containing one needs its length sent
  // ahead.
  if (value.find('\n') == std::string_view::npos) {
    out += '=';
    out += value;
    out += '\n';
    return;
  }
  out += '\n';
  uint64_t length = value.size();
  // Shifting gives the low byte first whatever the host's byte order: a length of 300 becomes 44,
  // 1 and six zeros.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((length >> (8 * i)) & 0xff);
  out += value;
  out += '\n';
}

// Fills addr with the socket path; false when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un* addr, socklen_t* len) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  // One byte must remain for the terminating zero, which the cleared structure already holds and
  // the returned length counts.
  if (path.size() >= sizeof(addr->sun_path)) return false;
  memcpy(addr->sun_path, path.data(), path.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes, so the loop goes on with the rest; an interrupted
    // call is simply repeated.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoText("write", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

// A file holding the entry that the journal can read but nobody can change:
// a sealed memory file, or else an unlinked file in /dev/shm. Returns -1 and
// sets *err on failure.
int EntryFile(std::string_view data, Error* err) {
  // Without MFD_ALLOW_SEALING the kernel refuses the seals added below.
  int fd = memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd >= 0) {
    *err = WriteAll(fd, data);
    // Sealing comes after writing, since F_SEAL_WRITE would block our own write too. F_SEAL_SEAL
    // fixes the set of seals.
    if (!*err &&
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) < 0) {
      *err = ErrnoText("seal", errno);
    }
    // A failure here is not final: the code falls through to /dev/shm, and the result of the later
    // write replaces this error.
    if (!*err) return fd;
    ::close(fd);
  }
  char name[] = "/dev/shm/journal.XXXXXX";
  // mkostemp writes the chosen name into the array, which is why it is not a constant and why
  // unlink can use it next.
  fd = mkostemp(name, O_CLOEXEC);
  if (fd < 0) {
    *err = ErrnoText("create /dev/shm file", errno);
    return -1;
  }
  // Once unlinked, the file lives only through its descriptors and disappears when the last one is
  // closed, even if the process dies.
  if (unlink(name) < 0) {
    *err = ErrnoText("unlink", errno);
    ::close(fd);
    return -1;
  }
  *err = WriteAll(fd, data);
  if (*err) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

JournalClient::JournalClient(std::string socketPath) : path_(std::move(socketPath)) {}

JournalClient::~JournalClient() {
  if (socket_ >= 0) ::close(socket_);
}

int JournalClient::socket() {
  // A failed attempt counts as well: socket_ stays -1 and later calls do not retry.
  std::call_once(socketOnce_,
                 [this] { socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  return socket_;
}

bool JournalClient::Enabled() {
  if (socket() < 0) return false;
  sockaddr_un addr;
  socklen_t len;
  if (!MakeAddress(path_, &addr, &len)) return false;
  // Connecting a separate socket leaves the shared one unconnected, as Send names the address on
  // each message. Connecting a datagram socket sends no data.
  int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  FdCloser closeProbe(probe);
  return connect(probe, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
}

Error JournalClient::Send(std::string_view message, int priority, const JournalVars& vars) {
  int fd = socket();
  if (fd < 0) return std::string("could not initialize socket to journald");

  std::string data;
  AppendVariable(data, "PRIORITY", std::to_string(priority));
  AppendVariable(data, "MESSAGE", message);
  for (const auto& [name, value] : vars) AppendVariable(data, name, value);

  sockaddr_un addr;
  socklen_t addrLen;
  if (!MakeAddress(path_, &addr, &addrLen)) return "journal socket path too long: " + path_;

  iovec iov{data.data(), data.size()};
  msghdr msg{};
  msg.msg_name = &addr;
  msg.msg_namelen = addrLen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that could
    // end the process.
    sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return std::nullopt;
  if (errno != EMSGSIZE && errno != ENOBUFS) return ErrnoText(("sendmsg " + path_).c_str(), errno);

  // Too large for one datagram: hand over a file that holds the entry.
  Error err;
  int file = EntryFile(data, &err);
  if (file < 0) return err;
  // Closing our copy on return is fine after a successful send, because the message in flight
  // holds its own reference to the file.
  FdCloser closeFile(file);

  // The buffer is accessed as a cmsghdr, so it needs that type's alignment. CMSG_SPACE includes
  // the trailing padding, while CMSG_LEN below leaves it out.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr fdMsg{};
  fdMsg.msg_name = &addr;
  fdMsg.msg_namelen = addrLen;
  fdMsg.msg_control = control;
  fdMsg.msg_controllen = sizeof control;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&fdMsg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(cmsg), &file, sizeof(int));
  do {
    sent = sendmsg(fd, &fdMsg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return ErrnoText(("sendmsg " + path_).c_str(), errno);
  return std::nullopt;
}

JournalClient& DefaultJournalClient() {
  // Never destroyed: entries may be logged until the process ends.
  static JournalClient* client = new JournalClient();
  return *client;
}

}  // namespace robotagent::journal
