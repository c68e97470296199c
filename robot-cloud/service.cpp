/*
 * Connects a service to its supervisor: it turns bare credential names in the flags into paths,
 * checks that a TLS port responds, and reports readiness, status and stopping over a notify
 * socket. ProbeAddress and TlsPortAnswers fit together as a health probe: the first turns a listen
 * address into one that can be connected to, the second sends a TLS hello there and waits for a
 * byte. ServiceMonitor runs the probe and status callbacks it is given on its own thread. That
 * thread and Stopping share one flag under `mu_`, which also orders their messages.
 */
#include "robot-cloud/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/files.h"

namespace robotagent::robotcloud {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, at least 0, for poll().
int MillisLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The lower bound matters because poll() takes a negative timeout as "wait forever". The upper
  // bound caps a single wait at one minute, even when the deadline is further off.
  return static_cast<int>(std::clamp<long>(left, 0, 60000));
}

// A socket connected to `address` (numeric), or -1 when it does not connect
// by `deadline`.
int Connect(const std::string& address, Clock::time_point deadline) {
  // The last colon splits off the port, so "[::1]:8443" gives "[::1]" and 8443.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = address.substr(0, colon);
  // atoi gives 0 for text that is not a number, which the range check then rejects.
  const int port = std::atoi(address.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return -1;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return -1;
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton resolves no names, so "localhost" is mapped by hand and any other name fails.
    if (inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &v4->sin_addr) != 1) {
      return -1;
    }
    length = sizeof *v4;
  }
  // Non-blocking, so that connect returns at once and the poll below bounds the wait by the
  // deadline.
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    pollfd pfd = {fd, POLLOUT, 0};
    int error = 0;
    // A socket also polls as writable when its connect failed; only SO_ERROR tells the two apart.
    socklen_t error_length = sizeof error;
    if (errno != EINPROGRESS || ::poll(&pfd, 1, MillisLeft(deadline)) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  // The caller owns the descriptor, which is still non-blocking.
  return fd;
}

// The bytes of a TLS ClientHello, as OpenSSL makes it; empty on failure.
std::string ClientHello() {
  std::string hello;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return hello;
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (ssl != nullptr && in != nullptr && out != nullptr) {
    SSL_set_bio(ssl, in, out);  // the SSL owns both from here
    in = out = nullptr;
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);  // wants to read: the hello waits in `out`
    char* data = nullptr;
    const long size = BIO_get_mem_data(SSL_get_wbio(ssl), &data);
    if (size > 0) hello.assign(data, static_cast<std::size_t>(size));
  }
  // Null after the handover above, which makes these two frees no-ops; otherwise they release
  // whatever was made before an allocation failed.
  BIO_free(in);
  BIO_free(out);
  SSL_free(ssl);
  SSL_CTX_free(context);
  return hello;
}

// True for a plain file name. "." and ".." have no slash but name directories.
bool IsBare(const std::string& value) {
  return !value.empty() && value.find('/') == std::string::npos && value != "." && value != "..";
}

}  // namespace

// With the directory "/run/creds", "tls.pem" becomes "/run/creds/tls.pem", while "certs/tls.pem"
// and an empty value come back unchanged.
std::string CredentialPath(const std::string& value, const std::string& credentials_dir) {
  if (credentials_dir.empty() || !IsBare(value)) return value;
  return credentials_dir + "/" + value;
}

// Rewrites the flags in place and returns nullopt, or stops at the first placeholder with a
// message for the operator; flags earlier in the table are then already rewritten.
std::optional<std::string> ResolveCredentialFlags(Flags* flags,
                                                  const std::string& credentials_dir) {
  struct FileFlag {
    const char* name;
    std::string* value;
  };
  const FileFlag file_flags[] = {
      {"--cert", &flags->cert_file},
      {"--key", &flags->key_file},
      {"--expose-cert", &flags->expose_cert_file},
      {"--expose-key", &flags->expose_key_file},
      {"--node-ca", &flags->node_ca_file},
      {"--node-cert", &flags->node_cert_file},
      {"--node-key", &flags->node_key_file},
      {"--robot-ca", &flags->robot_ca_file},
      {"--expose-client-ca", &flags->expose_client_ca_file},
      {"--expose-tokens", &flags->expose_tokens_file},
      {"--expose-policy", &flags->expose_policy_file},
      {"--redis-password-file", &flags->redis_password_file},
  };
  for (const auto& flag : file_flags) {
    const std::string path = CredentialPath(*flag.value, credentials_dir);
    if (path == *flag.value) continue;
    // The unit's stand-in for a file that is not in place.
    const auto contents = base::ReadFile(path);
    // A file that cannot be read is no error here: the flag still gets its path.
    if (contents && (*contents == "none" || *contents == "none\n")) {
      return std::string(flag.name) + " " + *flag.value +
             ": the service's credential holds \"none\"; put the file in place (see "
             "robot-cloud.service) and restart";
    }
    *flag.value = path;
  }
  return std::nullopt;
}

std::string ProbeAddress(const std::string& listen, int port) {
  std::string host = listen.substr(0, listen.rfind(':'));
  if (listen.find(':') == std::string::npos) host.clear();
  if (host.empty() || host == "0.0.0.0" || host == "*") host = "127.0.0.1";
  if (host == "[::]" || host == "[::0]") host = "[::1]";
  return host + ":" + std::to_string(port);
}

// One deadline covers both the connect and the wait for the answer. The handshake is never
// completed and no certificate is checked; a peer that closes without sending a byte counts as no
// answer.
bool TlsPortAnswers(const std::string& address, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string hello = ClientHello();
  if (hello.empty()) return false;
  const int fd = Connect(address, deadline);
  if (fd < 0) return false;
  bool answered = false;
  if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size())) {
    pollfd pfd = {fd, POLLIN, 0};
    char byte = 0;
    // TLS records of the handshake start with 0x16; an alert (0x15) is an
    // answer too: the server read the hello.
    answered = ::poll(&pfd, 1, MillisLeft(deadline)) == 1 && ::recv(fd, &byte, 1, 0) == 1;
  }
  ::close(fd);
  return answered;
}

// The thread starts last: Run reads `watchdog_` without a lock, and the ready message must go out
// before any status from the loop.
ServiceMonitor::ServiceMonitor(ServiceOptions options) : options_(std::move(options)) {
  if (options_.watchdog) {
    watchdog_ = std::make_unique<notify::Watchdog>(notify::Watchdog::Options{
        .interval = *options_.watchdog, .ping = [socket = options_.socket] { socket.Watchdog(); }});
  }
  options_.socket.Ready(notify::OneLine(options_.status ? options_.status() : ""));
  thread_ = std::thread([this] { Run(); });
}

ServiceMonitor::~ServiceMonitor() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  // Waits for a probe or status callback in progress, so a slow one delays destruction.
  thread_.join();
}

// Sets the flag before sending, so no status from the loop can follow the stopping message. The
// thread is joined only in the destructor.
void ServiceMonitor::Stopping(const std::string& why) {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  options_.socket.Stopping(notify::OneLine(why));
}

void ServiceMonitor::Run() {
  // Probes every interval/4, as the watchdog's own thread wakes; progress
  // then stays fresh (interval/2) across one failed or slow probe.
  auto every = options_.status_every;
  if (options_.watchdog) {
    // With a watchdog interval of 20 s and `status_every` of 30 s, the loop turns every 5 s.
    every = std::min(every,
                     std::chrono::duration_cast<std::chrono::milliseconds>(*options_.watchdog / 4));
  }
  // Keeps a zero or tiny interval from making the loop spin.
  every = std::max(every, std::chrono::milliseconds(10));
  std::string last_status;
  for (;;) {
    {
      base::MutexLock lock(mu_);
      // Fixed before the wait, so an early wake-up does not prolong the turn.
      const auto wake_at = Clock::now() + every;
      while (!stopping_ && wake_.WaitUntil(mu_, wake_at)) {
      }
      if (stopping_) return;
    }
    // No lock held: the probe waits on the network.
    if (watchdog_ != nullptr && options_.probe && options_.probe()) watchdog_->ReportProgress();
    if (options_.status) {
      std::string status = notify::OneLine(options_.status());
      base::MutexLock lock(mu_);
      // Stopping may have been called while the callbacks ran. Holding the lock from this check
      // through the send keeps the status ahead of the stopping message.
      if (stopping_) return;
      // Sent only on a change; `last_status` starts empty, so the first non-empty status is sent
      // even if it equals the one sent with Ready.
      if (status != last_status) options_.socket.Status(status);
      last_status = std::move(status);
    }
  }
}

}  // namespace robotagent::robotcloud
