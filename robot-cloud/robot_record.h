// How the cloud names a robot and describes it in the robots' directory
// (robot_tunnel.RobotService), from what its tunnel tells: the opening
// metadata ("hostname", "services", "robotname") and, when it could be read,
// the services its reflection lists with their methods.
//
// The robot key:
//  - the robot's "hostname" entry (its robot id) when it is not empty, else
//    its "robotname" entry (the operating system's host name): its name;
//  - a robot whose name is empty, or whose name a newer live tunnel holds,
//    is keyed by its tunnel instead: "#N@NODE", its tunnel number on the
//    node NODE (the node's forwarding address). Such a key stays unique
//    across the fleet and still reaches that very tunnel.
// Why the newest tunnel wins a name: a robot whose path died silently
// reconnects long before its old tunnel is noticed as dead, so the older of
// two tunnels with one name is most often a stale one, and the name must
// reach the robot as it is now. Two distinct robots that share a name (a
// cloned image) both stay listed and callable, the older under its tunnel
// key, and the listing shows the clash.
//
// Plain functions; no state, no blocking.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cloud/robot_tunnel.pb.h"
#include "grpc-tunnel/cloud/tunnel_call.h"

namespace robotagent::robotcloud {

// The robot's name from its opening metadata ("" when both entries are
// empty or absent). Only names that are valid gRPC metadata values and at
// most kMaxNameBytes long count; others count as empty.
std::string RobotName(const cloud::Metadata& opening_metadata);
inline constexpr std::size_t kMaxNameBytes = 256;

// "#N@NODE": the key of a tunnel that holds no name.
std::string TunnelKey(uint64_t tunnel_id, const std::string& node);

// A tunnel key split up; nullopt when `key` is not one.
struct TunnelKeyParts {
  uint64_t tunnel_id = 0;
  std::string node;
};
std::optional<TunnelKeyParts> ParseTunnelKey(const std::string& key);

// The "services" entry: a JSON object of service name to version string.
// Members whose value is not a string are left out; nullopt when the text
// is not a JSON object. At most kMaxServices members are kept.
std::optional<std::map<std::string, std::string>> ParseServicesEntry(const std::string& json);
inline constexpr std::size_t kMaxServices = 256;

// One service as the robot's reflection describes it.
struct ReflectedService {
  std::string name;
  std::vector<robot_tunnel::MethodDesc> methods;  // unary methods
  std::vector<robot_tunnel::StreamDesc> streams;  // methods that stream either way
};

// The directory's record of a robot: key, host name (the "robotname" entry,
// the operating system's host name) and services. With `reflected`, the
// services are those the reflection lists, with their methods and streams,
// and their versions from the "services" entry; without it (the robot's
// reflection could not be read), the services of the "services" entry with
// their versions and no methods.
robot_tunnel::Robot MakeRobotRecord(const std::string& key, const cloud::Metadata& opening_metadata,
                                    const std::optional<std::vector<ReflectedService>>& reflected);

}  // namespace robotagent::robotcloud
