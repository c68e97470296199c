// How the cloud names a robot and describes it in the robots' directory
// (robot_tunnel.RobotService), from what its tunnel tells: the opening
// metadata ("hostname", "services", "robotname") and, when it could be read,
// the services its reflection lists with their methods.
//
// The robot key:
//  - a robot that proved who it is (a client certificate from the robots'
//    CA, Tunnel::robot_identity) is named by its certificate's subject common
//    name; its metadata names are shown in its record but decide nothing;
//  - any other robot: its "hostname" entry (its robot id) when it is not
//    empty, else its "robotname" entry (the operating system's host name);
//  - a name never takes the form of a tunnel reference ("#3", "3",
//    "#3@node", anything with "@"): such a metadata value counts as empty;
//  - a robot whose name is empty, or whose name a newer live tunnel holds,
//    is keyed by its tunnel instead: "#N@NODE", its tunnel number on the
//    node NODE (the node's forwarding address). Such a key stays unique
//    across the fleet and still reaches that very tunnel.
// Why the newest tunnel wins a name: a robot whose path died silently
// reconnects long before its old tunnel is noticed as dead, so the older of
// two tunnels with one name is most often a stale one, and the name must
// reach the robot as it is now. Two distinct robots that share a name (a
// cloned image) both stay listed and callable, the older under its tunnel
// key, and the listing shows the clash. A robot that proved who it is is
// never displaced by one that did not: of the live tunnels of one name, the
// newest with that identity holds it.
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
// empty or absent). Only names that are valid gRPC metadata values, at most
// kMaxNameBytes long and not shaped like a tunnel reference count; others
// count as empty.
std::string RobotName(const cloud::Metadata& opening_metadata);
inline constexpr std::size_t kMaxNameBytes = 256;

// Whether `name` has a form that names a tunnel where robots are selected
// (robots.h, fleet.h): "#..." (a tunnel number or key), all digits (a
// tunnel number), or anything with "@" (a tunnel key, whose node part a
// node would dial). Such text never becomes a robot's name.
bool IsReferenceShaped(const std::string& name);

// Why a certificate's common name cannot be a robot's key (empty, too long,
// not a valid metadata value, shaped like a tunnel reference); "" when it
// can.
std::string IdentityProblem(const std::string& identity);

// The name a tunnel's robot is keyed by: its verified identity when it has
// one (none when that identity cannot be a key), else RobotName of its
// metadata. "" for a robot keyed by its tunnel.
std::string KeyName(const std::string& robot_identity, const cloud::Metadata& opening_metadata);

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
