// fleet_sim: thousands of robots, a thousand per process, against one cloud node, to
// measure what the cloud end costs per robot and how a fleet comes back
// after the cloud dies. Not a test: run it by hand (see README.md, "Fleet").
//
// Roles:
//   fleet_sim run --robots N [--cloud robot-cloud|bare] ...   the driver
//   fleet_sim robots --target HOST:PORT --ca FILE --count N    the robots
//   fleet_sim bare-cloud --listen HOST:PORT --cert F --key F   the baseline
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "base/fd_limit.h"
#include "bench/bare_cloud.h"
#include "bench/common/children.h"
#include "bench/common/proc_stats.h"
#include "bench/fleet_net.h"
#include "bench/fleet_robots.h"
#include "cloud/robot_ping.grpc.pb.h"
#include "grpc-tunnel/cloud/test_certs.h"

namespace robotagent::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Flags = std::map<std::string, std::string>;

// Printed when the role is missing or unknown, when an option is rejected, and when run gets no
// positive --robots. The option names here have to agree with the sets in Main, because those sets
// decide what ParseFlags accepts.
constexpr char kUsage[] = R"(usage:
  fleet_sim run --robots N [--cloud robot-cloud|bare] [--robot-cloud PATH]
                [--target-host 127.0.0.1|localhost] [--pings N] [--ping-in-flight N]
                [--settle-seconds S] [--storm yes|no] [--restart-delay-ms MS]
                [--timeout-seconds S] [--robots-per-process N] [--dir DIR]
  fleet_sim robots --target HOST:PORT --ca FILE --count N [--first I] [--stack-kib K]
  fleet_sim bare-cloud --listen HOST:PORT --cert FILE --key FILE

run (as root): in a network namespace of its own, starts the cloud (robot-cloud
beside this build's bench/ folder, or the bare gRPC baseline) and N robots in
child processes of at most 1000 robots each, then measures: time until all are connected, the cloud's
memory, threads and descriptors per robot, one ping per robot through the
cloud (robot-cloud --expose), and the reconnect storm after kill -9 and a
restart of the cloud, with the connection attempts it took.
)";

// Fixed port numbers are enough because the driver enters a network namespace of its own before
// anything listens. The cloud restarted in Storm takes the same port again, so the robots can keep
// dialling one unchanged target.
constexpr int kTunnelPort = 8443;
constexpr int kExposePort = 8444;
// The robots' threads: Serve's receive loop and the send queue's writer
// run shallow stacks (the reflection answer is the deepest).
constexpr long kDefaultStackKib = 256;

// ---- Small helpers ----

std::optional<Flags> ParseFlags(int argc, char** argv, const std::set<std::string>& known) {
  // Options come as name and value pairs after the role: argv[0] is the program, argv[1] the role,
  // so the pairs start at 2. An option given twice keeps its last value.
  Flags flags;
  for (int i = 2; i < argc; i += 2) {
    const std::string name = argv[i];
    // The order of the tests matters: substr(2) is reached only after the leading "--" is
    // confirmed, so the name has at least two characters. The last test ensures that argv[i + 1]
    // is a real value when it is stored below.
    if (name.rfind("--", 0) != 0 || known.count(name.substr(2)) == 0 || i + 1 >= argc) {
      std::cerr << "fleet_sim: unknown option or missing value: " << name << "\n";
      return std::nullopt;
    }
    flags[name.substr(2)] = argv[i + 1];
  }
  return flags;
}

// Returns a copy, so a caller may pass a temporary as the fallback.
std::string Get(const Flags& flags, const std::string& name, const std::string& fallback) {
  auto it = flags.find(name);
  return it == flags.end() ? fallback : it->second;
}

// An absent option and one with an empty value both give the fallback. Text that std::stol rejects
// ends the process with status 2, the status of other usage errors. The callers read their numbers
// before they start a child or a fleet, so nothing is left running by that exit.
long GetNumber(const Flags& flags, const std::string& name, long fallback) {
  const std::string text = Get(flags, name, "");
  if (text.empty()) return fallback;
  try {
    return std::stol(text);
  } catch (const std::exception&) {
    std::cerr << "fleet_sim: --" << name << " takes a number, not " << text << "\n";
    std::exit(2);
  }
}

// No value means the file could not be opened. An empty file gives an empty string, which callers
// that test only the optional accept.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Follows a growing log file line by line.
class LogFollower {
 public:
  explicit LogFollower(std::string path) : path_(std::move(path)) {}
  // The complete lines added since the last call.
  std::vector<std::string> NewLines() {
    // The file is opened afresh at each call and read from offset_ to its present end. A writer
    // may be halfway through a line at that moment, so the unfinished tail stays in partial_. With
    // "a\nbc" in the file the first call returns "a" and keeps "bc"; once "d\n" is added, the next
    // call returns "bcd".
    std::vector<std::string> lines;
    std::ifstream in(path_, std::ios::binary);
    // A log that does not exist yet is no error: offset_ stays as it is and a later call tries
    // again.
    if (!in) return lines;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // offset_ counts the bytes read, including those of an unfinished line, because they are
    // already held in partial_. Counting only complete lines would read the tail twice.
    offset_ += chunk.size();
    partial_ += chunk;
    std::size_t start = 0;
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(partial_.substr(start, end - start));
    }
    // start is just past the last newline found, or 0 when there was none, in which case nothing
    // is dropped and the partial line goes on growing.
    partial_.erase(0, start);
    return lines;
  }

 private:
  const std::string path_;
  std::size_t offset_ = 0;
  std::string partial_;
};

// The robots a cloud has announced ("robot connected: #N hostname=NAME ..."),
// read from its log.
class Announcements {
 public:
  // StartCloud makes a new object for each cloud it starts, so the counts and the listening flag
  // begin at zero after a restart.
  explicit Announcements(const std::string& log) : log_(log) {}
  void Update() {
    for (const std::string& line : log_.NewLines()) {
      const auto at = line.find("robot connected: ");
      if (at == std::string::npos) {
        // These phrases are a contract with the cloud's log. Without a line containing "listening
        // on", StartCloud gives up on the cloud; lines about file descriptors are kept for the
        // report.
        if (line.find("listening on") != std::string::npos) listening_ = true;
        if (line.find("file descriptor") != std::string::npos) notes_.push_back(line);
        continue;
      }
      // Counted before the name is looked for, so an announcement with no hostname is still a
      // tunnel, though not a robot. A robot that connects twice adds 2 to tunnels_ and 1 to
      // names_; the gap between both numbers shows repeated connections.
      ++tunnels_;
      const auto name_at = line.find("hostname=", at);
      if (name_at == std::string::npos) continue;
      // 9 is the length of "hostname=". When no space follows the name, find returns npos and the
      // length becomes huge, which substr cuts to the end of the line.
      const auto start = name_at + 9;
      names_.insert(line.substr(start, line.find(' ', start) - start));
    }
  }
  long tunnels() const { return tunnels_; }  // announcements, with repeats
  long robots() const { return static_cast<long>(names_.size()); }
  bool listening() const { return listening_; }
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  LogFollower log_;
  std::set<std::string> names_;
  long tunnels_ = 0;
  bool listening_ = false;
  std::vector<std::string> notes_;
};

// The last "stats ..." line of the robots' log, as name=value pairs.
class RobotStats {
 public:
  explicit RobotStats(const std::string& log) : log_(log) {}
  void Update() {
    for (const std::string& line : log_.NewLines()) {
      // Other output in the same log, such as the "started" line, is skipped. Later lines
      // overwrite earlier ones field by field, so last_ holds the newest value of each name after
      // an Update.
      if (line.rfind("stats ", 0) != 0) continue;
      std::istringstream fields(line.substr(6));
      std::string field;
      while (fields >> field) {
        const auto eq = field.find('=');
        // Split at the first '=', with the value kept as text, because channels_per_robot is a
        // list such as "1:990,2:10" and not a number.
        if (eq != std::string::npos) last_[field.substr(0, eq)] = field.substr(eq + 1);
      }
    }
  }
  // Gives 0 for a name not seen yet, which is the normal state before a process has written its
  // first stats line. Use it for plain numbers only: on a histogram such as "1:990", std::stol
  // would stop at the colon and return 1.
  long Number(const std::string& name) const {
    auto it = last_.find(name);
    return it == last_.end() ? 0 : std::stol(it->second);
  }
  std::string Text(const std::string& name) const {
    auto it = last_.find(name);
    return it == last_.end() ? "" : it->second;
  }

 private:
  LogFollower log_;
  std::map<std::string, std::string> last_;
};

// The robots' processes together: numbers summed, the channels-per-robot
// histograms ("1:990,2:10") merged.
class FleetStats {
 public:
  // One log per robots process. Update has to run before Number or Histogram, which work from what
  // was last read and do not touch the files.
  void Add(const std::string& log) { processes_.push_back(std::make_unique<RobotStats>(log)); }
  void Update() {
    for (auto& p : processes_) p->Update();
  }
  // A process that has not reported yet adds 0, so early sums can be lower than the truth without
  // any sign of it.
  long Number(const std::string& name) const {
    long sum = 0;
    for (const auto& p : processes_) sum += p->Number(name);
    return sum;
  }
  // Adds up the robot counts that share a channel count. Two processes reporting "1:990,2:10" and
  // "1:1000" merge to "1:1990,2:10", in rising order because the map is sorted.
  std::string Histogram(const std::string& name) const {
    std::map<long, long> counts;
    for (const auto& p : processes_) {
      std::istringstream pairs(p->Text(name));
      std::string pair;
      while (std::getline(pairs, pair, ',')) {
        const auto colon = pair.find(':');
        if (colon == std::string::npos) continue;
        counts[std::stol(pair.substr(0, colon))] += std::stol(pair.substr(colon + 1));
      }
    }
    std::string text;
    for (const auto& [n, robots] : counts) {
      text += (text.empty() ? "" : ",") + std::to_string(n) + ":" + std::to_string(robots);
    }
    return text;
  }

 private:
  std::vector<std::unique_ptr<RobotStats>> processes_;
};

// ---- Role: robots ----

// "1:9990,2:10": how many robots have made each number of channels.
std::string Histogram(const std::vector<int>& per_robot) {
  // Turns one number per robot into counts: {1, 1, 2} gives "1:2,2:1". FleetStats::Histogram
  // parses this same form on the driver's side, so both have to change together.
  std::map<int, int> counts;
  for (int n : per_robot) ++counts[n];
  std::string text;
  for (const auto& [n, robots] : counts) {
    text += (text.empty() ? "" : ",") + std::to_string(n) + ":" + std::to_string(robots);
  }
  return text;
}

// Process-wide settings come first (logging, thread stacks, mutex checks, descriptor limits), then
// the fleet starts, and from there the process only prints its counters until it is killed. A
// setting moved below the start would miss the threads and connections already made.
int RunRobots(const Flags& flags) {
  const long count = GetNumber(flags, "count", 0);
  const std::string target = Get(flags, "target", "");
  auto ca = ReadFile(Get(flags, "ca", ""));
  if (count <= 0 || target.empty() || !ca) {
    std::cerr << "fleet_sim robots: --count, --target and a readable --ca are needed\n";
    return 2;
  }
  // The agent's logging stays quiet: a fleet's dial errors would be one
  // line per robot per second.
  setenv("SPDLOG_STDOUT", "false", 1);
  setenv("SPDLOG_SYSTEMD", "false", 1);
  // The option is in KiB and the call takes bytes: the default 256 becomes 262144. It precedes
  // SimulatedFleet::Start because a default stack size applies to threads created afterwards.
  if (!SetSmallThreadStacks(
          static_cast<std::size_t>(GetNumber(flags, "stack-kib", kDefaultStackKib)) * 1024)) {
    std::cerr << "fleet_sim robots: cannot set the default thread stack size\n";
    return 1;
  }
  // As in robot-cloud: no lock-order bookkeeping in Abseil's mutexes, whose
  // cost grows with the thousands of channels in this process.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Room for every robot's connection: the hard limit too when allowed.
  std::string limit_error;
  // Asks for four descriptors per robot plus 1024 for the process itself, so 1000 robots ask for
  // 5024. A refusal does not stop the run: the soft limit is raised next, and the outcome appears
  // in the "started" line.
  base::RaiseHardFdLimit(static_cast<rlim_t>(4 * count + 1024), &limit_error);
  const auto limits = base::RaiseFdLimit(&limit_error);
  const std::string fds = limits ? "descriptor limit " + std::to_string(limits->soft) : limit_error;
  FleetOptions options;
  options.count = static_cast<int>(count);
  options.first_index = static_cast<int>(GetNumber(flags, "first", 0));
  options.target = target;
  options.ca_pem = *ca;
  std::string error;
  SimulatedFleet* fleet = SimulatedFleet::Start(options, &error);
  // Only a null fleet is fatal. The error text can also be set beside a running fleet, and is then
  // added to the "started" line as a note.
  if (fleet == nullptr) {
    std::cerr << "fleet_sim robots: " << error << "\n";
    return 1;
  }
  std::cout << "started " << fleet->size() << " robots (" << fds << ")"
            << (error.empty() ? "" : "; " + error) << std::endl;
  const auto start = Clock::now();
  // The loop has no exit, so the fleet lives as long as the process; the driver ends it by
  // stopping the child.
  for (;;) {
    const FleetCounters& c = fleet->counters();
    // RobotStats parses this line: it needs the "stats " prefix and name=value fields with no
    // spaces inside. The driver looks up channels, dial_failures, serving and channels_per_robot
    // by name, and a renamed field would silently read as 0 or empty. std::endl flushes, so the
    // line reaches the log at once.
    std::cout << "stats t="
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
              << " robots=" << fleet->size() << " channels=" << c.channels
              << " dial_failures=" << c.dial_failures << " tunnels_ended=" << c.tunnels
              << " cycles=" << c.cycles << " serving=" << c.serving
              << " channels_per_robot=" << Histogram(fleet->ChannelsPerRobot()) << std::endl;
    // Sets how fresh the driver's view is: a number it reads can be about half a second old.
    std::this_thread::sleep_for(500ms);
  }
}

// ---- Role: bare-cloud ----

int RunBareCloud(const Flags& flags) {
  auto cert = ReadFile(Get(flags, "cert", ""));
  auto key = ReadFile(Get(flags, "key", ""));
  if (!cert || !key) {
    std::cerr << "fleet_sim bare-cloud: readable --cert and --key are needed\n";
    return 2;
  }
  // Like robot-cloud: a descriptor per robot, as many as the hard limit allows.
  std::string limit_error;
  base::RaiseFdLimit(&limit_error);
  std::string error;
  const std::string listen = Get(flags, "listen", "127.0.0.1:0");
  // The server object is held by this function, which does not return once it is listening, so it
  // serves until the process is killed.
  auto server = BareTunnelServer::Start(listen, *cert, *key, &error);
  if (server == nullptr) {
    std::cerr << "fleet_sim bare-cloud: " << error << "\n";
    return 1;
  }
  // The words "listening on" are what the driver waits for, so they are printed after Start has
  // succeeded.
  std::cerr << "bare-cloud: listening on " << listen << " (port " << server->port() << ")"
            << std::endl;
  // pause returns when a signal handler has run; the loop puts the thread back to sleep instead of
  // letting the server go out of scope.
  for (;;) pause();
}

// ---- Role: run ----

struct Sample {
  // A field that could not be read stays 0, so a zero in the report can mean "not known".
  long rss_kib = 0;
  long private_kib = 0;
  int threads = 0;
  long fds = 0;
};

// Reads three sources independently, so the failure of one leaves the others usable. The values
// are not taken at one instant, hence the settling pauses before most calls.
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

// RunDriver sets every field from the options, with the same defaults as here where both name one.
// Driver keeps its copy const for the whole run.
struct RunSettings {
  long robots = 0;
  bool bare = false;
  std::string robot_cloud;
  std::string target_host;
  std::string dir;
  long pings = 0;
  long ping_in_flight = 1;
  long settle_seconds = 5;
  bool storm = true;
  long restart_delay_ms = 0;
  long timeout_seconds = 600;
  // One process holds this many robots at most: every robot's gRPC client
  // polls in the same process, and past a few thousand channels gRPC's
  // pollers spend their time waking each other instead of handshaking.
  long robots_per_process = 1000;
};

// Runs one measurement from start to end. Run starts the cloud, takes an idle sample, starts the
// robots, waits, samples again, then does the pings and the storm. It learns what the children do
// from their log files, and cloud_ and announced_ belong together: both are replaced whenever
// StartCloud runs.
class Driver {
 public:
  explicit Driver(RunSettings settings) : s_(std::move(settings)) {}

  int Run();

 private:
  bool StartCloud(std::string* error);
  // Waits until the cloud's log names `want` robots; false on timeout.
  bool WaitForRobots(long want, Clock::time_point deadline);
  void UpdateRobotStats() { robot_stats_.Update(); }
  void Pings();
  void Storm();

  const RunSettings s_;
  std::string ca_file_, cert_file_, key_file_;
  // Numbers the cloud logs, cloud-1.log for the first start and cloud-2.log for the restart in
  // Storm.
  int cloud_runs_ = 0;
  std::unique_ptr<ChildProcess> cloud_;
  std::unique_ptr<Announcements> announced_;
  std::vector<std::unique_ptr<ChildProcess>> robots_;
  FleetStats robot_stats_;
  // Collects the results, which go to standard output in one piece at the end while progress goes
  // to standard error. Number formatting set by one method, such as std::fixed or a precision,
  // stays in force for the next, so each block sets the precision it needs.
  std::ostringstream report_;
};

bool Driver::StartCloud(std::string* error) {
  // A new log for each start matters: the "listening on" line and the robot names of the previous
  // cloud would otherwise count for the new one.
  ++cloud_runs_;
  const std::string log = s_.dir + "/cloud-" + std::to_string(cloud_runs_) + ".log";
  const std::string listen = "127.0.0.1:" + std::to_string(kTunnelPort);
  // Its standard input is /dev/null (the launcher's): robot-cloud --expose
  // then serves until stopped, and reads no command.
  if (s_.bare) {
    // /proc/self/exe is this very program, started again in its bare-cloud role, so the baseline
    // needs no second binary or path.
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
  announced_ = std::make_unique<Announcements>(log);
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    announced_->Update();
    if (announced_->listening()) return true;
    // A cloud that exits at once, for instance on a bad option, ends the wait here instead of
    // using up the 20 seconds.
    if (!cloud_->Running(error)) return false;
    std::this_thread::sleep_for(10ms);
  }
  *error = "the cloud did not listen within 20 s (see " + log + ")";
  return false;
}

// Success is judged by distinct robot names in the cloud's log, not by tunnels, so a robot that
// connects twice cannot stand in for one that is absent. The count is a total of names seen since
// this cloud started; a robot that has dropped off again still counts.
bool Driver::WaitForRobots(long want, Clock::time_point deadline) {
  auto next_note = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    announced_->Update();
    if (announced_->robots() >= want) return true;
    if (Clock::now() >= next_note) {
      // The robots' logs are read here just for the progress note, every 10 seconds; the decision
      // above rests on the cloud's log alone.
      UpdateRobotStats();
      std::cerr << "fleet_sim: " << announced_->robots() << " of " << want
                << " robots connected; robots: channels=" << robot_stats_.Number("channels")
                << " serving=" << robot_stats_.Number("serving") << std::endl;
      next_note += 10s;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

double Percentile(std::vector<double> values, double p) {
  // Gives the value at the nearest rank, with no interpolation. Adding 0.999999 before the cut to
  // an integer rounds up: for 5 values and p 0.5, 2.5 becomes 3.499999, so the third smallest is
  // returned. For p 1.0 it is the fifth. The clamp keeps the rank within 1 to 5, and the vector is
  // a copy, so the caller's order is untouched.
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size()) + 0.999999);
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// One ping per robot (up to --pings), robots in random order, through
// robot-cloud's exposed port, which finds the robot by name and forwards the
// call through its tunnel.
void Driver::Pings() {
  std::vector<int> order(static_cast<std::size_t>(s_.robots));
  // The indexes 0 to robots - 1 are the same range that Run divides among the processes with
  // --first and --count.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  // The fixed seed repeats the same order from run to run with the same standard library, so runs
  // can be compared.
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  // Cuts the shuffled list, so fewer pings means a random sample of robots. Asking for more pings
  // than robots still gives one each.
  order.resize(static_cast<std::size_t>(std::min<long>(s_.pings, s_.robots)));
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(kExposePort),
                                     grpc::InsecureChannelCredentials());
  auto stub = robot_ping::RobotPingService::NewStub(channel);
  // One list per worker, written by that worker alone and read after the join, so the timings need
  // no lock that could disturb them.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(s_.ping_in_flight));
  std::atomic<std::size_t> next{0};
  std::atomic<long> failures{0};
  std::string first_failure;
  std::atomic<bool> failure_noted{false};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (long w = 0; w < s_.ping_in_flight; ++w) {
    workers.emplace_back([&, w] {
      // fetch_add hands each index to exactly one worker. Each worker stops at the first index
      // past the end, so next finishes above order.size(), which is harmless.
      for (std::size_t i; (i = next.fetch_add(1)) < order.size();) {
        robot_ping::PingRequest request;
        request.set_data("fleet");
        robot_ping::PingResponse response;
        // A ClientContext serves a single call, so it is made anew inside the loop.
        grpc::ClientContext context;
        context.AddMetadata("robot", RobotName(order[i]));
        // Bounds the wait for a robot that does not answer, so a worker loses at most about 10
        // seconds on it. The deadline is on the system clock, while the latency below uses the
        // steady clock, which does not jump.
        context.set_deadline(std::chrono::system_clock::now() + 10s);
        const auto t0 = Clock::now();
        const grpc::Status status = stub->Ping(&context, request, &response);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        // A ping counts when the echo is right as well as the status. Failed calls leave no
        // latency, so the percentiles describe successful pings alone.
        if (status.ok() && response.data() == "fleet") {
          latencies[static_cast<std::size_t>(w)].push_back(us);
        } else {
          ++failures;
          // exchange returns false to one thread only, which makes it the sole writer of the plain
          // string. It is read after the workers are joined.
          if (!failure_noted.exchange(true)) first_failure = status.error_message();
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  report_ << "pings through robot-cloud --expose: " << order.size() << " robots, "
          << s_.ping_in_flight << " in flight, " << std::fixed << std::setprecision(1)
          << Seconds(Clock::now() - start) << " s; failed " << failures
          << (first_failure.empty() ? "" : " (first: " + first_failure + ")") << "\n"
          << "  ping latency us: p50 " << std::setprecision(0) << Percentile(all, 0.50) << ", p99 "
          << Percentile(all, 0.99) << ", max " << Percentile(all, 1.0) << "\n";
}

std::string CounterDelta(const std::map<std::string, long>& before,
                         const std::map<std::string, long>& after, const std::string& name) {
  // A counter absent from either snapshot gives "n/a" rather than a misleading difference. With
  // 120 before and 450 after, the result is "330".
  auto b = before.find(name);
  auto a = after.find(name);
  if (a == after.end() || b == before.end()) return "n/a";
  return std::to_string(a->second - b->second);
}

// kill -9 of the cloud, a restart on the same port, and the fleet's return.
void Driver::Storm() {
  // The baselines must be taken before the kill, because the robots' counters run on from their
  // start and only differences describe the storm.
  UpdateRobotStats();
  const long channels_before = robot_stats_.Number("channels");
  const long failures_before = robot_stats_.Number("dial_failures");
  const std::string hist_before = robot_stats_.Histogram("channels_per_robot");
  const auto tcp_before = ReadTcpCounters();

  const auto killed_at = Clock::now();
  cloud_->Kill();
  cloud_->Stop();  // reaps it
  // Nobody listens on the port during this pause, so a longer delay gives the robots more failed
  // attempts before the cloud returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(s_.restart_delay_ms));
  std::string error;
  const auto restart_at = Clock::now();
  // This replaces announced_ too, so the wait below starts from no names and every robot has to
  // appear in the new cloud's log.
  if (!StartCloud(&error)) {
    report_ << "storm: the cloud did not restart: " << error << "\n";
    return;
  }
  const auto listening_at = Clock::now();
  const auto tcp_listening = ReadTcpCounters();
  const bool all_back =
      WaitForRobots(s_.robots, Clock::now() + std::chrono::seconds(s_.timeout_seconds));
  const auto back_at = Clock::now();
  const auto tcp_back = ReadTcpCounters();
  // Read before the 10 second pause, so that channels made until everyone was back can be told
  // apart from those made later.
  UpdateRobotStats();
  const long channels_back = robot_stats_.Number("channels");
  // Connections that come after everyone is back (a channel's own
  // reconnect that loses the race) show up here.
  std::this_thread::sleep_for(10s);
  announced_->Update();
  UpdateRobotStats();
  const auto tcp_tail = ReadTcpCounters();

  report_ << std::fixed << std::setprecision(2) << "storm: kill -9 of the cloud, restart after "
          << s_.restart_delay_ms << " ms (listening " << Seconds(listening_at - restart_at)
          << " s after the restart began)\n"
          << "  all " << s_.robots << " back: " << (all_back ? "yes" : "NO") << ", "
          << Seconds(back_at - killed_at) << " s after the kill, "
          << Seconds(back_at - listening_at) << " s after the cloud listened again\n"
          << "  robots announced by the new cloud: " << announced_->robots() << " robots in "
          << announced_->tunnels() << " tunnels (10 s after all were back)\n"
          << "  robot side: channels made " << channels_back - channels_before
          << " until all back, " << robot_stats_.Number("channels") - channels_before
          << " 10 s later; dials that saw "
          << "a failed attempt " << robot_stats_.Number("dial_failures") - failures_before << "\n"
          << "  channels per robot (count:robots) before " << hist_before << ", after "
          << robot_stats_.Histogram("channels_per_robot") << "\n";
  for (const char* name : {"Tcp.ActiveOpens", "Tcp.PassiveOpens", "Tcp.AttemptFails",
                           "Tcp.EstabResets", "TcpExt.ListenOverflows", "TcpExt.ListenDrops",
                           "TcpExt.TCPReqQFullDrop", "TcpExt.TCPTimeouts"}) {
    // All three columns are measured from tcp_before, so they are running totals: 100, 900 and 950
    // would mean 800 between listening and all back, then 50 more. Robots and cloud share one
    // network namespace, so both ends of each connection are counted.
    report_ << "  " << std::left << std::setw(24) << name << std::right << " until listening "
            << std::setw(6) << CounterDelta(tcp_before, tcp_listening, name) << "  until all back "
            << std::setw(6) << CounterDelta(tcp_before, tcp_back, name) << "  10 s later "
            << std::setw(6) << CounterDelta(tcp_before, tcp_tail, name) << "\n";
  }
  (void)killed_at;
}

int Driver::Run() {
  std::string error;
  // The cloud's own fd handling is part of what is measured: it starts with
  // a soft limit of 1024 and a hard limit with room for the fleet.
  base::RaiseHardFdLimit(static_cast<rlim_t>(4 * s_.robots + 4096), &error);
  base::SetSoftFdLimit(1024, &error);
  // Limits that could not be set do not stop the run, so their message is cleared before error is
  // used for the next step.
  error.clear();

  auto pki = cloud::MakeLocalhostPki(&error);
  if (!pki || !cloud::WritePkiFiles(s_.dir, *pki, &error)) {
    std::cerr << "fleet_sim: " << error << "\n";
    return 1;
  }
  // These names have to match what WritePkiFiles puts in the folder. The cloud gets the
  // certificate and key, the robots the CA file.
  ca_file_ = s_.dir + "/ca.pem";
  cert_file_ = s_.dir + "/server.pem";
  key_file_ = s_.dir + "/server.key";
  if (!StartCloud(&error)) {
    std::cerr << "fleet_sim: cannot start the cloud: " << error << "\n";
    return 1;
  }
  std::this_thread::sleep_for(1s);
  // The sample with no robot connected is the base that the per-robot figures subtract, so it has
  // to come before the first robots process.
  const Sample idle = Measure(cloud_->pid());

  const auto robots_start = Clock::now();
  // Splits the fleet into consecutive ranges. For 2500 robots at 1000 per process, first is 0,
  // 1000 and 2000, and the counts are 1000, 1000 and 500. The ranges do not overlap, which keeps
  // the robots' indexes unique across processes.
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
  // A timeout is not the end of the run: the later measurements are still made with the robots
  // that did connect, the report says "NO", and the exit status becomes 1.
  const bool all =
      WaitForRobots(s_.robots, Clock::now() + std::chrono::seconds(s_.timeout_seconds));
  const auto connected_at = Clock::now();
  const auto tcp_connected = ReadTcpCounters();
  UpdateRobotStats();

  report_ << "fleet: " << s_.robots << " robots against "
          << (s_.bare ? "the bare gRPC server" : "robot-cloud") << ", dialling " << s_.target_host
          << ":" << kTunnelPort << "\n";
  for (const auto& note : announced_->notes()) report_ << "  cloud: " << note << "\n";
  report_ << std::fixed << std::setprecision(2) << "all connected: " << (all ? "yes" : "NO") << " ("
          << announced_->robots() << " robots, " << announced_->tunnels() << " tunnels), "
          << Seconds(connected_at - robots_start) << " s after the robots started"
          << "; connect() calls " << CounterDelta(tcp_start, tcp_connected, "Tcp.ActiveOpens")
          << ", refused or failed " << CounterDelta(tcp_start, tcp_connected, "Tcp.AttemptFails")
          << ", robot channels " << robot_stats_.Number("channels") << "\n";

  std::this_thread::sleep_for(std::chrono::seconds(s_.settle_seconds));
  // Taken after the settling pause, so that memory used for the burst of handshakes has had time
  // to be given back.
  const Sample held = Measure(cloud_->pid());
  Sample robots_sample;
  for (const auto& process : robots_) {
    const Sample one = Measure(process->pid());
    robots_sample.rss_kib += one.rss_kib;
    robots_sample.threads += one.threads;
    robots_sample.fds += one.fds;
  }
  // The divisor is the number of robots asked for, not the number connected, so the per-robot
  // figures hold when all connected. For example, 51200 KiB idle and 251200 KiB held with 1000
  // robots gives 200 KiB per robot.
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

  // The bare server is started without an exposed port, so there is nothing to send pings through
  // in that mode.
  if (!s_.bare && s_.pings > 0) Pings();
  if (!s_.bare) {
    const Sample after_pings = Measure(cloud_->pid());
    report_ << std::setprecision(1) << "cloud after the pings: RSS " << after_pings.rss_kib / 1024.0
            << " MiB, private " << after_pings.private_kib / 1024.0 << " MiB, threads "
            << after_pings.threads << "\n";
  }
  if (s_.storm) {
    // The storm comes last because it replaces the cloud process: the idle and held samples belong
    // to the first one, and cloud_->pid() is a different process afterwards.
    Storm();
    std::this_thread::sleep_for(std::chrono::seconds(s_.settle_seconds));
    const Sample after = Measure(cloud_->pid());
    report_ << std::setprecision(1) << "restarted cloud with every robot connected: RSS "
            << after.rss_kib / 1024.0 << " MiB, private " << after.private_kib / 1024.0
            << " MiB, threads " << after.threads << ", fds " << after.fds << "\n";
  }
  std::cout << report_.str() << std::flush;
  // The robots stop before the cloud, so they do not spend their last moments redialling a dead
  // port.
  for (auto& process : robots_) process->Stop();
  cloud_->Stop();
  // The status reflects the first connection of the fleet; how the storm went is told in the
  // report.
  return all ? 0 : 1;
}

int RunDriver(const Flags& flags) {
  RunSettings s;
  s.robots = GetNumber(flags, "robots", 0);
  if (s.robots <= 0) {
    std::cerr << "fleet_sim run: --robots N is needed\n" << kUsage;
    return 2;
  }
  const std::string cloud = Get(flags, "cloud", "robot-cloud");
  if (cloud != "robot-cloud" && cloud != "bare") {
    std::cerr << "fleet_sim run: --cloud is robot-cloud or bare\n";
    return 2;
  }
  s.bare = cloud == "bare";
  std::error_code ec;
  // The default robot-cloud path is found from this program's own place, not the working
  // directory: /b/bench/fleet_sim gives /b/robot-cloud/robot-cloud. The error_code form does not
  // throw when the link cannot be read.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  s.robot_cloud = Get(flags, "robot-cloud",
                      (self.parent_path().parent_path() / "robot-cloud/robot-cloud").string());
  s.target_host = Get(flags, "target-host", "127.0.0.1");
  s.pings = GetNumber(flags, "pings", s.robots);
  // At least one worker is needed, since with none Pings would send nothing.
  s.ping_in_flight = std::max(1L, GetNumber(flags, "ping-in-flight", 1));
  s.settle_seconds = GetNumber(flags, "settle-seconds", 5);
  s.storm = Get(flags, "storm", "yes") == "yes";
  s.restart_delay_ms = GetNumber(flags, "restart-delay-ms", 0);
  s.timeout_seconds = GetNumber(flags, "timeout-seconds", 600);
  // Run steps through the fleet by this number, so 0 would leave its loop standing still.
  s.robots_per_process = std::max(1L, GetNumber(flags, "robots-per-process", 1000));
  s.dir = Get(flags, "dir", "");
  if (s.dir.empty()) {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/fleet_sim.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      std::cerr << "fleet_sim: cannot make a folder in /tmp\n";
      return 1;
    }
    s.dir = tmpl;
  }
  // Checked before the namespace and the certificates are made, so a wrong path fails early with a
  // clear message.
  if (!s.bare && access(s.robot_cloud.c_str(), X_OK) != 0) {
    std::cerr << "fleet_sim: no robot-cloud at " << s.robot_cloud << " (--robot-cloud PATH)\n";
    return 1;
  }
  // Before any thread: the namespace is this thread's, and children inherit it.
  if (std::string error = EnterPrivateNetwork(); !error.empty()) {
    std::cerr << "fleet_sim: " << error << "\n";
    return 1;
  }
  std::cerr << "fleet_sim: files in " << s.dir << std::endl;
  return Driver(s).Run();
}

int Main(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  // Maps each role to the options it accepts and the function that runs it. A new option has to be
  // added to its set here, or ParseFlags turns it down before the role can read it.
  const std::map<std::string, std::pair<std::set<std::string>, int (*)(const Flags&)>> roles = {
      {"run",
       {{"robots", "cloud", "robot-cloud", "target-host", "pings", "ping-in-flight",
         "settle-seconds", "storm", "restart-delay-ms", "timeout-seconds", "dir",
         "robots-per-process"},
        &RunDriver}},
      {"robots", {{"target", "ca", "count", "first", "stack-kib"}, &RunRobots}},
      {"bare-cloud", {{"listen", "cert", "key"}, &RunBareCloud}},
  };
  auto it = roles.find(role);
  if (it == roles.end()) {
    std::cerr << kUsage;
    return 2;
  }
  auto flags = ParseFlags(argc, argv, it->second.first);
  if (!flags) {
    std::cerr << kUsage;
    return 2;
  }
  return it->second.second(*flags);
}

}  // namespace
}  // namespace robotagent::bench

int main(int argc, char** argv) { return robotagent::bench::Main(argc, argv); }
