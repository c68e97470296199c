// robot-cloud: an operator's stand-in for the cloud. It listens for robots'
// reverse tunnels over TLS and runs commands through them: from standard
// input, one per line, or a single one given with --once. With --expose it
// also serves a gRPC port through which any gRPC client calls the robots.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <absl/synchronization/mutex.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "base/sync.h"
#include "robot-cloud/commands.h"
#include "robot-cloud/directory.h"
#include "robot-cloud/expose.h"
#include "robot-cloud/fd_limit.h"
#include "robot-cloud/fleet.h"
#include "robot-cloud/forwarding.h"
#include "robot-cloud/registry.h"

namespace {

using robotagent::cloud::CloudPeer;
using robotagent::robotcloud::CommandSettings;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Flags {
  std::string listen = "127.0.0.1:8443";
  std::string cert_file;
  std::string key_file;
  std::string generate_dir;
  std::string expose;  // HOST:PORT; empty: no exposed server
  std::string expose_cert_file;
  std::string expose_key_file;
  std::string node_address;  // HOST:PORT; empty: the --expose address
  std::string node_ca_file;
  std::string redis;  // HOST:PORT; empty: no registry
  int registry_ttl_seconds = 15;
  int timeout_seconds = 10;
  int wait_seconds = 30;
  bool once = false;
  std::vector<std::string> once_words;
};

const char kUsage[] =
    "usage: robot-cloud [--listen HOST:PORT] --cert FILE --key FILE [--timeout S]\n"
    "                   [--wait S] [--expose [HOST:]PORT [--expose-cert FILE --expose-key FILE]]\n"
    "                   [--redis HOST:PORT [--registry-ttl S] [--node-address HOST:PORT]\n"
    "                   [--node-ca FILE]] [--once COMMAND [ARGS...]]\n"
    "       robot-cloud --generate-certs DIR\n"
    "\n"
    "Listens for robots' reverse tunnels over TLS (default 127.0.0.1:8443) and runs\n"
    "commands through them, one per line from standard input, or the one given\n"
    "after --once.\n"
    "A command that needs a robot waits up to --wait seconds (default 30) for one.\n"
    "--timeout bounds each call through a tunnel (default 10 s).\n"
    "--generate-certs writes a throwaway CA (ca.pem) and a server certificate for\n"
    "localhost, 127.0.0.1 and ::1 (server.pem, server.key) into DIR and exits; robots\n"
    "must trust DIR/ca.pem.\n"
    "--expose serves a gRPC port (HOST defaults to 127.0.0.1) that forwards any call,\n"
    "unary or streaming, to the robot named by the request metadata \"robot\" (#N,\n"
    "hostname or robotname; optional with one robot connected). Plaintext on loopback\n"
    "only; with --expose-cert and --expose-key it serves TLS on any address. The tool\n"
    "then keeps serving after standard input ends, until SIGINT or SIGTERM.\n"
    "The same port answers robot_tunnel.RobotService (GetRobotsStatus,\n"
    "GetRobotsServices, ListRobots): the robots' directory.\n"
    "--redis makes the tool one node of several: it writes which robots it holds\n"
    "into that Redis (entries live --registry-ttl seconds, default 15, refreshed\n"
    "while the tunnels live) under its --node-address (default: the --expose\n"
    "address), forwards calls and directory queries for robots on other nodes to\n"
    "theirs, and answers the directory for the whole fleet. Other nodes are called\n"
    "in plaintext, or over TLS trusting --node-ca (default: the system's roots)\n"
    "when this node serves TLS.\n"
    "\n";

bool ParseSeconds(const std::string& text, int* seconds) {
  try {
    std::size_t used = 0;
    int value = std::stoi(text, &used);
    if (used != text.size() || value < 0) return false;
    *seconds = value;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Splits "HOST:PORT" (the port a number from 1 to 65535); false otherwise.
bool SplitHostPort(const std::string& address, std::string* host, int* port) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  int number = 0;
  if (!ParseSeconds(address.substr(colon + 1), &number) || number < 1 || number > 65535) {
    return false;
  }
  if (host != nullptr) *host = address.substr(0, colon);
  if (port != nullptr) *port = number;
  return true;
}

// Fills `flags`; false with a message on stderr for a bad command line.
bool ParseFlags(int argc, char** argv, Flags* flags) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) {
        std::cerr << "robot-cloud: " << arg << " needs a value\n";
        return false;
      }
      *out = args[++i];
      return true;
    };
    std::string text;
    if (arg == "--listen") {
      if (!value(&flags->listen)) return false;
    } else if (arg == "--cert") {
      if (!value(&flags->cert_file)) return false;
    } else if (arg == "--key") {
      if (!value(&flags->key_file)) return false;
    } else if (arg == "--expose") {
      if (!value(&flags->expose)) return false;
      if (flags->expose.find(':') == std::string::npos)
        flags->expose = "127.0.0.1:" + flags->expose;
    } else if (arg == "--expose-cert") {
      if (!value(&flags->expose_cert_file)) return false;
    } else if (arg == "--expose-key") {
      if (!value(&flags->expose_key_file)) return false;
    } else if (arg == "--node-address") {
      if (!value(&flags->node_address)) return false;
    } else if (arg == "--node-ca") {
      if (!value(&flags->node_ca_file)) return false;
    } else if (arg == "--redis") {
      if (!value(&flags->redis)) return false;
    } else if (arg == "--registry-ttl") {
      if (!value(&text)) return false;
      if (!ParseSeconds(text, &flags->registry_ttl_seconds) || flags->registry_ttl_seconds < 1) {
        std::cerr << "robot-cloud: --registry-ttl takes whole seconds from 1, not " << text << "\n";
        return false;
      }
    } else if (arg == "--generate-certs") {
      if (!value(&flags->generate_dir)) return false;
    } else if (arg == "--timeout" || arg == "--wait") {
      if (!value(&text)) return false;
      int* target = arg == "--timeout" ? &flags->timeout_seconds : &flags->wait_seconds;
      if (!ParseSeconds(text, target)) {
        std::cerr << "robot-cloud: " << arg << " takes whole seconds, not " << text << "\n";
        return false;
      }
    } else if (arg == "--once") {
      flags->once = true;
      flags->once_words.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      if (flags->once_words.empty()) {
        std::cerr << "robot-cloud: --once needs a command\n";
        return false;
      }
      break;
    } else {
      std::cerr << "robot-cloud: unknown argument " << arg << "\n";
      return false;
    }
  }
  if (flags->expose_cert_file.empty() != flags->expose_key_file.empty() ||
      (!flags->expose_cert_file.empty() && flags->expose.empty())) {
    std::cerr << "robot-cloud: --expose-cert and --expose-key go together, with --expose\n";
    return false;
  }
  if ((!flags->redis.empty() || !flags->node_address.empty() || !flags->node_ca_file.empty()) &&
      flags->expose.empty()) {
    std::cerr << "robot-cloud: --redis, --node-address and --node-ca need --expose\n";
    return false;
  }
  if (!flags->redis.empty() && !SplitHostPort(flags->redis, nullptr, nullptr)) {
    std::cerr << "robot-cloud: --redis takes HOST:PORT, not " << flags->redis << "\n";
    return false;
  }
  if (flags->once && !flags->expose.empty()) {
    std::cerr << "robot-cloud: --expose serves until stopped; it does not go with --once\n";
    return false;
  }
  if (flags->generate_dir.empty() && (flags->cert_file.empty() || flags->key_file.empty())) {
    std::cerr << "robot-cloud: --cert and --key are needed (or --generate-certs DIR)\n";
    return false;
  }
  return true;
}

bool ReadFile(const std::string& path, std::string* contents) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *contents = buffer.str();
  return static_cast<bool>(in) || in.eof();
}

int GenerateCerts(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::cerr << "robot-cloud: cannot create " << dir << ": " << ec.message() << "\n";
    return kExitFailed;
  }
  std::string error;
  auto pki = robotagent::cloud::MakeLocalhostPki(&error);
  if (!pki || !robotagent::cloud::WritePkiFiles(dir, *pki, &error)) {
    std::cerr << "robot-cloud: " << error << "\n";
    return kExitFailed;
  }
  std::cout << "wrote " << dir << "/ca.pem, ca.key, server.pem, server.key\n"
            << "run: robot-cloud --cert " << dir << "/server.pem --key " << dir << "/server.key\n"
            << "robots must trust " << dir << "/ca.pem\n";
  return kExitOk;
}

std::string Describe(const robotagent::cloud::Tunnel& tunnel) {
  std::string text = "#" + std::to_string(tunnel.id());
  for (const char* key : {"hostname", "robotname"}) {
    for (const auto& value : robotagent::cloud::MetadataValues(tunnel.opening_metadata(), key)) {
      text += std::string(" ") + key + "=" + value;
    }
  }
  return text + " from " + tunnel.peer();
}

// Where the directory goes once it is made; read by the peer's arrival
// callback on the peer's I/O threads.
class DirectorySlot {
 public:
  std::shared_ptr<robotagent::robotcloud::Directory> Get() {
    robotagent::base::MutexLock lock(mu_);
    return directory_;
  }
  void Set(std::shared_ptr<robotagent::robotcloud::Directory> directory) {
    robotagent::base::MutexLock lock(mu_);
    directory_ = std::move(directory);
  }

 private:
  robotagent::base::Mutex mu_;
  std::shared_ptr<robotagent::robotcloud::Directory> directory_ GUARDED_BY(mu_);
};

// What makes an exposing robot-cloud a cloud node: its directory, and with
// --redis the registry and the links to the other nodes. Made once; lives
// until the process ends.
struct Node {
  std::shared_ptr<robotagent::robotcloud::Directory> directory;
  std::atomic<robotagent::robotcloud::Registry*> registry_for_changes{nullptr};
  std::unique_ptr<robotagent::robotcloud::Registry> registry;
  std::unique_ptr<robotagent::robotcloud::NodeLinks> links;
  std::unique_ptr<robotagent::robotcloud::Fleet> fleet;
};

void LogLine(const std::string& line) { std::cerr << "robot-cloud: " + line + "\n" << std::flush; }

// Makes the node's directory (and registry and links with --redis), hands
// the fleet to the exposed server and takes the tunnels already open.
bool StartNode(const Flags& flags, CloudPeer& peer, robotagent::robotcloud::ExposeServer& expose,
               bool tls, DirectorySlot* slot, Node* node) {
  using namespace robotagent::robotcloud;
  std::string address = flags.node_address;
  if (address.empty()) {
    address = flags.expose.substr(0, flags.expose.rfind(':')) + ":" + std::to_string(expose.port());
  }
  DirectoryOptions directory_options;
  directory_options.node = address;
  directory_options.on_change = [node] {
    if (auto* registry = node->registry_for_changes.load()) registry->SyncSoon();
  };
  node->directory = Directory::Create(directory_options);
  if (!flags.redis.empty()) {
    RegistryOptions registry_options;
    SplitHostPort(flags.redis, &registry_options.redis_host, &registry_options.redis_port);
    registry_options.node = address;
    registry_options.ttl = std::chrono::seconds(flags.registry_ttl_seconds);
    registry_options.log = LogLine;
    node->registry = Registry::Start(registry_options,
                                     [directory = node->directory] { return directory->Claims(); });
    node->registry_for_changes = node->registry.get();
    NodeLinkOptions link_options;
    link_options.self = address;
    link_options.tls = tls;
    if (!flags.node_ca_file.empty() && !ReadFile(flags.node_ca_file, &link_options.root_pem)) {
      std::cerr << "robot-cloud: cannot read " << flags.node_ca_file << "\n";
      return false;
    }
    node->links = std::make_unique<NodeLinks>(link_options);
    std::cerr << "robot-cloud: node " << address << " of the fleet in Redis at " << flags.redis
              << std::endl;
  }
  node->fleet =
      std::make_unique<Fleet>(peer, node->directory, node->registry.get(), node->links.get());
  expose.SetFleet(node->fleet.get());
  slot->Set(node->directory);
  for (const auto& tunnel : peer.Tunnels()) node->directory->Add(tunnel);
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

int Interactive(CloudPeer& peer, const CommandSettings& settings, bool serving) {
  // Reports each robot as it connects, until the peer shuts down.
  std::atomic<bool> stopping{false};
  std::thread announcer([&] {
    while (!stopping) {
      auto tunnel = peer.AcceptTunnel(std::chrono::hours(1));
      if (tunnel != nullptr) std::cerr << "robot connected: " << Describe(*tunnel) << std::endl;
    }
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
  peer.Shutdown();  // wakes the announcer
  announcer.join();
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage << robotagent::robotcloud::CommandHelp();
    return kExitOk;
  }
  if (!ParseFlags(argc, argv, &flags)) {
    std::cerr << kUsage;
    return kExitUsage;
  }
  if (!flags.generate_dir.empty()) return GenerateCerts(flags.generate_dir);

  std::string expose_cert, expose_key;
  if (!flags.expose_cert_file.empty() && (!ReadFile(flags.expose_cert_file, &expose_cert) ||
                                          !ReadFile(flags.expose_key_file, &expose_key))) {
    std::cerr << "robot-cloud: cannot read " << flags.expose_cert_file << " or "
              << flags.expose_key_file << "\n";
    return kExitFailed;
  }
  const sigset_t stop_signals = StopSignals();
  if (!flags.expose.empty()) {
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

  // The node's directory follows every tunnel from the first on; it is made
  // once the exposed port (part of the node's address) is bound.
  auto directory_slot = std::make_shared<DirectorySlot>();
  robotagent::cloud::PeerOptions options;
  options.listen_address = flags.listen;
  options.end_when_robot_closes = true;
  options.on_tunnel = [directory_slot](const std::shared_ptr<robotagent::cloud::Tunnel>& tunnel) {
    if (auto directory = directory_slot->Get()) directory->Add(tunnel);
  };
  if (!ReadFile(flags.cert_file, &options.server_cert_pem) ||
      !ReadFile(flags.key_file, &options.server_key_pem)) {
    std::cerr << "robot-cloud: cannot read " << flags.cert_file << " or " << flags.key_file << "\n";
    return kExitFailed;
  }
  std::string error;
  auto peer = CloudPeer::Start(options, &error);
  if (peer == nullptr) {
    std::cerr << "robot-cloud: " << error << "\n";
    return kExitFailed;
  }
  std::cerr << "robot-cloud: listening on " << flags.listen << " (port " << peer->port() << ")"
            << std::endl;
  std::cerr << "robot-cloud: "
            << (fd_limits ? robotagent::robotcloud::DescribeFdLimit(
                                *fd_limits, robotagent::robotcloud::OpenFdCount().value_or(0))
                          : fd_error)
            << std::endl;
  auto fd_watch = robotagent::robotcloud::FdWatch::Start(
      {.log = [](const std::string& line) { std::cerr << "robot-cloud: " + line + "\n"; }});

  CommandSettings settings;
  settings.call_timeout = std::chrono::seconds(flags.timeout_seconds);
  // A command that needs a robot waits for one to connect, in both modes, so
  // commands piped in right after start-up find the robot.
  settings.robot_wait = std::chrono::seconds(flags.wait_seconds);
  std::unique_ptr<robotagent::robotcloud::ExposeServer> expose;
  Node node;
  if (!flags.expose.empty()) {
    robotagent::robotcloud::ExposeOptions expose_options;
    expose_options.listen_address = flags.expose;
    expose_options.cert_pem = expose_cert;
    expose_options.key_pem = expose_key;
    expose_options.log = [](const std::string& line) {
      std::cerr << "robot-cloud: " + line + "\n" << std::flush;
    };
    expose = robotagent::robotcloud::ExposeServer::Start(*peer, expose_options, &error);
    if (expose == nullptr) {
      std::cerr << "robot-cloud: --expose: " << error << "\n";
      return kExitFailed;
    }
    std::cerr << "robot-cloud: exposing robots' services on " << flags.expose << " (port "
              << expose->port() << ", " << (expose_cert.empty() ? "plaintext" : "TLS") << ")"
              << std::endl;
    if (!StartNode(flags, *peer, *expose, !expose_cert.empty(), directory_slot.get(), &node)) {
      return kExitFailed;
    }
    std::thread([&peer, &expose, &node, stop_signals] {
      int signal = 0;
      sigwait(&stop_signals, &signal);
      std::cerr << "robot-cloud: stopping" << std::endl;
      expose->Shutdown();
      // Takes this node's robots out of the registry.
      if (node.registry != nullptr) node.registry->Stop();
      peer->Shutdown();
      std::cout << std::flush;
      std::_Exit(kExitOk);
    }).detach();
  }
  if (flags.once) {
    int code =
        robotagent::robotcloud::RunCommand(*peer, flags.once_words, settings, std::cout, std::cerr);
    peer->Shutdown();
    return code;
  }
  const int code = Interactive(*peer, settings, expose != nullptr);
  if (expose != nullptr) expose->Shutdown();
  return code;
}
