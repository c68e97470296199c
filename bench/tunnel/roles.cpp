/*
 * Turns command-line flags into workload settings, prepares what a run needs (a folder of
 * certificates, the direct server as a child process, a connected client) and hands a single
 * subject to RunWorkloads. Parent and child processes share options as text: WorkloadArgs writes
 * out again the flags that ParseWorkload reads. The folder from NewRunDir has to exist before
 * StartDirectServerProcess, whose child is given the certificate and key in it.
 */
#include "bench/tunnel/roles.h"

#include <malloc.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "bench/tunnel/paced_loads.h"
#include "grpc-tunnel/cloud/test_certs.h"

namespace robotagent::bench {

// WorkloadArgs forwards just these names, so a flag that ParseWorkload reads but this set lacks
// would not reach a child.
const std::set<std::string> kWorkloadFlags = {"duration",   "latency-calls", "bulk-seconds",
                                              "in-flight",  "bulk-bytes",    "request-chunk",
                                              "cloud-calls"};

// A flag that is absent leaves the default in WorkloadOptions. `*tunnel_load` is reset first, so
// whatever the caller had in it is lost, even when parsing fails.
std::optional<WorkloadOptions> ParseWorkload(const Flags& flags, TunnelLoad* tunnel_load) {
  WorkloadOptions options;
  *tunnel_load = {};
  auto bad = [&flags](const char* name) {
    std::cerr << flags.program() << ": --" << name << " has a value out of range\n";
    return std::nullopt;
  };
  if (flags.Has("duration")) {
    auto d = ParseSeconds(flags.Get("duration"));
    if (!d) return bad("duration");
    options.rate_duration = *d;
  }
  if (flags.Has("bulk-seconds")) {
    auto d = ParseSeconds(flags.Get("bulk-seconds"));
    if (!d) return bad("bulk-seconds");
    options.bulk_duration = *d;
  }
  if (flags.Has("latency-calls")) {
    auto n = ParseWhole(flags.Get("latency-calls"), 0);
    // The upper bound also keeps the cast to int in range.
    if (!n || *n > 10'000'000) return bad("latency-calls");
    options.latency_calls = static_cast<int>(*n);
  }
  if (flags.Has("in-flight")) {
    auto list = ParseWholeList(flags.Get("in-flight"), 1);
    if (!list) return bad("in-flight");
    // A given list replaces the defaults: 8 and 32 leave {8, 32}, not 1, 16, 64, 8, 32.
    options.in_flight.clear();
    for (long n : *list) {
      // MeasureRate may start one thread per call in flight, so this also bounds the threads.
      if (n > 4096) return bad("in-flight");
      options.in_flight.push_back(static_cast<int>(n));
    }
  }
  if (flags.Has("bulk-bytes")) {
    auto list = ParseWholeList(flags.Get("bulk-bytes"), 1);
    if (!list) return bad("bulk-bytes");
    options.bulk_payloads.clear();
    for (long n : *list) {
      // 1 GiB (1,073,741,824 bytes) is still accepted, one byte more is not.
      if (n > (1L << 30)) return bad("bulk-bytes");
      options.bulk_payloads.push_back(static_cast<std::size_t>(n));
    }
  }
  if (flags.Has("request-chunk")) {
    auto n = ParseWhole(flags.Get("request-chunk"), 0);
    if (!n) return bad("request-chunk");
    tunnel_load->request_chunk = static_cast<std::size_t>(*n);
  }
  if (flags.Has("cloud-calls")) {
    const std::string how = flags.Get("cloud-calls");
    if (how != "blocking" && how != "driven") return bad("cloud-calls");
    tunnel_load->driven = how == "driven";
  }
  return options;
}

// Flags not given are left out, so the child falls back to its own defaults. Arguments follow the
// set's sorted order, not the order typed.
std::vector<std::string> WorkloadArgs(const Flags& flags) {
  std::vector<std::string> args;
  for (const auto& name : kWorkloadFlags) {
    if (flags.Has(name)) {
      args.push_back("--" + name);
      args.push_back(flags.Get(name));
    }
  }
  return args;
}

void KeepFreedMemory() {
  // Blocks under 32 MiB, such as a 16 MiB bulk payload, now come from the heap. Setting either
  // threshold also stops glibc from adjusting them as it runs.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

const char kBuildType[] = TUNNEL_BENCH_BUILD_TYPE;

void WarnUnlessRelease() {
  // Made a std::string so that the text is compared, not two array addresses.
  if (std::string(kBuildType) != "Release") {
    std::cerr << "tunnel_bench: warning: this is a " << kBuildType
              << " build; measure in a Release build tree\n";
  }
}

std::unique_ptr<testsupport::TempDir> NewRunDir() {
  std::string error;
  auto pki = cloud::MakeLocalhostPki(&error);
  auto dir = std::make_unique<testsupport::TempDir>("tunnel_bench");
  // The order matters: `*pki` is read only after both it and the folder are known to be there.
  if (!pki || !dir->ok() || !cloud::WritePkiFiles(dir->path().string(), *pki, &error)) {
    std::cerr << "tunnel_bench: certificates: " << error << "\n";
    return nullptr;
  }
  return dir;
}

std::optional<DirectServerProcess> StartDirectServerProcess(const testsupport::TempDir& dir) {
  std::string error;
  DirectServerProcess server;
  // Port 0 lets the kernel pick a free port, so the number has to be read back from the child.
  server.child = StartSelf({"direct-server", "--listen", "127.0.0.1:0", "--cert",
                            dir / "server.pem", "--key", dir / "server.key"},
                           &error);
  // A child that failed to start counts as having no port, so one check covers both failures.
  std::optional<int> port = server.child ? ReadPort(*server.child) : std::nullopt;
  if (!port) {
    std::cerr << "tunnel_bench: the direct server did not start. " << error << "\n";
    return std::nullopt;
  }
  server.port = *port;
  PrintProgress("direct",
                "the direct server runs as process " + std::to_string(server.child->pid()));
  return server;
}

void PrintProgress(const std::string& mode, const std::string& phase) {
  std::cerr << "[" << mode << "] " << phase << "\n";
}

std::unique_ptr<PingClient> ConnectDirect(const std::string& target, const std::string& ca_pem,
                                          const CallMetadata& metadata) {
  auto channel = DialTls(target, ca_pem);
  // gRPC channels connect lazily; waiting here keeps the handshake out of the first call and ahead
  // of the idle memory reading.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20))) {
    std::cerr << "tunnel_bench: cannot connect to " << target << "\n";
    return nullptr;
  }
  return NewDirectPingClient(channel, metadata);
}

std::optional<ModeFigures> MeasureOne(const Subject& subject, const WorkloadOptions& options,
                                      const Progress& progress, std::string* error) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto figures = RunWorkloads({subject}, options, progress, error);
  if (!figures) return std::nullopt;
  // One subject went in, so there is exactly one entry.
  return figures->front();
}

std::optional<pid_t> ProcessIdFlag(const Flags& flags, const std::string& name) {
  // 0 is a valid answer, unlike nullopt: the meters in workload.cpp skip a process id of 0.
  if (!flags.Has(name)) return 0;
  auto pid = ParseWhole(flags.Get(name), 1);
  if (!pid) {
    std::cerr << flags.program() << ": --" << name << " is not a process id\n";
    return std::nullopt;
  }
  return static_cast<pid_t>(*pid);
}

}  // namespace robotagent::bench
