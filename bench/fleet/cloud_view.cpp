#include "bench/fleet/cloud_view.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>

#include "bench/common/directory_call.h"
#include "bench/fleet/log_follower.h"
#include "bench/fleet/network.h"
#include "cloud/robot_tunnel.pb.h"

namespace robotagent::bench {

namespace {

using namespace std::chrono_literals;

// Robot keys per GetRobotsStatus request: few enough that a request stays
// small for the cloud to take in, whatever the fleet's size.
constexpr std::size_t kKeysPerRequest = 1000;

class DirectoryView final : public CloudView {
 public:
  DirectoryView(int expose_port, std::vector<std::string> names)
      : port_(expose_port), unseen_(names.begin(), names.end()) {}

  long RobotsSeen() override {
    if (!Ready()) return seen_;
    // Only the robots not seen yet are asked about: the question shrinks as
    // the fleet connects, and so does what the cloud spends on it.
    if (unseen_.empty()) return seen_;
    // One connection while the fleet connects, closed once every robot has
    // been seen, so that the cloud's descriptors and memory are read without it.
    if (polling_ == nullptr) polling_ = Connect();
    const std::vector<std::string> keys(unseen_.begin(), unseen_.end());
    for (std::size_t first = 0; first < keys.size(); first += kKeysPerRequest) {
      robot_tunnel::GetRobotsStatusRequest request;
      const std::size_t end = std::min(keys.size(), first + kKeysPerRequest);
      for (std::size_t i = first; i < end; ++i) request.add_robot_keys(keys[i]);
      robot_tunnel::GetRobotsStatusResponse response;
      if (!CallDirectory(polling_, "GetRobotsStatus", request, &response, 10s).ok()) break;
      for (const std::string& key : response.active_robot_keys()) {
        if (unseen_.erase(key) > 0) ++seen_;
      }
    }
    if (unseen_.empty()) polling_.reset();
    return seen_;
  }

  Holding Held() override {
    robot_tunnel::ListRobotsResponse response;
    if (!Ready() ||
        !CallDirectory(Connect(), "ListRobots", robot_tunnel::ListRobotsRequest(), &response, 30s)
             .ok()) {
      return {};
    }
    Holding held;
    for (const auto& [key, robot] : response.robots()) {
      ++held.tunnels;
      // A robot's newest tunnel holds its name; older live ones are keyed
      // by their tunnel ("#N@NODE").
      if (!key.empty() && key[0] != '#') ++held.robots;
    }
    return held;
  }

 private:
  // robot-cloud opens its directory's port just after its robots' port.
  bool Ready() {
    ready_ = ready_ || PortListens(port_);
    return ready_;
  }

  // A channel of its own (gRPC shares one connection between equal channels
  // only while both live).
  std::shared_ptr<grpc::Channel> Connect() const {
    grpc::ChannelArguments args;
    // ListRobots answers with every robot's record: megabytes for 10,000.
    args.SetMaxReceiveMessageSize(-1);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                     grpc::InsecureChannelCredentials(), args);
  }

  const int port_;
  std::shared_ptr<grpc::Channel> polling_;  // while robots are not all seen
  bool ready_ = false;
  std::set<std::string> unseen_;
  long seen_ = 0;
};

class BareView final : public CloudView {
 public:
  explicit BareView(const std::string& output_file) : lines_(output_file) {}

  long RobotsSeen() override {
    Update();
    return static_cast<long>(seen_.size());
  }

  Holding Held() override {
    Update();
    std::set<std::string> names;
    for (const auto& [id, name] : live_) names.insert(name);
    return {.robots = static_cast<long>(names.size()), .tunnels = static_cast<long>(live_.size())};
  }

 private:
  // "tunnel N NAME" and "closed N" (bare_cloud.h); its other lines are for
  // people.
  void Update() {
    for (const std::string& line : lines_.NewLines()) {
      std::istringstream fields(line);
      std::string what, name;
      unsigned long long id = 0;
      if (!(fields >> what >> id)) continue;
      if (what == "tunnel" && fields >> name) {
        live_[id] = name;
        seen_.insert(name);
      } else if (what == "closed") {
        live_.erase(id);
      }
    }
  }

  LogFollower lines_;
  std::map<unsigned long long, std::string> live_;  // live tunnels: number to robot name
  std::set<std::string> seen_;
};

}  // namespace

std::unique_ptr<CloudView> RobotCloudView(int expose_port, std::vector<std::string> names) {
  return std::make_unique<DirectoryView>(expose_port, std::move(names));
}

std::unique_ptr<CloudView> BareCloudView(const std::string& output_file) {
  return std::make_unique<BareView>(output_file);
}

}  // namespace robotagent::bench
