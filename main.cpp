// robot-agent: keeps a reverse tunnel open to the cloud and serves the
// cloud's calls through it. Start-up loads and prints the configuration;
// then connection cycles run one after another until SIGTERM or SIGINT,
// which stop the agent cleanly. Under systemd the agent reports readiness,
// status and watchdog progress (service/service_status.h).
#include <malloc.h>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "conf/config.h"
#include "conf/flags.h"
#include "connection_cycle.h"
#include "journal/journal.h"
#include "log/log.h"
#include "notify/sd_notify.h"
#include "notify/watchdog.h"
#include "proxy/proxy_env.h"
#include "service/clean_stop.h"
#include "service/service_status.h"

namespace robotagent {
namespace {

using grpctunnel::Error;

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Says which HTTP proxy gRPC will use for the cloud connection, password
// masked; nothing when there is none.
void LogProxySetting() {
  const proxy::ProxySetting proxy =
      proxy::ReadProxySetting([](const char* name) { return std::getenv(name); });
  if (proxy.variable.empty()) return;
  std::string line =
      "HTTP proxy for the cloud connection: " + proxy.url + " (" + proxy.variable + ")";
  if (!proxy.exemptVariable.empty()) {
    line += "; not for hosts in " + proxy.exemptVariable + "=" + proxy.exemptHosts;
  }
  log::Println{line};
}

// Memory the agent frees goes back to the system after a burst (the
// tunnel's idle threads call malloc_trim), and within a burst it stays with
// the process for the next message.
//
// Within a burst: glibc would map every block over 128 KiB afresh and unmap
// it when freed, and give the top of the heap back at every free, so each
// large message paid a page fault for every 4 KiB it touched (measured here:
// a fresh 16 MiB buffer took 65 ms to fill, one already mapped 1 ms). Blocks
// up to 32 MiB now come from the heap, and free gives memory back only past
// 64 MiB unused at its top.
//
// After a burst: all threads share the one main heap. glibc would give busy
// threads heaps of their own, and malloc_trim gives back the top of the main
// heap only: with the high threshold above, a thread heap's top would keep up
// to 64 MiB for good. The agent has few busy threads, and glibc's per-thread
// cache serves their small blocks without the heap's lock.
void KeepMemoryReturnable() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

int Main(int argc, char** argv) {
  KeepMemoryReturnable();
  // gRPC's diagnostics may show the proxy's credentials.
  proxy::MaskCredentialsInGrpcDiagnostics();
  config::CommandLine cmdline;
  if (auto exit_status = config::ParseCommandLine(argc, argv, cmdline, std::cerr))
    return *exit_status;
  config::SetConfig(cmdline.configPath);

  journal::GetLogger().SetLevel(EqualsIgnoringCase(config::Cfg.Server->RunMode, "debug")
                                    ? journal::Level::Debug
                                    : journal::Level::Info);
  LogProxySetting();

  service::ServiceStatus status(notify::NotifySocket::FromEnvironment(),
                                notify::WatchdogIntervalFromEnvironment());
  if (std::error_code err = service::StopCleanlyOnSignals([&status](std::string_view signal) {
        status.Stopping(signal);
        log::Println("Stopping on", signal);
      })) {
    log::Errorln("Cannot handle SIGTERM and SIGINT: " + err.message());
  }
  std::vector<std::string> problems;
  const TunnelSettings settings =
      TunnelSettingsFromEnvironment([](const char* name) { return std::getenv(name); }, &problems);
  for (const std::string& problem : problems) log::Errorln{problem};
  for (;;) {
    Error err = TunnelServer(config::Cfg, settings, status);
    if (err) log::Errorln("TunnelServer error: ", err);
    status.CycleEnded(config::Cfg.Tunnel->Host, err);
  }
}

}  // namespace
}  // namespace robotagent

int main(int argc, char** argv) { return robotagent::Main(argc, argv); }
