#include "robot-cloud/robots.h"

#include <utility>

#include "robot-cloud/robot_record.h"

namespace robotagent::robotcloud {

namespace {

bool Matches(const cloud::Tunnel& tunnel, const std::string& selector) {
  std::string number = selector.starts_with("#") ? selector.substr(1) : selector;
  if (!number.empty() && number == std::to_string(tunnel.id())) return true;
  // A name shaped like a tunnel reference names no robot: "3" is tunnel 3.
  if (IsReferenceShaped(selector)) return false;
  // A robot that proved who it is answers to that name only: another
  // robot's metadata must not make it reachable under a name it claims.
  if (!tunnel.robot_identity().empty()) return selector == tunnel.robot_identity();
  const auto& metadata = tunnel.opening_metadata();
  return selector == FirstValue(metadata, "hostname") ||
         selector == FirstValue(metadata, "robotname");
}

}  // namespace

std::string FirstValue(const cloud::Metadata& metadata, const std::string& key) {
  auto it = metadata.find(key);
  return it == metadata.end() || it->second.empty() ? "" : it->second.front();
}

std::string Label(const cloud::Tunnel& tunnel) {
  std::string label = "#" + std::to_string(tunnel.id());
  if (!tunnel.robot_identity().empty()) return label + " " + tunnel.robot_identity();
  std::string host = FirstValue(tunnel.opening_metadata(), "hostname");
  return host.empty() ? label : label + " " + host;
}

std::vector<std::shared_ptr<cloud::Tunnel>> MatchingRobots(
    cloud::CloudPeer& peer, const std::optional<std::string>& selector) {
  std::vector<std::shared_ptr<cloud::Tunnel>> found;
  for (auto& tunnel : peer.Tunnels()) {
    if (!tunnel->robot_closed() && (!selector || Matches(*tunnel, *selector))) {
      found.push_back(std::move(tunnel));
    }
  }
  return found;
}

}  // namespace robotagent::robotcloud
