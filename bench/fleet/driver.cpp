/*
 * Measures what a cloud process costs per robot. Run starts the cloud, samples it idle, starts the
 * robots in child processes, waits for the cloud to see them, and samples it again; then come the
 * optional pings and the storm, which kills and restarts the cloud. The steps share cloud_, view_
 * and cloud_log_, which StartCloud replaces at each successful start, and robots_, whose processes
 * live on through the storm. Results collect in report_, printed only at the end, while progress
 * and startup errors go to standard error.
 */
#include "bench/fleet/driver.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "base/fd_limit.h"
#include "base/files.h"
#include "bench/common/proc_stats.h"
#include "bench/fleet/cloud_view.h"
#include "bench/fleet/network.h"
#include "bench/fleet/simulated_fleet.h"
#include "cloud/robot_ping.grpc.pb.h"
#include "grpc-tunnel/cloud/test_certs.h"

namespace robotagent::bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The port stays the same over a restart, since the robots are given it once, on their command
// line.
constexpr int kTunnelPort = 8443;
constexpr int kExposePort = 8444;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Sample {
  long rss_kib = 0;
  long private_kib = 0;
  int threads = 0;
  long fds = 0;
};

// The reads happen one after another, so the figures are close in time but not one snapshot. A
// figure that cannot be read stays 0 and looks like a measured 0.
Sample Measure(pid_t pid) {
  Sample s;
  if (auto status = ReadProcessStatus(pid)) {
    s.rss_kib = status->rss_kib;
    s.threads = status->threads;
  }
  s.private_kib = ReadPrivateKib(pid).value_or(0);
  s.fds = base::OpenFdCount(pid).value_or(0);
  return s;
}

// The lines of the file `path` that hold `text`: the cloud's own notes
// about its descriptors, quoted in the report.
std::vector<std::string> LinesWith(const std::string& path, const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(base::ReadFile(path).value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size()) + 0.999999);
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Growth of one counter between two snapshots. A name missing from either gives n/a, so that it is
// not mistaken for no growth.
std::string CounterDelta(const std::map<std::string, long>& before,
                         const std::map<std::string, long>& after, const std::string& name) {
  auto b = before.find(name);
  auto a = after.find(name);
  if (a == after.end() || b == before.end()) return "n/a";
  return std::to_string(a->second - b->second);
}

}  // namespace

Driver::Driver(RunSettings settings) : s_(std::move(settings)) {}
Driver::~Driver() = default;

// Serves both the first start and the restart in Storm. Each run gets its own log, cloud-1.log,
// then cloud-2.log, and a new view_, so robots are counted from zero for the new process. Returns
// true only once the robots' port listens; on failure view_ is left as it was.
bool Driver::StartCloud(std::string* error) {
  ++cloud_runs_;
  const std::string log = s_.dir + "/cloud-" + std::to_string(cloud_runs_) + ".log";
  const std::string listen = "127.0.0.1:" + std::to_string(kTunnelPort);
  // Its standard input is /dev/null (the launcher's): robot-cloud --expose
  // then serves until stopped, and reads no command.
  if (s_.bare) {
    // Runs this same program again with another subcommand. Its log is also what BareCloudView
    // reads, so both have to be given the same path.
    cloud_ = StartLogged(
        "/proc/self/exe",
        {"bare-cloud", "--listen", listen, "--cert", cert_file_, "--key", key_file_}, log, error);
  } else {
    cloud_ = StartLogged(s_.robot_cloud,
                         {"--listen", listen, "--cert", cert_file_, "--key", key_file_, "--expose",
                          std::to_string(kExposePort)},
                         log, error);
  }
  if (cloud_ == nullptr) return false;
  cloud_log_ = log;
  // Up once its robots' port listens, which the kernel's socket table shows
  // without a connection.
  const auto deadline = Clock::now() + 20s;
  while (!PortListens(kTunnelPort)) {
    if (!cloud_->Running(error)) return false;
    if (Clock::now() >= deadline) {
      *error = "the cloud did not listen within 20 s (see " + log + ")";
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (s_.bare) {
    view_ = BareCloudView(log);
  } else {
    // The directory is asked by name, so this view needs the fleet's names up front, while the
    // bare view learns them from the cloud's lines.
    std::vector<std::string> names;
    for (long i = 0; i < s_.robots; ++i) names.push_back(RobotName(static_cast<int>(i)));
    view_ = RobotCloudView(kExposePort, std::move(names));
  }
  return true;
}

// Polls view_ about ten times a second until `want` robots have been seen or the deadline passes.
// A robot counts from its first sighting, so one that has dropped since still counts; Held gives
// the number connected now. False means that time ran out; the callers carry on and report it as
// NO.
bool Driver::WaitForRobots(long want, Clock::time_point deadline) {
  auto next_note = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    const long seen = view_->RobotsSeen();
    if (seen >= want) return true;
    if (Clock::now() >= next_note) {
      UpdateRobotStats();
      std::cerr << "fleet_sim: " << seen << " of " << want
                << " robots connected; robots: channels=" << robot_stats_.Number("channels")
                << " serving=" << robot_stats_.Number("serving") << std::endl;
      next_note += 10s;
    }
    // Often enough for the time figures, rarely enough that the cloud's
    // answers cost it little.
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// One ping per robot (up to --pings), robots in random order, through
// robot-cloud's exposed port, which finds the robot by name and forwards the
// call through its tunnel.
void Driver::Pings() {
  std::vector<int> order(static_cast<std::size_t>(s_.robots));
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  // The fixed seed repeats the same order from run to run. Cutting the list after the shuffle
  // spreads a small --pings over the whole fleet instead of its first robots.
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  order.resize(static_cast<std::size_t>(std::min<long>(s_.pings, s_.robots)));
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(kExposePort),
                                     grpc::InsecureChannelCredentials());
  auto stub = robot_ping::RobotPingService::NewStub(channel);
  // Each worker appends to its own vector, so recording a latency takes no lock; they are merged
  // after the join.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(s_.ping_in_flight));
  std::atomic<std::size_t> next{0};
  std::atomic<long> failures{0};
  std::string first_failure;
  std::atomic<bool> failure_noted{false};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (long w = 0; w < s_.ping_in_flight; ++w) {
    workers.emplace_back([&, w] {
      // fetch_add hands out each index once, to whichever worker is free. A worker stops when its
      // index is past the end: with 3 robots and 2 workers, next finishes at 5.
      for (std::size_t i; (i = next.fetch_add(1)) < order.size();) {
        robot_ping::PingRequest request;
        request.set_data("fleet");
        robot_ping::PingResponse response;
        grpc::ClientContext context;
        context.AddMetadata("robot", RobotName(order[i]));
        context.set_deadline(std::chrono::system_clock::now() + 10s);
        const auto t0 = Clock::now();
        const grpc::Status status = stub->Ping(&context, request, &response);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (status.ok() && response.data() == "fleet") {
          latencies[static_cast<std::size_t>(w)].push_back(us);
        } else {
          ++failures;
          // Only the thread that turns the flag from false to true writes the string, and it is
          // read after the join.
          if (!failure_noted.exchange(true)) first_failure = status.error_message();
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  // Holds successful pings only: failures are counted apart and do not shift the percentiles.
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  report_ << "pings through robot-cloud --expose: " << order.size() << " robots, "
          << s_.ping_in_flight << " in flight, " << std::fixed << std::setprecision(1)
          << Seconds(Clock::now() - start) << " s; failed " << failures
          << (first_failure.empty() ? "" : " (first: " + first_failure + ")") << "\n"
          << "  ping latency us: p50 " << std::setprecision(0) << Percentile(all, 0.50) << ", p99 "
          << Percentile(all, 0.99) << ", max " << Percentile(all, 1.0) << "\n";
}

double Driver::CloudCpuSeconds() const { return ReadCpuSeconds(cloud_->pid()).value_or(0); }

// A total since the processes started, so a later phase is the difference of two calls; the
// connecting phase begins with the processes and needs no base. A process that cannot be read adds
// 0.
double Driver::RobotsCpuSeconds() const {
  double seconds = 0;
  for (const auto& process : robots_) seconds += ReadCpuSeconds(process->pid()).value_or(0);
  return seconds;
}

// Builds the line in a stream of its own, so that its changes of precision do not stick to
// report_. Seconds times 1000 over the number of robots gives ms per robot: 1.50 s for 1000 robots
// shows as 1.500.
std::string Driver::CpuLine(const std::string& phase, double cloud_seconds,
                            double robots_seconds) const {
  const double n = static_cast<double>(s_.robots);
  std::ostringstream line;
  line << std::fixed << std::setprecision(2) << "  CPU " << phase << ": cloud " << cloud_seconds
       << " s (" << std::setprecision(3) << 1000 * cloud_seconds / n
       << " ms per robot), robots' processes " << std::setprecision(2) << robots_seconds << " s ("
       << std::setprecision(3) << 1000 * robots_seconds / n << " ms per robot)\n";
  return line.str();
}

// kill -9 of the cloud, a restart on the same port, and the fleet's return.
void Driver::Storm() {
  // These figures are read before the kill as the base for later differences. The robots'
  // processes and the kernel's counters carry on over the restart, so only their growth tells of
  // the storm.
  UpdateRobotStats();
  const long channels_before = robot_stats_.Number("channels");
  const long failures_before = robot_stats_.Number("dial_failures");
  const std::string hist_before = robot_stats_.Histogram("channels_per_robot");
  const auto tcp_before = ReadTcpCounters();

  const double robots_cpu_before = RobotsCpuSeconds();
  const auto killed_at = Clock::now();
  cloud_->Kill();
  cloud_->Stop();  // reaps it
  std::this_thread::sleep_for(std::chrono::milliseconds(s_.restart_delay_ms));
  std::string error;
  const auto restart_at = Clock::now();
  if (!StartCloud(&error)) {
    report_ << "storm: the cloud did not restart: " << error << "\n";
    return;
  }
  const auto listening_at = Clock::now();
  const auto tcp_listening = ReadTcpCounters();
  // The new view starts with no robot seen, so reaching s_.robots means that each one came to the
  // new cloud.
  const bool all_back =
      WaitForRobots(s_.robots, Clock::now() + std::chrono::seconds(s_.timeout_seconds));
  const auto back_at = Clock::now();
  const auto tcp_back = ReadTcpCounters();
  // The new cloud's CPU from its start; the robots' from the kill.
  const double cloud_cpu_back = CloudCpuSeconds();
  const double robots_cpu_back = RobotsCpuSeconds() - robots_cpu_before;
  UpdateRobotStats();
  // Kept because robot_stats_ is updated again after the 10 s wait, and the report gives both:
  // 1000 channels before, 2000 here and 2003 later print as 1000 and 1003.
  const long channels_back = robot_stats_.Number("channels");
  // Connections that come after everyone is back (a channel's own
  // reconnect that loses the race) show up here.
  std::this_thread::sleep_for(10s);
  UpdateRobotStats();
  const auto tcp_tail = ReadTcpCounters();
  const CloudView::Holding held = view_->Held();

  report_ << std::fixed << std::setprecision(2) << "storm: kill -9 of the cloud, restart after "
          << s_.restart_delay_ms << " ms (listening " << Seconds(listening_at - restart_at)
          << " s after the restart began)\n"
          << "  all " << s_.robots << " back: " << (all_back ? "yes" : "NO") << ", "
          << Seconds(back_at - killed_at) << " s after the kill, "
          << Seconds(back_at - listening_at) << " s after the cloud listened again\n"
          << "  robots held by the new cloud: " << held.robots << " robots in " << held.tunnels
          << " tunnels (10 s after all were back)\n"
          << "  robot side: channels made " << channels_back - channels_before
          << " until all back, " << robot_stats_.Number("channels") - channels_before
          << " 10 s later; dials that saw "
          << "a failed attempt " << robot_stats_.Number("dial_failures") - failures_before << "\n"
          << "  channels per robot (count:robots) before " << hist_before << ", after "
          << robot_stats_.Histogram("channels_per_robot") << "\n"
          << CpuLine("until all were back (the new cloud from its start, the robots from the kill)",
                     cloud_cpu_back, robots_cpu_back);
  // The three columns all count from before the kill, so each includes the one to its left: 40,
  // 1040 and 1045 mean 5 in the last 10 s.
  for (const char* name : {"Tcp.ActiveOpens", "Tcp.PassiveOpens", "Tcp.AttemptFails",
                           "Tcp.EstabResets", "TcpExt.ListenOverflows", "TcpExt.ListenDrops",
                           "TcpExt.TCPReqQFullDrop", "TcpExt.TCPTimeouts"}) {
    report_ << "  " << std::left << std::setw(24) << name << std::right << " until listening "
            << std::setw(6) << CounterDelta(tcp_before, tcp_listening, name) << "  until all back "
            << std::setw(6) << CounterDelta(tcp_before, tcp_back, name) << "  10 s later "
            << std::setw(6) << CounterDelta(tcp_before, tcp_tail, name) << "\n";
  }
  (void)killed_at;
}

// Returns 0 when every robot connected within the first wait, and 1 when some did not or the setup
// failed. Failed pings and the storm's outcome show in the report but not in this value.
int Driver::Run() {
  std::string error;
  // The cloud's own fd handling is part of what is measured: it starts with
  // a soft limit of 1024 and a hard limit with room for the fleet.
  base::RaiseHardFdLimit(static_cast<rlim_t>(4 * s_.robots + 4096), &error);
  // Child processes inherit both limits, so they are set before the first one starts. For 1000
  // robots the hard limit asked for is 4 * 1000 + 4096 = 8096.
  base::SetSoftFdLimit(1024, &error);
  // A limit that could not be set does not stop the run, and its text must not turn up in a later
  // error.
  error.clear();

  auto pki = cloud::MakeLocalhostPki(&error);
  if (!pki || !cloud::WritePkiFiles(s_.dir, *pki, &error)) {
    std::cerr << "fleet_sim: " << error << "\n";
    return 1;
  }
  ca_file_ = s_.dir + "/ca.pem";
  cert_file_ = s_.dir + "/server.pem";
  key_file_ = s_.dir + "/server.key";
  if (!StartCloud(&error)) {
    std::cerr << "fleet_sim: cannot start the cloud: " << error << "\n";
    return 1;
  }
  // The idle sample is what the per-robot figures subtract, so it comes after the cloud's startup
  // and before the first robot.
  std::this_thread::sleep_for(1s);
  const Sample idle = Measure(cloud_->pid());

  const double cloud_cpu_start = CloudCpuSeconds();
  const auto robots_start = Clock::now();
  // Splits the fleet into ranges that do not overlap: 2500 robots at 1000 per process start at 0,
  // 1000 and 2000, with counts of 1000, 1000 and 500.
  for (long first = 0; first < s_.robots; first += s_.robots_per_process) {
    const std::string log = s_.dir + "/robots-" + std::to_string(robots_.size() + 1) + ".log";
    auto process =
        StartLogged("/proc/self/exe",
                    {"robots", "--target", s_.target_host + ":" + std::to_string(kTunnelPort),
                     "--ca", ca_file_, "--first", std::to_string(first), "--count",
                     std::to_string(std::min(s_.robots_per_process, s_.robots - first))},
                    log, &error);
    if (process == nullptr) {
      std::cerr << "fleet_sim: cannot start the robots: " << error << "\n";
      return 1;
    }
    robots_.push_back(std::move(process));
    robot_stats_.Add(log);
  }
  const auto tcp_start = ReadTcpCounters();
  std::cerr << "fleet_sim: waiting for " << s_.robots << " robots" << std::endl;
  const bool all =
      WaitForRobots(s_.robots, Clock::now() + std::chrono::seconds(s_.timeout_seconds));
  const auto connected_at = Clock::now();
  const auto tcp_connected = ReadTcpCounters();
  const double cloud_cpu_connect = CloudCpuSeconds() - cloud_cpu_start;
  const double robots_cpu_connect = RobotsCpuSeconds();
  UpdateRobotStats();

  // What the cloud holds is asked after its memory is read: the directory's
  // answer for every robot takes memory the cloud may keep.
  std::this_thread::sleep_for(std::chrono::seconds(s_.settle_seconds));
  const Sample held = Measure(cloud_->pid());
  const CloudView::Holding holding = view_->Held();
  Sample robots_sample;
  for (const auto& process : robots_) {
    const Sample one = Measure(process->pid());
    robots_sample.rss_kib += one.rss_kib;
    robots_sample.threads += one.threads;
    robots_sample.fds += one.fds;
  }

  report_ << "fleet: " << s_.robots << " robots against "
          << (s_.bare ? "the bare gRPC server" : "robot-cloud") << ", dialling " << s_.target_host
          << ":" << kTunnelPort << "\n";
  // Has to come before Storm, after which cloud_log_ names the restarted cloud's file.
  for (const auto& note : LinesWith(cloud_log_, "file descriptor")) {
    report_ << "  cloud: " << note << "\n";
  }
  report_ << std::fixed << std::setprecision(2) << "all connected: " << (all ? "yes" : "NO") << " ("
          << holding.robots << " robots, " << holding.tunnels << " tunnels), "
          << Seconds(connected_at - robots_start) << " s after the robots started"
          << "; connect() calls " << CounterDelta(tcp_start, tcp_connected, "Tcp.ActiveOpens")
          << ", refused or failed " << CounterDelta(tcp_start, tcp_connected, "Tcp.AttemptFails")
          << ", robot channels " << robot_stats_.Number("channels") << "\n"
          << CpuLine("until all were connected", cloud_cpu_connect, robots_cpu_connect);

  // Subtracting the idle sample takes out the cloud's fixed cost: 20480 KiB idle and 122880 KiB
  // with 1000 robots give 102.40 KiB per robot.
  const double n = static_cast<double>(s_.robots);
  report_ << std::setprecision(1) << "cloud idle (no robot): RSS " << idle.rss_kib / 1024.0
          << " MiB, private " << idle.private_kib / 1024.0 << " MiB, threads " << idle.threads
          << ", fds " << idle.fds << "\n"
          << "cloud with every robot connected: RSS " << held.rss_kib / 1024.0 << " MiB, private "
          << held.private_kib / 1024.0 << " MiB, threads " << held.threads << ", fds " << held.fds
          << "\n"
          << std::setprecision(2) << "  per robot: RSS "
          << static_cast<double>(held.rss_kib - idle.rss_kib) / n << " KiB, private "
          << static_cast<double>(held.private_kib - idle.private_kib) / n << " KiB, threads "
          << std::setprecision(4) << static_cast<double>(held.threads - idle.threads) / n
          << ", fds " << static_cast<double>(held.fds - idle.fds) / n << "\n"
          << std::setprecision(1) << "robots processes: RSS " << robots_sample.rss_kib / 1024.0
          << " MiB, threads " << robots_sample.threads << ", fds " << robots_sample.fds << "\n";

  // The bare cloud is started without an exposed port, so the pings and the sample after them are
  // for robot-cloud only.
  if (!s_.bare && s_.pings > 0) Pings();
  if (!s_.bare) {
    const Sample after_pings = Measure(cloud_->pid());
    report_ << std::setprecision(1) << "cloud after the pings: RSS " << after_pings.rss_kib / 1024.0
            << " MiB, private " << after_pings.private_kib / 1024.0 << " MiB, threads "
            << after_pings.threads << "\n";
  }
  if (s_.storm) {
    Storm();
    std::this_thread::sleep_for(std::chrono::seconds(s_.settle_seconds));
    const Sample after = Measure(cloud_->pid());
    report_ << std::setprecision(1) << "restarted cloud with every robot connected: RSS "
            << after.rss_kib / 1024.0 << " MiB, private " << after.private_kib / 1024.0
            << " MiB, threads " << after.threads << ", fds " << after.fds << "\n";
  }
  std::cout << report_.str() << std::flush;
  // The robots stop first, so that they are not left redialling a cloud that has gone.
  for (auto& process : robots_) process->Stop();
  cloud_->Stop();
  return all ? 0 : 1;
}

}  // namespace robotagent::bench
