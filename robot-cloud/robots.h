// Naming the connected robots: how robot-cloud's commands and its exposed
// gRPC server choose the robot a request is for, and how they name it in
// messages.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "grpc-tunnel/cloud/cloud_peer.h"

namespace robotagent::robotcloud {

// The request metadata key that names the robot.
inline constexpr char kRobotKey[] = "robot";

// The first value of `key` in the metadata; "" when there is none.
std::string FirstValue(const cloud::Metadata& metadata, const std::string& key);

// "#3 rb-17": the tunnel's number and the robot's verified identity, else
// its hostname, for messages.
std::string Label(const cloud::Tunnel& tunnel);

// The robots whose tunnel is still open on the robot's side that `selector`
// names: by tunnel number ("3" or "#3"), else by the identity a robot proved
// (its certificate's name; such a robot answers to nothing else), else by
// "hostname" or "robotname" (never a name shaped like a tunnel reference);
// every such robot without a selector. In order of arrival. Never blocks.
std::vector<std::shared_ptr<cloud::Tunnel>> MatchingRobots(
    cloud::CloudPeer& peer, const std::optional<std::string>& selector);

}  // namespace robotagent::robotcloud
