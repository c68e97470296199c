/*
 * Runs each simulated robot as an endless loop on its own detached thread: make a channel, wait
 * until it connects, serve the tunnel, count the outcome, begin again. Start allocates the shared
 * fleet object and launches the threads, which update its atomic counters while other threads read
 * them. SetSmallThreadStacks has to run before Start for its size to reach these threads.
 */
#include "bench/fleet/simulated_fleet.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <pthread.h>

#include <cstdio>
#include <thread>

#include "channel_dial.h"
#include "connection_cycle.h"
#include "grpc-tunnel/tunnel_client.h"

namespace robotagent::bench {

namespace {

// Tells the fleet's counters whether a dial saw a failed connection attempt.
class DialObserver final : public CycleObserver {
 public:
  void Dialling(const std::string&, const std::string& last_error) override {
    // Stays true once set, so a dial with several failed attempts still counts as one failure.
    failed_ = failed_ || !last_error.empty();
  }
  void Serving(const std::string&, std::function<bool()>) override {}
  void ServingEnded() override {}
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

}  // namespace

std::string RobotName(int index) {
  char name[32];
  std::snprintf(name, sizeof name, "sim-%05d", index);
  return name;
}

bool SetSmallThreadStacks(std::size_t bytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // The size is checked first, so a value the library rejects leaves the process default as it
  // was.
  const bool ok =
      pthread_attr_setstacksize(&attr, bytes) == 0 && pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  return ok;
}

SimulatedFleet::SimulatedFleet(const FleetOptions& options)
    : options_(options), channels_per_robot_(new std::atomic<int>[options.count]) {
  for (int i = 0; i < options.count; ++i) channels_per_robot_[i] = 0;
}

SimulatedFleet* SimulatedFleet::Start(const FleetOptions& options, std::string* error) {
  // Never deleted: the robots' threads run until the process ends.
  auto* fleet = new SimulatedFleet(options);
  for (int slot = 0; slot < options.count; ++slot) {
    try {
      // slot is captured by value because the loop goes on changing it while the thread runs.
      std::thread([fleet, slot] { fleet->Run(slot); }).detach();
    } catch (const std::system_error& e) {
      *error = "robot " + std::to_string(slot) + ": cannot start a thread: " + e.what();
      // Threads already launched carry on, so the caller can get a smaller fleet together with a
      // filled error.
      break;
    }
    fleet->started_.fetch_add(1);
  }
  if (fleet->started_.load() == 0) return nullptr;
  return fleet;
}

std::vector<int> SimulatedFleet::ChannelsPerRobot() const {
  std::vector<int> counts(static_cast<std::size_t>(options_.count));
  for (int i = 0; i < options_.count; ++i) {
    // Each element is read atomically, but the result is no snapshot: robots may begin new cycles
    // during the copy.
    counts[static_cast<std::size_t>(i)] = channels_per_robot_[i];
  }
  return counts;
}

// One robot: the agent's connection cycles (main.cpp's loop around
// TunnelServer), one after another for ever.
void SimulatedFleet::Run(int slot) {
  // With first_index 1000, slot 42 becomes sim-01042, so processes given separate ranges do not
  // share names.
  const std::string name = RobotName(options_.first_index + slot);
  const TunnelSettings settings;  // the agent's defaults
  for (;;) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = options_.ca_pem;
    grpc::ChannelArguments args = grpctunnel::TunnelChannelArguments(settings.keepalive);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(options_.target, grpc::SslCredentials(tls), args);
    // Counted before the dial, so channels runs ahead of cycles by one for a robot still dialling
    // or serving.
    counters_.channels.fetch_add(1);
    channels_per_robot_[slot].fetch_add(1);

    DialObserver observer;
    WaitUntilConnected(channel, options_.target, observer);
    if (observer.failed()) counters_.dial_failures.fetch_add(1);

    counters_.serving.fetch_add(1);
    const grpctunnel::ServeResult result =
        ServeTunnel(channel, options_.target, settings,
                    RobotIdentity{.hostname = name, .robotname = name}, observer);
    counters_.serving.fetch_sub(1);
    counters_.cycles.fetch_add(1);
    // A cycle whose tunnel did not open counts in cycles but not here.
    if (result.opened) counters_.tunnels.fetch_add(1);
  }
}

}  // namespace robotagent::bench
