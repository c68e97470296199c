// tunnel_bench: the ping job measured two ways in one run on one machine,
// both over TLS on loopback: straight to a gRPC server (the physical limit),
// and through the reverse tunnel of the real robot-agent binary. See
// README.md.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/channel.h>

#include "bench/agent_process.h"
#include "bench/child_process.h"
#include "bench/direct_server.h"
#include "bench/ping_client.h"
#include "bench/report.h"
#include "bench/workload.h"
#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/test_certs.h"

namespace robotagent::bench {
namespace {

// The CMake build type this program was built in; the figures mean
// something in an optimised build only.
constexpr char kBuildType[] = TUNNEL_BENCH_BUILD_TYPE;

constexpr char kUsage[] = R"(usage:
  tunnel_bench [all] [--agent PATH] [WORKLOAD OPTIONS]
      runs every figure against a direct gRPC server and through the real
      robot-agent, both child processes, one after the other in each phase;
      prints them side by side, then one "figure<TAB>NAME<TAB>VALUE" line
      per headline figure. Needs
      root: the agent runs under `unshare -m` with the benchmark's throwaway
      CA bind-mounted over /etc/ssl/certs/ca-certificates.crt. --agent names
      the robot-agent to run (default: robot-agent of this build tree).
  tunnel_bench direct-server --listen ADDR --cert FILE --key FILE
      the direct gRPC server only; prints "port N" once listening
  tunnel_bench load --mode direct --target ADDR --ca FILE [--server-pid PID] [WORKLOAD OPTIONS]
  tunnel_bench load --mode tunnel --listen ADDR --cert FILE --key FILE
                    [--server-pid PID] [--wait-seconds S] [WORKLOAD OPTIONS]
      the load client only (in tunnel mode it is the cloud's end, prints
      "port N" once listening and waits for a robot-agent whose [tunnel] Host
      is localhost:N); --server-pid names the serving process whose CPU,
      memory and threads are read
WORKLOAD OPTIONS:
  --duration S        measured seconds per calls/s figure (default 3)
  --latency-calls N   calls timed one at a time (default 5000)
  --bulk-seconds S    minimum seconds per MB/s figure (default 2)
  --in-flight LIST    calls in flight of each calls/s figure (default 1,16,64;
                      the "under load" figures are read at 64)
  --bulk-bytes LIST   payload sizes of the MB/s figures (default 1048576,16777216;
                      "none" for none)
  --request-chunk B   tunnel only: cut requests into frames of B bytes
                      (default 0: one frame per request)
The exit status is 0 when every call succeeded and every echo matched, 1
when a run failed, 2 on a usage error.
)";

using Flags = std::map<std::string, std::string>;

const std::set<std::string> kWorkloadFlags = {"duration",  "latency-calls", "bulk-seconds",
                                              "in-flight", "bulk-bytes",    "request-chunk"};

// "--name value" pairs after the role, each name one of `known`; nullopt
// and an error line on anything else.
std::optional<Flags> ParseFlags(int argc, char** argv, int first,
                                const std::set<std::string>& known) {
  Flags flags;
  for (int i = first; i < argc; i += 2) {
    std::string name = argv[i];
    if (name.rfind("--", 0) != 0 || known.count(name.substr(2)) == 0) {
      std::cerr << "tunnel_bench: unknown option " << name << "\n";
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      std::cerr << "tunnel_bench: " << name << " needs a value\n";
      return std::nullopt;
    }
    flags[name.substr(2)] = argv[i + 1];
  }
  return flags;
}

// The flag's value; an error line and nullopt when it is missing.
std::optional<std::string> Required(const Flags& flags, const std::string& name) {
  auto it = flags.find(name);
  if (it == flags.end()) {
    std::cerr << "tunnel_bench: --" << name << " is required\n";
    return std::nullopt;
  }
  return it->second;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "tunnel_bench: cannot read " << path << "\n";
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> RequiredFile(const Flags& flags, const std::string& name) {
  auto path = Required(flags, name);
  return path ? ReadFile(*path) : std::nullopt;
}

// A whole number of at least `min`, or nullopt.
std::optional<long> Whole(const std::string& text, long min) {
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < min) return std::nullopt;
  return value;
}

// A positive number of seconds, or nullopt.
std::optional<std::chrono::milliseconds> Seconds(const std::string& text) {
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(seconds > 0) || seconds > 3600) return std::nullopt;
  return std::chrono::milliseconds(std::lround(seconds * 1000));
}

// "a,b,c" as whole numbers of at least `min`; "none" as none.
std::optional<std::vector<long>> WholeList(const std::string& text, long min) {
  std::vector<long> values;
  if (text == "none") return values;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    auto value = Whole(item, min);
    if (!value) return std::nullopt;
    values.push_back(*value);
  }
  return values;
}

// The workload flags; nullopt and an error line when one is malformed.
std::optional<WorkloadOptions> ParseWorkload(const Flags& flags, std::size_t* request_chunk) {
  WorkloadOptions options;
  *request_chunk = 0;
  auto bad = [](const char* name) {
    std::cerr << "tunnel_bench: --" << name << " has a value out of range\n";
    return std::nullopt;
  };
  auto value = [&](const char* name) -> const std::string* {
    auto it = flags.find(name);
    return it == flags.end() ? nullptr : &it->second;
  };
  if (auto* text = value("duration")) {
    auto d = Seconds(*text);
    if (!d) return bad("duration");
    options.rate_duration = *d;
  }
  if (auto* text = value("bulk-seconds")) {
    auto d = Seconds(*text);
    if (!d) return bad("bulk-seconds");
    options.bulk_duration = *d;
  }
  if (auto* text = value("latency-calls")) {
    auto n = Whole(*text, 0);
    if (!n || *n > 10'000'000) return bad("latency-calls");
    options.latency_calls = static_cast<int>(*n);
  }
  if (auto* text = value("in-flight")) {
    auto list = WholeList(*text, 1);
    if (!list) return bad("in-flight");
    options.in_flight.clear();
    for (long n : *list) {
      if (n > 4096) return bad("in-flight");
      options.in_flight.push_back(static_cast<int>(n));
    }
  }
  if (auto* text = value("bulk-bytes")) {
    auto list = WholeList(*text, 1);
    if (!list) return bad("bulk-bytes");
    options.bulk_payloads.clear();
    for (long n : *list) {
      if (n > (1L << 30)) return bad("bulk-bytes");
      options.bulk_payloads.push_back(static_cast<std::size_t>(n));
    }
  }
  if (auto* text = value("request-chunk")) {
    auto n = Whole(*text, 0);
    if (!n) return bad("request-chunk");
    *request_chunk = static_cast<std::size_t>(*n);
  }
  return options;
}

void PrintProgress(const std::string& mode, const std::string& phase) {
  std::cerr << "[" << mode << "] " << phase << "\n";
}

int RunDirectServer(const Flags& flags) {
  auto listen = Required(flags, "listen");
  auto cert = RequiredFile(flags, "cert");
  auto key = RequiredFile(flags, "key");
  if (!listen || !cert || !key) return 2;
  std::string error;
  auto server = DirectServer::Start(*listen, *cert, *key, &error);
  if (server == nullptr) {
    std::cerr << "tunnel_bench: " << error << "\n";
    return 1;
  }
  std::cout << "port " << server->port() << std::endl;
  server->Wait();
  return 0;
}

// Reads the "port N" line a child prints once it listens.
std::optional<int> ReadPort(ChildProcess& child) {
  auto line = child.ReadLine(std::chrono::seconds(20));
  if (!line || line->rfind("port ", 0) != 0) return std::nullopt;
  auto port = Whole(line->substr(5), 1);
  if (!port || *port > 65535) return std::nullopt;
  return static_cast<int>(*port);
}

// A client of the direct server at `target`, once its TLS connection is
// up; nullptr and an error line when it does not come up.
std::unique_ptr<PingClient> ConnectDirect(const std::string& target, const std::string& ca_pem) {
  auto channel = DialTls(target, ca_pem);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20))) {
    std::cerr << "tunnel_bench: cannot connect to " << target << "\n";
    return nullptr;
  }
  return NewDirectPingClient(channel);
}

// Every figure of every subject; nullopt after an error line.
std::optional<std::vector<ModeFigures>> Measure(const std::vector<Subject>& subjects,
                                                const WorkloadOptions& options) {
  // The serving processes settle after the handshake before their idle
  // memory is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string error;
  auto figures = RunWorkloads(subjects, options, &PrintProgress, &error);
  if (!figures) std::cerr << "tunnel_bench: " << error << "\n";
  return figures;
}

int RunLoad(const Flags& flags) {
  auto mode = Required(flags, "mode");
  if (!mode) return 2;
  std::size_t request_chunk = 0;
  auto options = ParseWorkload(flags, &request_chunk);
  if (!options) return 2;
  pid_t server_pid = 0;
  if (auto it = flags.find("server-pid"); it != flags.end()) {
    auto pid = Whole(it->second, 1);
    if (!pid) {
      std::cerr << "tunnel_bench: --server-pid is not a process id\n";
      return 2;
    }
    server_pid = static_cast<pid_t>(*pid);
  }

  std::unique_ptr<cloud::CloudPeer> peer;  // the cloud's end, in tunnel mode
  std::unique_ptr<PingClient> client;
  if (*mode == "direct") {
    auto target = Required(flags, "target");
    auto ca = RequiredFile(flags, "ca");
    if (!target || !ca) return 2;
    client = ConnectDirect(*target, *ca);
  } else if (*mode == "tunnel") {
    auto listen = Required(flags, "listen");
    auto cert = RequiredFile(flags, "cert");
    auto key = RequiredFile(flags, "key");
    if (!listen || !cert || !key) return 2;
    std::chrono::milliseconds wait = std::chrono::seconds(60);
    if (auto it = flags.find("wait-seconds"); it != flags.end()) {
      auto seconds = Seconds(it->second);
      if (!seconds) {
        std::cerr << "tunnel_bench: --wait-seconds has a value out of range\n";
        return 2;
      }
      wait = *seconds;
    }
    std::string error;
    peer = cloud::CloudPeer::Start(
        {.listen_address = *listen, .server_cert_pem = *cert, .server_key_pem = *key}, &error);
    if (peer == nullptr) {
      std::cerr << "tunnel_bench: " << error << "\n";
      return 1;
    }
    std::cout << "port " << peer->port() << std::endl;
    auto tunnel = peer->AcceptTunnel(wait);
    if (tunnel == nullptr) {
      std::cerr << "tunnel_bench: no robot opened a tunnel\n";
      return 1;
    }
    client = NewTunnelPingClient(std::move(tunnel), request_chunk);
  } else {
    std::cerr << "tunnel_bench: --mode is direct or tunnel\n";
    return 2;
  }
  if (client == nullptr) return 1;
  auto figures = Measure({{*mode, client.get(), server_pid}}, *options);
  if (!figures) return 1;
  PrintFigures(*mode, figures->front(), std::cout);
  return 0;
}

// A private directory for the files the children read and write; removed
// with everything in it when this goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tunnel_bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The first tunnel the agent opens to `peer`; nullptr and a readable
// `error` when none comes within `timeout` or the agent ends first.
std::shared_ptr<cloud::Tunnel> AwaitAgentTunnel(cloud::CloudPeer& peer, ChildProcess& agent,
                                                std::chrono::milliseconds timeout,
                                                std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto tunnel = peer.AcceptTunnel(std::chrono::milliseconds(250))) return tunnel;
    if (std::string how; !agent.Running(&how)) {
      *error = "robot-agent ended (" + how + ") before it opened a tunnel";
      return nullptr;
    }
  }
  *error = "robot-agent opened no tunnel within " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s";
  return nullptr;
}

// Both serving processes run at once, each phase measured against one and
// then the other: the direct server (this program in its direct-server
// role) and the real robot-agent, with the cloud's end in this process.
int RunAll(const Flags& flags) {
  std::size_t request_chunk = 0;
  auto options = ParseWorkload(flags, &request_chunk);
  if (!options) return 2;
  std::string error;
  auto it = flags.find("agent");
  auto agent_path = FindAgent(it == flags.end() ? "" : it->second, &error);
  if (!agent_path) {
    std::cerr << "tunnel_bench: " << error << "\n";
    return 1;
  }
  if (std::string why = CheckCanIsolateAgent(); !why.empty()) {
    std::cerr << "tunnel_bench: " << why << "\n";
    return 1;
  }
  if (std::string(kBuildType) != "Release") {
    std::cerr << "tunnel_bench: warning: this is a " << kBuildType
              << " build; measure in a Release build tree\n";
  }

  auto pki = cloud::MakeLocalhostPki(&error);
  TempDir dir;
  if (!pki || dir.path().empty() || !cloud::WritePkiFiles(dir.path(), *pki, &error)) {
    std::cerr << "tunnel_bench: certificates: " << error << "\n";
    return 1;
  }

  auto server =
      ChildProcess::StartSelf({"direct-server", "--listen", "127.0.0.1:0", "--cert",
                               dir.path() + "/server.pem", "--key", dir.path() + "/server.key"},
                              &error);
  std::optional<int> port = server ? ReadPort(*server) : std::nullopt;
  if (!port) {
    std::cerr << "tunnel_bench: the direct server did not start. " << error << "\n";
    return 1;
  }
  PrintProgress("direct", "the direct server runs as process " + std::to_string(server->pid()));
  auto direct = ConnectDirect("localhost:" + std::to_string(*port), pki->ca.cert_pem);
  if (direct == nullptr) return 1;

  // Declared before the agent, so the agent is stopped first on every way
  // out and does not redial a peer that is going away.
  auto peer = cloud::CloudPeer::Start(
      {.server_cert_pem = pki->server.cert_pem, .server_key_pem = pki->server.key_pem}, &error);
  if (peer == nullptr) {
    std::cerr << "tunnel_bench: cloud peer: " << error << "\n";
    return 1;
  }
  auto agent = StartAgent({.agent = *agent_path,
                           .dir = dir.path(),
                           .ca_file = dir.path() + "/ca.pem",
                           .cloud_port = peer->port()},
                          &error);
  if (agent == nullptr) {
    std::cerr << "tunnel_bench: robot-agent did not start: " << error << "\n";
    return 1;
  }
  PrintProgress("tunnel", "robot-agent " + *agent_path + " runs as process " +
                              std::to_string(agent->pid()) + ", log in " + dir.path() +
                              "/agent.log");
  auto agent_failed = [&](const std::string& why) {
    std::cerr << "tunnel_bench: " << why << "\nrobot-agent's log:\n"
              << AgentLogTail(dir.path()) << "\n";
    return 1;
  };
  auto tunnel = AwaitAgentTunnel(*peer, *agent, std::chrono::seconds(20), &error);
  if (tunnel == nullptr) return agent_failed(error);
  if (!ProcessRuns(agent->pid(), *agent_path)) {
    // The figures would be another program's.
    return agent_failed("process " + std::to_string(agent->pid()) + " is not " + *agent_path);
  }
  auto tunnelled = NewTunnelPingClient(std::move(tunnel), request_chunk);

  auto figures =
      Measure({{"direct", direct.get(), server->pid()}, {"tunnel", tunnelled.get(), agent->pid()}},
              *options);
  if (std::string how; !agent->Running(&how)) {
    return agent_failed("robot-agent ended during the run (" + how + ")");
  }
  if (!figures) return agent_failed("the run failed");
  agent->Stop();

  std::cout << "\ntunnel_bench (" << kBuildType << " build), agent " << *agent_path << "\n\n";
  PrintFigures("direct (gRPC server process)", (*figures)[0], std::cout);
  std::cout << "\n";
  PrintFigures("tunnel (robot-agent process, cloud's end in this process)", (*figures)[1],
               std::cout);
  std::cout << "\n";
  PrintComparison((*figures)[0], (*figures)[1], std::cout);
  std::cout << "\n";
  PrintFigureLines((*figures)[0], (*figures)[1], std::cout);
  return 0;
}

int Main(int argc, char** argv) {
  // The role is the first argument; without one (or with only options) it
  // is "all".
  const bool role_given = argc > 1 && std::string(argv[1]).rfind("--", 0) != 0;
  const std::string role = role_given ? argv[1] : "all";
  const int first_flag = role_given ? 2 : 1;
  auto with_workload = [](std::set<std::string> names) {
    names.insert(kWorkloadFlags.begin(), kWorkloadFlags.end());
    return names;
  };
  const std::map<std::string, std::pair<std::set<std::string>, int (*)(const Flags&)>> roles = {
      {"all", {with_workload({"agent"}), &RunAll}},
      {"direct-server", {{"listen", "cert", "key"}, &RunDirectServer}},
      {"load",
       {with_workload(
            {"mode", "target", "ca", "listen", "cert", "key", "server-pid", "wait-seconds"}),
        &RunLoad}},
  };
  auto it = roles.find(role);
  if (it == roles.end()) {
    std::cerr << kUsage;
    return 2;
  }
  auto flags = ParseFlags(argc, argv, first_flag, it->second.first);
  if (!flags) {
    std::cerr << kUsage;
    return 2;
  }
  return it->second.second(*flags);
}

}  // namespace
}  // namespace robotagent::bench

int main(int argc, char** argv) { return robotagent::bench::Main(argc, argv); }
