// robot-cloud: an operator's stand-in for the cloud. It listens for robots'
// reverse tunnels over TLS and runs commands through them: from standard
// input, one per line, or a single one given with --once. With --expose it
// also serves a gRPC port through which any gRPC client calls the robots.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <absl/synchronization/mutex.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "robot-cloud/admission.h"
#include "robot-cloud/callers.h"
#include "robot-cloud/commands.h"
#include "robot-cloud/directory.h"
#include "robot-cloud/expose.h"
#include "robot-cloud/fd_limit.h"
#include "robot-cloud/flags.h"
#include "robot-cloud/fleet.h"
#include "robot-cloud/forwarding.h"
#include "robot-cloud/late.h"
#include "robot-cloud/log_text.h"
#include "robot-cloud/memory.h"
#include "robot-cloud/metrics.h"
#include "robot-cloud/registry.h"
#include "robot-cloud/robot_trust.h"
#include "robot-cloud/service.h"

namespace {

using robotagent::cloud::CloudPeer;
using robotagent::robotcloud::CommandSettings;
using robotagent::robotcloud::Flags;
using robotagent::robotcloud::Late;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The name in the robot certificate --generate-certs writes.
constexpr char kDemoRobot[] = "demo-robot";

// Every line the process writes about itself on standard error.
void LogLine(const std::string& line) { std::cerr << "robot-cloud: " + line + "\n" << std::flush; }

// Reads the two files of a flag pair (a certificate and its key) into
// `contents` and `pair_contents`; false, with one line that names both,
// when either cannot be read.
bool ReadFiles(const std::string& path, const std::string& pair, std::string* contents,
               std::string* pair_contents) {
  auto first = robotagent::base::ReadFile(path);
  auto second = first ? robotagent::base::ReadFile(pair) : std::nullopt;
  if (!second) {
    LogLine("cannot read " + path + " or " + pair);
    return false;
  }
  *contents = std::move(*first);
  *pair_contents = std::move(*second);
  return true;
}

int GenerateCerts(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    LogLine("cannot create " + dir + ": " + ec.message());
    return kExitFailed;
  }
  std::string error;
  auto pki = robotagent::cloud::MakeLocalhostPki(&error);
  // A robot's certificate from the same CA, which then serves as the
  // robots' CA too.
  auto robot =
      pki ? robotagent::cloud::MakeClientCertificate(pki->ca, kDemoRobot, &error) : std::nullopt;
  if (!robot || !robotagent::cloud::WritePkiFiles(dir, *pki, &error) ||
      !robotagent::base::WriteTextFile(dir + "/robot.pem", robot->cert_pem, false, &error) ||
      !robotagent::base::WriteTextFile(dir + "/robot.key", robot->key_pem, true, &error)) {
    LogLine(error);
    return kExitFailed;
  }
  std::cout << "wrote " << dir << "/ca.pem, ca.key, server.pem, server.key, robot.pem, robot.key\n"
            << "run: robot-cloud --cert " << dir << "/server.pem --key " << dir
            << "/server.key --robot-ca " << dir << "/ca.pem\n"
            << "robots must trust " << dir << "/ca.pem; the robot " << kDemoRobot << " presents "
            << dir << "/robot.pem and robot.key\n"
            << "(ROBOT_AGENT_CLIENT_CERT and ROBOT_AGENT_CLIENT_KEY)\n";
  return kExitOk;
}

// The robot for the line that announces it; its names are its own text.
std::string Describe(const robotagent::cloud::Tunnel& tunnel) {
  using robotagent::robotcloud::LogText;
  std::string text = "#" + std::to_string(tunnel.id());
  if (!tunnel.robot_identity().empty()) {
    text += " certificate=" + LogText(tunnel.robot_identity());
  }
  for (const char* key : {"hostname", "robotname"}) {
    for (const auto& value : robotagent::cloud::MetadataValues(tunnel.opening_metadata(), key)) {
      text += std::string(" ") + key + "=" + LogText(value);
    }
  }
  return text + " from " + LogText(tunnel.peer());
}

// What makes an exposing robot-cloud a cloud node: its directory, and with
// --redis the registry and the links to the other nodes. The parts that
// are made before it and call into it (the peer's arrival callback, the
// directory's change callback, the exposed server) hold the Lates. Made
// once; lives until the process ends.
struct Node {
  std::shared_ptr<Late<robotagent::robotcloud::Directory>> directory =
      std::make_shared<Late<robotagent::robotcloud::Directory>>();
  std::shared_ptr<Late<robotagent::robotcloud::Registry>> registry =
      std::make_shared<Late<robotagent::robotcloud::Registry>>();
  std::shared_ptr<Late<robotagent::robotcloud::Fleet>> fleet =
      std::make_shared<Late<robotagent::robotcloud::Fleet>>();
  std::unique_ptr<robotagent::robotcloud::NodeLinks> links;
};

// Makes the node's directory (and registry and links with --redis), sets
// them where the parts made before look for them, and takes the tunnels
// already open.
bool StartNode(const Flags& flags, CloudPeer& peer, int expose_port, bool tls, Node* node) {
  using namespace robotagent::robotcloud;
  std::string address = flags.node_address;
  if (address.empty()) {
    address = flags.expose.substr(0, flags.expose.rfind(':')) + ":" + std::to_string(expose_port);
  }
  DirectoryOptions directory_options;
  directory_options.node = address;
  directory_options.on_change = [registry = node->registry] {
    if (auto found = registry->Get()) found->SyncSoon();
  };
  auto directory = Directory::Create(directory_options);
  std::shared_ptr<Registry> registry;
  if (!flags.redis.empty()) {
    RegistryOptions registry_options;
    registry_options.redis_host = flags.redis_host;
    registry_options.redis_port = flags.redis_port;
    registry_options.node = address;
    registry_options.ttl = std::chrono::seconds(flags.registry_ttl_seconds);
    registry_options.log = LogLine;
    registry_options.user = flags.redis_user;
    // The password from its file, else from the environment as redis-cli
    // takes it; never from the command line, which every user can read.
    if (!flags.redis_password_file.empty()) {
      auto password = robotagent::base::ReadFile(flags.redis_password_file);
      if (!password) {
        LogLine("cannot read " + flags.redis_password_file);
        return false;
      }
      registry_options.password = password->substr(0, password->find_first_of("\r\n"));
      if (registry_options.password.empty()) {
        LogLine(flags.redis_password_file + " holds no password on its first line");
        return false;
      }
    } else if (const char* password = std::getenv("REDISCLI_AUTH")) {
      registry_options.password = password;
    }
    registry = Registry::Start(registry_options, [directory] { return directory->Claims(); });
    node->registry->Set(registry);
    NodeLinkOptions link_options;
    link_options.self = address;
    link_options.tls = tls;
    if (!flags.node_ca_file.empty()) {
      auto roots = robotagent::base::ReadFile(flags.node_ca_file);
      if (!roots) {
        LogLine("cannot read " + flags.node_ca_file);
        return false;
      }
      link_options.root_pem = std::move(*roots);
    }
    if (!flags.node_cert_file.empty() &&
        !ReadFiles(flags.node_cert_file, flags.node_key_file, &link_options.cert_pem,
                   &link_options.key_pem)) {
      return false;
    }
    node->links = std::make_unique<NodeLinks>(link_options);
    LogLine("node " + address + " of the fleet in Redis at " + flags.redis +
            (registry_options.password.empty() ? " (no AUTH)" : " (with AUTH)") +
            "; other nodes are called " +
            (tls ? "over mutual TLS, certified by " + flags.node_ca_file
                 : std::string("in plaintext, on loopback only")));
  }
  FleetOptions fleet_options;
  fleet_options.log = LogLine;
  node->fleet->Set(
      std::make_shared<Fleet>(peer, directory, registry.get(), node->links.get(), fleet_options));
  node->directory->Set(directory);
  for (const auto& tunnel : peer.Tunnels()) directory->Add(tunnel);
  return true;
}

// SIGINT and SIGTERM, which end an exposing robot-cloud cleanly.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// `stop` shuts the gateway, if any, and then the peer down.
int Interactive(CloudPeer& peer, const CommandSettings& settings, bool serving,
                const std::function<void()>& stop) {
  // Takes each tunnel from the peer's queue of arrivals, which would grow
  // otherwise, until the peer shuts down. (The arrival callback announces
  // the robots the node takes.)
  std::atomic<bool> stopping{false};
  std::thread announcer([&] {
    while (!stopping) peer.AcceptTunnel(std::chrono::hours(1));
  });
  const bool prompt = ::isatty(STDIN_FILENO) != 0;
  std::string line;
  for (;;) {
    if (prompt) std::cout << "robot-cloud> " << std::flush;
    if (!std::getline(std::cin, line)) break;
    auto words = robotagent::robotcloud::SplitWords(line);
    if (!words.empty() && (words.front() == "quit" || words.front() == "exit")) break;
    robotagent::robotcloud::RunCommand(peer, words, settings, std::cout, std::cerr);
    std::cout << std::flush;
  }
  if (serving && std::cin.eof()) {
    // The exposed server goes on until a stop signal (see main).
    for (;;) ::pause();
  }
  stopping = true;
  stop();  // the peer's Shutdown wakes the announcer
  announcer.join();
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  robotagent::robotcloud::KeepMemoryReturnable();
  std::string error;
  const auto parsed = robotagent::robotcloud::ParseFlags({argv + 1, argv + argc}, &error);
  if (!parsed) {
    LogLine(error);
    std::cerr << robotagent::robotcloud::kUsage;
    return kExitUsage;
  }
  Flags flags = *parsed;
  if (flags.service) {
    // Bare file names are the unit's credentials.
    const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
    if (auto problem = robotagent::robotcloud::ResolveCredentialFlags(
            &flags, credentials != nullptr ? credentials : "")) {
      LogLine(*problem);
      return kExitFailed;
    }
  }
  if (flags.help) {
    std::cout << robotagent::robotcloud::kUsage << robotagent::robotcloud::CommandHelp();
    return kExitOk;
  }
  if (!flags.generate_dir.empty()) return GenerateCerts(flags.generate_dir);

  const auto robot_ca = robotagent::robotcloud::ReadRobotCa(flags, &error);
  if (!robot_ca) {
    LogLine(error);
    return kExitFailed;
  }
  std::string expose_cert, expose_key;
  if (!flags.expose_cert_file.empty() &&
      !ReadFiles(flags.expose_cert_file, flags.expose_key_file, &expose_cert, &expose_key)) {
    return kExitFailed;
  }
  const sigset_t stop_signals = StopSignals();
  // Serves until a stop signal: with --expose, and as a service.
  const bool serving = !flags.expose.empty() || flags.service;
  if (serving) {
    // Blocked before gRPC starts its threads, so only the stopper below
    // takes them.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  }

  // Debian's Abseil records the order in which every mutex is taken, to
  // report deadlocks; its cost per lock grows with the number of mutexes,
  // and gRPC keeps many per connection. A node with thousands of robots
  // spent a tenth of its CPU there.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  // Every robot holds a file descriptor: take all the hard limit allows,
  // and hear from gRPC when it runs out.
  robotagent::robotcloud::WatchGrpcLog();
  std::string fd_error;
  const auto fd_limits = robotagent::robotcloud::RaiseFdLimit(&fd_error);
  // How many robots the node takes (admission.h), from the limit and what
  // is open before gRPC starts.
  rlimit current{};
  getrlimit(RLIMIT_NOFILE, &current);
  const rlim_t fd_limit = std::min<rlim_t>(fd_limits ? fd_limits->soft : current.rlim_cur, 1 << 30);
  const long fds_at_start = robotagent::robotcloud::OpenFdCount().value_or(0);
  const long fd_reserve = robotagent::robotcloud::FdReserve(fd_limit);
  const std::size_t max_robots =
      flags.max_robots > 0 ? static_cast<std::size_t>(flags.max_robots)
                           : robotagent::robotcloud::DefaultMaxRobots(fd_limit, fds_at_start);
  auto admission = std::make_shared<robotagent::robotcloud::Admission>(
      robotagent::robotcloud::AdmissionOptions{.max_robots = max_robots,
                                               .fd_reserve = fd_reserve / 2,
                                               .recount = std::chrono::milliseconds(100),
                                               .free_fds = nullptr,
                                               .log = LogLine});

  // The node's directory follows every tunnel from the first on; it is made
  // once the exposed port (part of the node's address) is bound.
  Node node;
  robotagent::cloud::PeerOptions options;
  options.listen_address = flags.listen;
  options.end_when_robot_closes = true;
  // Reading commands, the process announces each robot it takes.
  const bool announce = !flags.once;
  options.robot_ca_pem = *robot_ca;
  auto robot_check =
      std::make_shared<robotagent::robotcloud::RobotCheck>(!robot_ca->empty(), LogLine);
  options.on_tunnel = [directory = node.directory, admission, announce,
                       robot_check](const std::shared_ptr<robotagent::cloud::Tunnel>& tunnel) {
    robotagent::robotcloud::NoteBusy();
    if (!robot_check->Accept(*tunnel)) return;
    if (!admission->Admit(tunnel)) return;
    if (announce) std::cerr << "robot connected: " + Describe(*tunnel) + "\n" << std::flush;
    if (auto found = directory->Get()) found->Add(tunnel);
  };
  if (!ReadFiles(flags.cert_file, flags.key_file, &options.server_cert_pem,
                 &options.server_key_pem)) {
    return kExitFailed;
  }
  // The gateway's options are checked before the peer starts; it serves on
  // the peer's I/O thread (server_call.h), so it goes before the peer (and
  // is declared after it).
  std::unique_ptr<CloudPeer> peer;
  std::unique_ptr<robotagent::robotcloud::ExposeServer> expose;
  if (!flags.expose.empty()) {
    robotagent::robotcloud::ExposeOptions expose_options;
    expose_options.listen_address = flags.expose;
    expose_options.cert_pem = expose_cert;
    expose_options.key_pem = expose_key;
    expose_options.log = LogLine;
    if (flags.access_log) expose_options.access_log = LogLine;
    expose_options.fleet = node.fleet;
    expose_options.calls = {.max_calls = static_cast<std::size_t>(flags.max_calls),
                            .max_client_calls = static_cast<std::size_t>(flags.max_client_calls)};
    robotagent::robotcloud::CallerAuthOptions auth_options;
    for (auto [file, text] : {std::pair{&flags.node_ca_file, &auth_options.node_ca_pem},
                              std::pair{&flags.expose_client_ca_file, &auth_options.client_ca_pem},
                              std::pair{&flags.expose_tokens_file, &auth_options.tokens},
                              std::pair{&flags.expose_policy_file, &auth_options.policy}}) {
      if (file->empty()) continue;
      auto contents = robotagent::base::ReadFile(*file);
      if (!contents) {
        LogLine("cannot read " + *file);
        return kExitFailed;
      }
      *text = std::move(*contents);
    }
    if (!auth_options.node_ca_pem.empty() && expose_cert.empty()) {
      auth_options.node_ca_pem.clear();  // no TLS: no certificates to check
    }
    if (!auth_options.node_ca_pem.empty() || !auth_options.client_ca_pem.empty() ||
        !auth_options.tokens.empty()) {
      auto auth = robotagent::robotcloud::CallerAuth::Create(auth_options, &error);
      if (auth == nullptr) {
        LogLine("--expose: " + error);
        return kExitFailed;
      }
      expose_options.auth = std::move(auth);
    }
    expose_options.allow_unauthenticated = flags.expose_unauthenticated;
    expose = robotagent::robotcloud::ExposeServer::Create(expose_options, &error);
    if (expose == nullptr) {
      LogLine("--expose: " + error);
      return kExitFailed;
    }
  }
  peer = CloudPeer::Start(options, &error);
  if (peer == nullptr) {
    LogLine(error);
    return kExitFailed;
  }
  LogLine("listening on " + flags.listen + " (port " + std::to_string(peer->port()) + ")");
  LogLine(robotagent::robotcloud::DescribeRobotTrust(flags));
  LogLine(fd_limits ? robotagent::robotcloud::DescribeFdLimit(
                          *fd_limits, robotagent::robotcloud::OpenFdCount().value_or(0))
                    : fd_error);
  LogLine("taking at most " + std::to_string(max_robots) + " robots (" +
          (flags.max_robots > 0
               ? std::string("--max-robots")
               : "the descriptor limit " + std::to_string(fd_limit) + " less " +
                     std::to_string(fds_at_start) + " descriptors open at start and a reserve of " +
                     std::to_string(fd_reserve) + "; --max-robots sets it") +
          "); robots are refused while fewer than " + std::to_string(fd_reserve / 2) +
          " descriptors are free");
  auto fd_watch = robotagent::robotcloud::FdWatch::Start({.log = LogLine});
  std::unique_ptr<robotagent::robotcloud::metrics::Server> metrics;
  if (!flags.metrics.empty()) {
    metrics = robotagent::robotcloud::metrics::Serve(
        flags.metrics,
        {.robots_connected = [admission] { return static_cast<double>(admission->robots()); },
         .file_descriptors_left =
             [fd_limit] {
               return static_cast<double>(fd_limit) -
                      static_cast<double>(robotagent::robotcloud::OpenFdCount().value_or(0));
             }},
        &error);
    if (metrics == nullptr) {
      LogLine("--metrics: " + error);
      return kExitFailed;
    }
    LogLine("metrics on " + flags.metrics + " (port " + std::to_string(metrics->port()) +
            ", /metrics)");
  }
  // Gives memory back once the node is idle after a burst.
  auto memory_releaser = robotagent::robotcloud::MemoryReleaser::Start({});

  CommandSettings settings;
  settings.call_timeout = std::chrono::seconds(flags.timeout_seconds);
  // A command that needs a robot waits for one to connect, in both modes, so
  // commands piped in right after start-up find the robot.
  settings.robot_wait = std::chrono::seconds(flags.wait_seconds);
  if (!flags.expose.empty()) {
    if (!expose->Serve(*peer, &error)) {
      LogLine("--expose: " + error);
      return kExitFailed;
    }
    LogLine("exposing robots' services on " + flags.expose + " (port " +
            std::to_string(expose->port()) + ", " + (expose_cert.empty() ? "plaintext" : "TLS") +
            ")");
    std::string mode;
    if (!flags.expose_client_ca_file.empty()) {
      mode = "client certificates of " + flags.expose_client_ca_file;
    }
    if (!flags.expose_tokens_file.empty()) {
      mode += (mode.empty() ? "" : " or ") + std::string("bearer tokens of ") +
              flags.expose_tokens_file;
    }
    if (mode.empty()) {
      LogLine(
          std::string("gateway: callers are NOT authenticated: every caller may call every robot") +
          (flags.expose_unauthenticated ? " (--expose-unauthenticated)" : " (loopback only)"));
    } else {
      LogLine("gateway: callers authenticated by " + mode + "; " +
              (flags.expose_policy_file.empty()
                   ? std::string("every authenticated caller may call every robot")
                   : "authorised by " + flags.expose_policy_file));
    }
    if (!StartNode(flags, *peer, expose->port(), !expose_cert.empty(), &node)) {
      return kExitFailed;
    }
  }
  // As a service: READY=1 now that the node serves, then its status and
  // the watchdog's pings (service.h).
  std::unique_ptr<robotagent::robotcloud::ServiceMonitor> monitor;
  if (flags.service) {
    robotagent::robotcloud::ServiceOptions service;
    service.socket = robotagent::notify::NotifySocket::FromEnvironment();
    service.watchdog = robotagent::notify::WatchdogIntervalFromEnvironment();
    service.probe = [address = robotagent::robotcloud::ProbeAddress(flags.listen, peer->port()),
                     timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                         service.watchdog.value_or(std::chrono::seconds(8)) / 4)] {
      return robotagent::robotcloud::TlsPortAnswers(address, timeout);
    };
    const std::string ports =
        "robots' port " + std::to_string(peer->port()) +
        (expose != nullptr ? ", gateway port " + std::to_string(expose->port()) : "");
    service.status = [admission, max_robots, ports] {
      return "Serving " + std::to_string(admission->robots()) + " robots (limit " +
             std::to_string(max_robots) + ") on " + ports;
    };
    monitor = std::make_unique<robotagent::robotcloud::ServiceMonitor>(std::move(service));
  }
  if (serving) {
    std::thread([&peer, &expose, &node, &monitor, stop_signals] {
      int signal = 0;
      sigwait(&stop_signals, &signal);
      LogLine("stopping");
      if (monitor != nullptr) monitor->Stopping("Stopping: ending the robots' tunnels");
      if (expose != nullptr) expose->Shutdown();
      // Takes this node's robots out of the registry.
      if (auto registry = node.registry->Get()) registry->Stop();
      peer->Shutdown();
      std::cout << std::flush;
      std::_Exit(kExitOk);
    }).detach();
  }
  if (flags.service) {
    // No commands: only take each tunnel from the peer's queue of
    // arrivals (the arrival callback has announced it), until the stop.
    for (;;) peer->AcceptTunnel(std::chrono::hours(1));
  }
  if (flags.once) {
    int code =
        robotagent::robotcloud::RunCommand(*peer, flags.once_words, settings, std::cout, std::cerr);
    if (expose != nullptr) expose->Shutdown();
    peer->Shutdown();
    return code;
  }
  return Interactive(*peer, settings, expose != nullptr, [&] {
    if (expose != nullptr) expose->Shutdown();
    peer->Shutdown();
  });
}
