// tunnel_bench: the ping job measured two ways in one run on one machine,
// both over TLS on loopback: straight to a gRPC server (the physical limit),
// and through the reverse tunnel of the real robot-agent binary. See
// README.md.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "bench/children.h"
#include "bench/direct_server.h"
#include "bench/figures_text.h"
#include "bench/ping_client.h"
#include "bench/ping_loop.h"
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
      each load client (the direct client, the cloud's end) runs in a
      process of its own, so neither shares gRPC's polling threads with the
      other; prints them side by side, then one "figure<TAB>NAME<TAB>VALUE"
      line per headline figure. Needs
      root: the agent runs under `unshare -m` with the benchmark's throwaway
      CA bind-mounted over /etc/ssl/certs/ca-certificates.crt. --agent names
      the robot-agent to run (default: robot-agent of this build tree).
  tunnel_bench open-calls [--agent PATH] [--counts LIST] [--kind unary|stream]
      what calls left open cost the real robot-agent: for each count N (default
      100,1000,10000), opens N calls through one tunnel (unary Pings that never
      send their request, or reflection streams that stay open), reads the
      agent's threads and private memory, cancels them all and reads its
      private memory again 3 s later. Calls past the agent's limits are
      refused with RESOURCE_EXHAUSTED and counted. Needs root, like "all".
  tunnel_bench mixed [--agent PATH] [--calls N] [--max-bytes B] [--in-flight K]
      a mixed load through the real robot-agent: N Pings (default 3000) with
      distinct payloads of 0 to B bytes (default 2 MiB), K in flight (default
      64), every echo checked; prints the agent's peak and idle memory.
  tunnel_bench cloud-cost [--agent PATH] [--in-flight K] [--rate R] [--seconds S]
      what the cloud's end costs per call against the real robot-agent: K
      Pings of 16 bytes in flight (default 64) through one tunnel for S
      seconds (default 5) after one of warm-up, each started by the close of
      the one before it on the cloud peer's I/O thread, so that no thread
      waits per call; with R above 0, at most R calls start per second
      (default 0: no limit, where both ends run flat out and share the
      machine). Prints the CPU and context switches per call of this
      process (the cloud's end) and of the agent, then
      "figure<TAB>cloud_cpu_per_call<TAB>RATIO" (cloud's end / agent).
  tunnel_bench paced --mode direct --target ADDR --ca FILE --server-pid PID [WORKLOAD OPTIONS]
  tunnel_bench paced --mode agent [--agent PATH] [WORKLOAD OPTIONS]
      one load client of "all" (run by it): each phase starts on SIGUSR1
      after a "phase NAME" line; the figures follow on one "figures" line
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
  --cloud-calls blocking|driven
                      tunnel only: how the cloud's end makes the latency
                      and calls/s phases' calls: "blocking" (default), a
                      caller thread per call in flight waits in UnaryCall,
                      like the direct client's blocking stub; "driven", each
                      call's close starts the next on the cloud peer's I/O
                      thread, as robot-cloud forwards calls
The exit status is 0 when every call succeeded and every echo matched, 1
when a run failed, 2 on a usage error.
)";

using Flags = std::map<std::string, std::string>;

const std::set<std::string> kWorkloadFlags = {"duration",   "latency-calls", "bulk-seconds",
                                              "in-flight",  "bulk-bytes",    "request-chunk",
                                              "cloud-calls"};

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
std::optional<WorkloadOptions> ParseWorkload(const Flags& flags, TunnelLoad* tunnel_load) {
  WorkloadOptions options;
  *tunnel_load = {};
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
    tunnel_load->request_chunk = static_cast<std::size_t>(*n);
  }
  if (auto* text = value("cloud-calls")) {
    if (*text != "blocking" && *text != "driven") return bad("cloud-calls");
    tunnel_load->driven = *text == "driven";
  }
  return options;
}

// The load clients and the direct server keep what large messages freed for
// the next call, as robot-agent does (main.cpp): glibc otherwise maps every
// block over 128 KiB afresh and unmaps it when freed, and on this kind of
// machine filling fresh pages costs more than the copy itself (see "After:
// memory kept within a burst" in README.md). Every process of the run gets
// the same settings, so the large echoes compare the code, not the
// allocator's defaults.
void KeepFreedMemory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void PrintProgress(const std::string& mode, const std::string& phase) {
  std::cerr << "[" << mode << "] " << phase << "\n";
}

int RunDirectServer(const Flags& flags) {
  KeepFreedMemory();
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
  KeepFreedMemory();
  auto mode = Required(flags, "mode");
  if (!mode) return 2;
  TunnelLoad tunnel_load;
  auto options = ParseWorkload(flags, &tunnel_load);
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
    client = NewTunnelPingClient(std::move(tunnel), tunnel_load);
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
// The workload flags given, to pass on to a child that runs the workload.
std::vector<std::string> WorkloadArgs(const Flags& flags) {
  std::vector<std::string> args;
  for (const auto& name : kWorkloadFlags) {
    if (auto it = flags.find(name); it != flags.end()) {
      args.push_back("--" + name);
      args.push_back(it->second);
    }
  }
  return args;
}

// The next step line of a paced load client ("phase ..." or "figures
// ..."), echoing whatever else it prints; nullopt when it ended or stayed
// silent for `timeout`.
std::optional<std::string> NextStep(ChildProcess& child, std::chrono::seconds timeout) {
  for (;;) {
    auto line = child.ReadLine(timeout);
    if (!line) return std::nullopt;
    if (line->rfind("phase ", 0) == 0 || line->rfind("figures ", 0) == 0) return line;
    std::cout << *line << "\n";
  }
}

int RunAll(const Flags& flags) {
  TunnelLoad tunnel_load;
  auto options = ParseWorkload(flags, &tunnel_load);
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

  auto server = StartSelf({"direct-server", "--listen", "127.0.0.1:0", "--cert",
                           dir.path() + "/server.pem", "--key", dir.path() + "/server.key"},
                          &error);
  std::optional<int> port = server ? ReadPort(*server) : std::nullopt;
  if (!port) {
    std::cerr << "tunnel_bench: the direct server did not start. " << error << "\n";
    return 1;
  }
  PrintProgress("direct", "the direct server runs as process " + std::to_string(server->pid()));

  // The two load clients, each in a process of its own: gRPC polls every
  // channel and server of a process from whichever of its threads waits, so
  // a cloud's end in the direct client's process made the direct calls
  // slower (three thread switches per call instead of one). Each runs one
  // phase when told (SIGUSR1), so the phases still alternate.
  std::vector<std::string> workload = WorkloadArgs(flags);
  std::vector<std::string> direct_args = {"paced", "--mode", "direct"};
  direct_args.insert(direct_args.end(), {"--target", "localhost:" + std::to_string(*port)});
  direct_args.insert(direct_args.end(), {"--ca", dir.path() + "/ca.pem"});
  direct_args.insert(direct_args.end(), {"--server-pid", std::to_string(server->pid())});
  std::vector<std::string> tunnel_args = {"paced", "--mode", "agent", "--agent", *agent_path};
  direct_args.insert(direct_args.end(), workload.begin(), workload.end());
  tunnel_args.insert(tunnel_args.end(), workload.begin(), workload.end());
  struct Load {
    std::string name;
    std::unique_ptr<ChildProcess> child;
    std::optional<std::string> step;
  };
  Load loads[2] = {{"direct", StartSelf(direct_args, &error), std::nullopt},
                   {"tunnel", nullptr, std::nullopt}};
  if (loads[0].child == nullptr) {
    std::cerr << "tunnel_bench: the direct load client did not start: " << error << "\n";
    return 1;
  }
  loads[1].child = StartSelf(tunnel_args, &error);
  if (loads[1].child == nullptr) {
    std::cerr << "tunnel_bench: the tunnel load client did not start: " << error << "\n";
    return 1;
  }
  // Setting up takes up to a minute (the agent's first connection); a
  // phase at most a few, even on a slow machine.
  for (auto& load : loads) load.step = NextStep(*load.child, std::chrono::seconds(120));
  std::optional<ModeFigures> figures[2];
  for (;;) {
    bool finished = true;
    for (int i = 0; i < 2; ++i) {
      Load& load = loads[i];
      if (!load.step) {
        std::cerr << "tunnel_bench: the " << load.name << " load client failed\n";
        return 1;
      }
      if (load.step->rfind("figures ", 0) == 0) {
        figures[i] = DecodeFigures(load.step->substr(8));
        if (!figures[i]) {
          std::cerr << "tunnel_bench: unreadable figures from the " << load.name << " client\n";
          return 1;
        }
        continue;
      }
      finished = false;
      PrintProgress(load.name, load.step->substr(6));
      kill(load.child->pid(), SIGUSR1);
      load.step = NextStep(*load.child, std::chrono::seconds(900));
    }
    if (finished) break;
  }

  std::cout << "\ntunnel_bench (" << kBuildType << " build), agent " << *agent_path << "\n\n";
  PrintFigures("direct (gRPC server process)", *figures[0], std::cout);
  std::cout << "\n";
  PrintFigures("tunnel (robot-agent process, cloud's end in a load process of its own)",
               *figures[1], std::cout);
  std::cout << "\n";
  PrintComparison(*figures[0], *figures[1], std::cout);
  std::cout << "\n";
  PrintFigureLines(*figures[0], *figures[1], std::cout);
  return 0;
}

// The real robot-agent with a tunnel open to a cloud's end in this
// process, for the roles that measure the agent alone.
struct AgentWithCloud {
  std::string agent_path;
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<cloud::CloudPeer> peer;  // declared before the agent: stopped after it
  std::unique_ptr<ChildProcess> agent;
  std::shared_ptr<cloud::Tunnel> tunnel;
};

// Starts both and waits for the tunnel; nullopt after an error line.
std::optional<AgentWithCloud> StartAgentWithCloud(const Flags& flags) {
  AgentWithCloud run;
  std::string error;
  auto agent_path = FindAgent(flags.count("agent") ? flags.at("agent") : "", &error);
  if (!agent_path) {
    std::cerr << "tunnel_bench: " << error << "\n";
    return std::nullopt;
  }
  run.agent_path = *agent_path;
  if (std::string why = CheckCanIsolateAgent(); !why.empty()) {
    std::cerr << "tunnel_bench: " << why << "\n";
    return std::nullopt;
  }
  auto pki = cloud::MakeLocalhostPki(&error);
  run.dir = std::make_unique<TempDir>();
  const std::string& dir = run.dir->path();
  if (!pki || dir.empty() || !cloud::WritePkiFiles(dir, *pki, &error)) {
    std::cerr << "tunnel_bench: certificates: " << error << "\n";
    return std::nullopt;
  }
  run.peer = cloud::CloudPeer::Start(
      {.server_cert_pem = pki->server.cert_pem, .server_key_pem = pki->server.key_pem}, &error);
  if (run.peer == nullptr) {
    std::cerr << "tunnel_bench: cloud peer: " << error << "\n";
    return std::nullopt;
  }
  run.agent = StartAgent({.agent = *agent_path,
                          .dir = dir,
                          .ca_file = dir + "/ca.pem",
                          .cloud_port = run.peer->port()},
                         &error);
  if (run.agent == nullptr) {
    std::cerr << "tunnel_bench: robot-agent did not start: " << error << "\n";
    return std::nullopt;
  }
  run.tunnel = AwaitAgentTunnel(*run.peer, *run.agent, std::chrono::seconds(20), &error);
  if (run.tunnel == nullptr) {
    std::cerr << "tunnel_bench: " << error << "\n" << AgentLogTail(dir) << "\n";
    return std::nullopt;
  }
  return run;
}

// One load client of "all": the workload for one subject, each phase when
// "all" says so (SIGUSR1), then the figures on one line of standard output.
int RunPaced(const Flags& flags) {
  KeepFreedMemory();
  // Blocked before any thread starts, so that every thread inherits the
  // mask and the signal waits for sigwait.
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &go, nullptr);
  auto mode = Required(flags, "mode");
  if (!mode) return 2;
  TunnelLoad tunnel_load;
  auto options = ParseWorkload(flags, &tunnel_load);
  if (!options) return 2;
  std::unique_ptr<PingClient> client;
  pid_t server_pid = 0;
  std::optional<AgentWithCloud> run;
  if (*mode == "direct") {
    auto target = Required(flags, "target");
    auto ca = RequiredFile(flags, "ca");
    auto pid = Required(flags, "server-pid");
    if (!target || !ca || !pid) return 2;
    auto number = Whole(*pid, 1);
    if (!number) {
      std::cerr << "tunnel_bench: --server-pid is not a process id\n";
      return 2;
    }
    server_pid = static_cast<pid_t>(*number);
    client = ConnectDirect(*target, *ca);
  } else if (*mode == "agent") {
    run = StartAgentWithCloud(flags);
    if (!run) return 1;
    if (!ProcessRuns(run->agent->pid(), run->agent_path)) {
      // The figures would be another program's.
      std::cerr << "tunnel_bench: process " << run->agent->pid() << " is not " << run->agent_path
                << "\n";
      return 1;
    }
    server_pid = run->agent->pid();
    PrintProgress("tunnel", "robot-agent " + run->agent_path + " runs as process " +
                                std::to_string(server_pid) + ", log in " + run->dir->path() +
                                "/agent.log");
    client = NewTunnelPingClient(run->tunnel, tunnel_load);
  } else {
    std::cerr << "tunnel_bench: --mode is direct or agent\n";
    return 2;
  }
  if (client == nullptr) return 1;
  // The serving processes settle after the handshake before their idle
  // memory is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto step = [&go](const std::string&, const std::string& phase) {
    std::cout << "phase " << phase << std::endl;
    int signal = 0;
    sigwait(&go, &signal);
  };
  std::string error;
  auto figures = RunWorkloads({{*mode, client.get(), server_pid}}, *options, step, &error);
  std::string how;
  if (run && !run->agent->Running(&how)) {
    error = "robot-agent ended during the run (" + how + ")";
    figures.reset();
  }
  if (!figures) {
    std::cerr << "tunnel_bench: " << error << "\n";
    if (run) std::cerr << "robot-agent's log:\n" << AgentLogTail(run->dir->path()) << "\n";
    return 1;
  }
  std::cout << "figures " << EncodeFigures(figures->front()) << std::endl;
  if (run) run->agent->Stop();
  return 0;
}

// What N open calls cost the agent, for each N in --counts.
int RunOpenCalls(const Flags& flags) {
  auto counts = WholeList(flags.count("counts") ? flags.at("counts") : "100,1000,10000", 1);
  const std::string kind = flags.count("kind") ? flags.at("kind") : "unary";
  if (!counts || (kind != "unary" && kind != "stream")) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string method = kind == "unary"
                                 ? "/robot_ping.RobotPingService/Ping"
                                 : "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
  auto run = StartAgentWithCloud(flags);
  if (!run) return 1;
  auto& tunnel = run->tunnel;
  auto& agent = run->agent;
  const std::string* agent_path = &run->agent_path;
  const pid_t pid = agent->pid();
  auto mib = [](std::optional<long> kib) { return kib ? static_cast<double>(*kib) / 1024 : -1.0; };
  // A Ping answered after the opens proves the agent has read every frame
  // before it: one tunnel, frames in order.
  auto settled = [&] {
    auto result =
        tunnel->UnaryCall("/robot_ping.RobotPingService/Ping", "", {}, std::chrono::seconds(60));
    return result.status.ok() || result.status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED;
  };
  if (!settled()) {
    std::cerr << "tunnel_bench: the agent does not answer\n";
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto idle_status = ReadProcessStatus(pid);
  std::printf("open %s calls through one tunnel, robot-agent %s\n", kind.c_str(),
              agent_path->c_str());
  std::printf("idle: %d threads, private %.1f MiB\n", idle_status ? idle_status->threads : -1,
              mib(ReadPrivateKib(pid)));
  std::printf("%8s %8s %8s %8s %12s %18s\n", "calls", "open", "refused", "threads", "private MiB",
              "private after MiB");
  for (long n : *counts) {
    std::vector<std::shared_ptr<cloud::TunnelCall>> calls;
    calls.reserve(static_cast<size_t>(n));
    for (long i = 0; i < n; ++i) {
      auto call = tunnel->StartCall(method);
      if (call == nullptr) {
        std::cerr << "tunnel_bench: the tunnel ended while opening calls\n";
        return 1;
      }
      calls.push_back(std::move(call));
    }
    if (!settled()) {
      std::cerr << "tunnel_bench: the agent stopped answering with " << n << " calls open\n";
      return 1;
    }
    long refused = 0;
    for (const auto& call : calls) {
      auto end = call->WaitClose(std::chrono::milliseconds(0));
      if (end && end->status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) ++refused;
    }
    auto loaded = ReadProcessStatus(pid);
    const double loaded_private = mib(ReadPrivateKib(pid));
    for (const auto& call : calls) call->Cancel();
    for (const auto& call : calls) (void)call->WaitClose(std::chrono::seconds(10));
    calls.clear();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("%8ld %8ld %8ld %8d %12.1f %18.1f\n", n, n - refused, refused,
                loaded ? loaded->threads : -1, loaded_private, mib(ReadPrivateKib(pid)));
    std::fflush(stdout);
  }
  agent->Stop();
  return 0;
}

// The cloud's end's own CPU per call against the agent's: calls driven by
// their closes (PingLoop), so that this process pays for the cloud's end and
// not for a blocked caller thread per call in flight.
int RunCloudCost(const Flags& flags) {
  auto in_flight = Whole(flags.count("in-flight") ? flags.at("in-flight") : "64", 1);
  auto measured = Seconds(flags.count("seconds") ? flags.at("seconds") : "5");
  auto rate = Whole(flags.count("rate") ? flags.at("rate") : "0", 0);
  if (!in_flight || !measured || !rate) {
    std::cerr << kUsage;
    return 2;
  }
  auto run = StartAgentWithCloud(flags);
  if (!run) return 1;
  const pid_t pid = run->agent->pid();
  auto switches = [pid] {
    long total = 0;
    if (auto now = ReadThreadSwitches(pid)) {
      for (const auto& [tid, count] : *now) total += count;
    }
    return total;
  };
  struct Snapshot {
    PingLoop::Counts counts;
    double own_cpu, agent_cpu;
    long own_switches, agent_switches;
  };
  auto loop = PingLoop::Make(run->tunnel, std::string("cloud-cost-ping!"));
  auto snapshot = [&] {
    return Snapshot{loop->Now(), OwnCpuSeconds(), ReadCpuSeconds(pid).value_or(0),
                    OwnContextSwitches(), switches()};
  };
  loop->Start(static_cast<int>(*in_flight), static_cast<double>(*rate));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Snapshot start = snapshot();
  std::this_thread::sleep_for(*measured);
  const Snapshot end = snapshot();
  const bool drained = loop->Stop(std::chrono::seconds(30));
  const PingLoop::Counts total = loop->Now();
  run->agent->Stop();
  if (!drained || total.failed > 0) {
    std::cerr << "tunnel_bench: " << total.failed << " calls failed"
              << (drained ? "" : ", some never closed") << "; first: " << total.first_error << "\n";
    return 1;
  }
  const double calls = static_cast<double>(end.counts.calls - start.counts.calls);
  if (calls <= 0) {
    std::cerr << "tunnel_bench: no call closed while measuring\n";
    return 1;
  }
  const double cloud_us = (end.own_cpu - start.own_cpu) * 1e6 / calls;
  const double agent_us = (end.agent_cpu - start.agent_cpu) * 1e6 / calls;
  std::printf("cloud's end with %ld Pings in flight (%s), no thread per call; robot-agent %s\n",
              *in_flight,
              *rate > 0 ? ("at most " + std::to_string(*rate) + "/s").c_str() : "no limit",
              run->agent_path.c_str());
  std::printf("calls/s:                %.0f\n",
              calls / std::chrono::duration<double>(*measured).count());
  std::printf("CPU per call (us):      cloud's end %.1f, agent %.1f\n", cloud_us, agent_us);
  std::printf("switches per call:      cloud's end %.2f, agent %.2f\n",
              static_cast<double>(end.own_switches - start.own_switches) / calls,
              static_cast<double>(end.agent_switches - start.agent_switches) / calls);
  std::printf("figure\tcloud_cpu_per_call\t%.3f\n", agent_us > 0 ? cloud_us / agent_us : 0.0);
  return 0;
}

// The agent under a mixed load of large and small Pings: peak memory, and
// what it keeps once the load is over.
int RunMixed(const Flags& flags) {
  auto calls = Whole(flags.count("calls") ? flags.at("calls") : "3000", 1);
  auto max_bytes = Whole(flags.count("max-bytes") ? flags.at("max-bytes") : "2097152", 0);
  auto in_flight = Whole(flags.count("in-flight") ? flags.at("in-flight") : "64", 1);
  if (!calls || !max_bytes || !in_flight) {
    std::cerr << kUsage;
    return 2;
  }
  auto run = StartAgentWithCloud(flags);
  if (!run) return 1;
  auto& tunnel = run->tunnel;
  auto& agent = run->agent;
  const pid_t pid = agent->pid();
  auto client = NewTunnelPingClient(tunnel, TunnelLoad{});
  auto mib = [](std::optional<long> kib) { return kib ? static_cast<double>(*kib) / 1024 : -1.0; };
  std::string probe;
  if (std::string failed = client->Ping("warm-up", &probe); !failed.empty()) {
    std::cerr << "tunnel_bench: " << failed << "\n";
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double private_before = mib(ReadPrivateKib(pid));
  auto before = ReadProcessStatus(pid);

  std::atomic<long> next{0};
  std::atomic<long> failures{0};
  std::atomic<bool> done{false};
  long peak_rss_kib = 0;
  int peak_threads = 0;
  std::thread sampler([&] {
    while (!done) {
      if (auto status = ReadProcessStatus(pid)) {
        peak_rss_kib = std::max(peak_rss_kib, status->rss_kib);
        peak_threads = std::max(peak_threads, status->threads);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (long w = 0; w < *in_flight; ++w) {
    workers.emplace_back([&] {
      std::string echoed;
      for (long i; (i = next++) < *calls;) {
        // Distinct payloads: the sizes spread over the range, the bytes
        // depend on the call.
        const auto size = static_cast<size_t>((i * 2654435761u) % (*max_bytes + 1));
        std::string payload(size, static_cast<char>('a' + i % 26));
        for (size_t k = 0; k < size; k += 4096) payload[k] = static_cast<char>(i >> (k % 24));
        std::string failed = client->Ping(payload, &echoed);
        if (!failed.empty() || echoed != payload) ++failures;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done = true;
  sampler.join();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double private_after = mib(ReadPrivateKib(pid));
  auto after = ReadProcessStatus(pid);
  std::printf("mixed load: %ld Pings of 0 to %ld bytes, %ld in flight, %.1f s, %ld failed\n",
              *calls, *max_bytes, *in_flight, seconds, failures.load());
  std::printf("robot-agent RSS: idle %.1f MiB, peak %.1f MiB, idle 3 s after %.1f MiB\n",
              before ? before->rss_kib / 1024.0 : -1, peak_rss_kib / 1024.0,
              after ? after->rss_kib / 1024.0 : -1);
  // Idle pool threads end after 10 s; what is left then is what stays.
  std::this_thread::sleep_for(std::chrono::seconds(9));
  const double private_later = mib(ReadPrivateKib(pid));
  std::printf(
      "robot-agent private memory: idle %.1f MiB, 3 s after %.1f MiB, 12 s after %.1f MiB; threads "
      "at most %d\n",
      private_before, private_after, private_later, peak_threads);
  agent->Stop();
  return failures == 0 ? 0 : 1;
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
      {"open-calls", {{"agent", "counts", "kind"}, &RunOpenCalls}},
      {"mixed", {{"agent", "calls", "max-bytes", "in-flight"}, &RunMixed}},
      {"cloud-cost", {{"agent", "in-flight", "rate", "seconds"}, &RunCloudCost}},
      {"load",
       {with_workload(
            {"mode", "target", "ca", "listen", "cert", "key", "server-pid", "wait-seconds"}),
        &RunLoad}},
      {"paced", {with_workload({"mode", "target", "ca", "server-pid", "agent"}), &RunPaced}},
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
