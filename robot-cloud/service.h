// robot-cloud as a systemd service (--service; packaging/robot-cloud.service):
// where its files come from, and what it tells the service manager.
//
// Files: systemd hands the node its certificates and keys as credentials
// (LoadCredential=), readable by the node's own user alone, in the
// directory named by $CREDENTIALS_DIRECTORY. A file flag given a bare file
// name (no '/') names one of them. A credential the operator has not put in
// place holds the word "none" (SetCredential=), which is refused by name.
//
// Notifications (notify/sd_notify.h): READY=1 once the node serves, a
// STATUS= line whenever its text changes (robots held), WATCHDOG=1 while
// the node makes progress, STOPPING=1 on a stop. Progress is a probe that
// must succeed: the robots' port accepts a connection and answers a TLS
// ClientHello, which needs both gRPC's listener (that stops accepting once
// an accept fails for want of descriptors) and its I/O threads. A node that
// fails it stops pinging and is restarted by systemd.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/sync.h"
#include "notify/sd_notify.h"
#include "notify/watchdog.h"
#include "robot-cloud/flags.h"

namespace robotagent::robotcloud {

// The file a file flag names: a bare file name in `credentials_dir` when
// that is not empty, else `value` as it is.
std::string CredentialPath(const std::string& value, const std::string& credentials_dir);

// Applies CredentialPath to every file flag (--cert, --key, --expose-cert,
// --expose-key, --node-ca). nullopt, or one line naming the flag whose
// credential holds "none" (the file is not in place).
std::optional<std::string> ResolveCredentialFlags(Flags* flags, const std::string& credentials_dir);

// Where to probe a port the node listens on as `listen` (HOST:PORT): the
// loopback address for a wildcard host ("0.0.0.0", "[::]", or none), the
// host itself otherwise, with the bound `port`.
std::string ProbeAddress(const std::string& listen, int port);

// Whether the TLS port at `address` (an IP address and port, "[v6]:port"
// for IPv6) accepts a connection and sends back the first bytes of a TLS
// handshake within `timeout`. The handshake is left unfinished (no
// certificate is asked for, none is checked), so it works whether or not
// the port asks clients for certificates, and the server sees only a client
// that went away.
bool TlsPortAnswers(const std::string& address, std::chrono::milliseconds timeout);

struct ServiceOptions {
  notify::NotifySocket socket = notify::NotifySocket("");
  // WatchdogSec= of the unit; nullopt: no pings.
  std::optional<std::chrono::microseconds> watchdog;
  // True while the node makes progress; may block up to its own timeout.
  std::function<bool()> probe;
  // The STATUS= line now; must answer at once.
  std::function<std::string()> status;
  // How often the status is looked at (and, without a watchdog, nothing
  // else is done).
  std::chrono::milliseconds status_every{2000};
};

// Sends READY=1 when made; then, on a thread of its own, probes for the
// watchdog (every interval/4) and keeps STATUS= current.
//
// Thread safety: Stopping may be called from any thread; the destructor
// stops and joins the thread.
class ServiceMonitor {
 public:
  explicit ServiceMonitor(ServiceOptions options);
  ~ServiceMonitor();
  ServiceMonitor(const ServiceMonitor&) = delete;
  ServiceMonitor& operator=(const ServiceMonitor&) = delete;

  // STOPPING=1 with the status `why`; no status lines after it.
  void Stopping(const std::string& why) EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  const ServiceOptions options_;
  std::unique_ptr<notify::Watchdog> watchdog_;

  base::Mutex mu_;
  base::CondVar wake_;
  bool stopping_ GUARDED_BY(mu_) = false;

  std::thread thread_;  // started last, joined by the destructor
};

}  // namespace robotagent::robotcloud
