// Many simulated robots in one process, each built on the robot's own end of
// the tunnel exactly as a connection cycle of the agent builds it
// (connection_cycle.cpp): a channel of its own, the agent's dial
// (WaitUntilConnected), the agent's serving half (ServeTunnel: the ping
// service and server reflection, the identity metadata, Serve); and a new
// cycle at once when the tunnel ends.
//
// What differs from the agent, and why:
//  - identity: "hostname" and "robotname" are the robot's name ("sim-00042"),
//    so the cloud tells the robots apart;
//  - trust: the CA file given, not the system bundle;
//  - each robot's channel uses a subchannel pool of its own
//    (GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL): gRPC shares one connection between
//    channels of a process whose target and settings are equal, and every
//    robot needs a TCP and TLS connection of its own, as on a real fleet.
//
// Threads: every robot runs its cycles on a thread of its own (the thread
// that serves its tunnel's receive loop), and each open tunnel has the send
// queue's writer thread: two threads per connected robot. Threads this
// process starts get small stacks (see SetSmallThreadStacks).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace robotagent::bench {

struct FleetOptions {
  int count = 0;        // robots
  int first_index = 0;  // the first robot is named sim-<first_index>, zero-padded to 5 digits
  std::string target;   // host:port of the cloud
  std::string ca_pem;   // the roots the robots trust
};

// Counts over the whole fleet; any thread may read them at any time.
struct FleetCounters {
  std::atomic<int64_t> channels{0};       // channels made: one per cycle
  std::atomic<int64_t> dial_failures{0};  // dials that saw the channel in TRANSIENT_FAILURE
  std::atomic<int64_t> tunnels{0};        // tunnels opened and over (counted as Serve returns)
  std::atomic<int64_t> cycles{0};         // cycles ended (Serve returned)
  std::atomic<int> serving{0};            // robots inside Serve now
};

// The name of robot `index`: "sim-00042".
std::string RobotName(int index);

// Makes threads started from now on in this process (std::thread and gRPC's
// included) get `bytes` of stack unless they ask for another size. Call
// before any thread is started. False when the system refused.
bool SetSmallThreadStacks(std::size_t bytes);

// Thread safety: every method may be called from any thread.
class SimulatedFleet {
 public:
  // Starts the robots' threads, which run until the process ends (a fleet
  // is never destroyed: end the process). Never blocks on the network.
  // nullptr and `error` when not one robot could be started; fewer robots
  // than asked (size()) when the system refused a thread on the way.
  static SimulatedFleet* Start(const FleetOptions& options, std::string* error);

  int size() const { return started_.load(); }
  const FleetCounters& counters() const { return counters_; }
  // Channels (cycles begun) of each robot so far, by index - first_index.
  std::vector<int> ChannelsPerRobot() const;

 private:
  explicit SimulatedFleet(const FleetOptions& options);
  void Run(int slot);

  const FleetOptions options_;
  FleetCounters counters_;
  std::atomic<int> started_{0};
  std::unique_ptr<std::atomic<int>[]> channels_per_robot_;
};

}  // namespace robotagent::bench
