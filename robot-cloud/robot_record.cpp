/*
 * Turns what a tunnel tells about its robot into a key and a directory record. The key comes from
 * the verified identity when there is one, otherwise from the opening metadata, and both paths
 * apply the same length, character and reference-shape limits. An empty result from KeyName leaves
 * the robot to a TunnelKey, which ParseTunnelKey can split again. MakeRobotRecord takes the
 * finished key as given and adds host name and services.
 */
#include "robot-cloud/robot_record.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "grpc-tunnel/metadata.h"

namespace robotagent::robotcloud {

namespace {

std::string UsableValue(const cloud::Metadata& metadata, const std::string& key) {
  auto values = cloud::MetadataValues(metadata, key);
  if (values.empty()) return "";
  const std::string& value = values.front();
  // Only the first value counts: when it is too long or invalid the entry reads as empty, and
  // later values are not tried.
  if (value.size() > kMaxNameBytes || !grpctunnel::IsValidMetadataValue(key, value)) return "";
  return value;
}

// The entry as a name: never one shaped like a tunnel reference.
std::string NameValue(const cloud::Metadata& metadata, const std::string& key) {
  std::string value = UsableValue(metadata, key);
  return IsReferenceShaped(value) ? "" : value;
}

}  // namespace

bool IsReferenceShaped(const std::string& name) {
  if (name.starts_with("#") || name.find('@') != std::string::npos) return true;
  // all_of is true for an empty range, so without the empty check "" would count as a tunnel
  // number.
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string IdentityProblem(const std::string& identity) {
  if (identity.empty()) return "it has no subject common name";
  if (identity.size() > kMaxNameBytes) {
    return "its common name is longer than " + std::to_string(kMaxNameBytes) + " bytes";
  }
  if (!grpctunnel::IsValidMetadataValue("robot", identity)) {
    return "its common name is not printable text";
  }
  if (IsReferenceShaped(identity)) {
    return "its common name has the form of a tunnel reference (#..., all digits, or with @)";
  }
  return "";
}

std::string KeyName(const std::string& robot_identity, const cloud::Metadata& opening_metadata) {
  // An identity that cannot be a key yields "" and not RobotName, so a robot with a certificate
  // cannot gain a name through its metadata.
  if (!robot_identity.empty()) return IdentityProblem(robot_identity).empty() ? robot_identity : "";
  return RobotName(opening_metadata);
}

std::string RobotName(const cloud::Metadata& opening_metadata) {
  std::string name = NameValue(opening_metadata, "hostname");
  return name.empty() ? NameValue(opening_metadata, "robotname") : name;
}

std::string TunnelKey(uint64_t tunnel_id, const std::string& node) {
  return "#" + std::to_string(tunnel_id) + "@" + node;
}

std::optional<TunnelKeyParts> ParseTunnelKey(const std::string& key) {
  if (!key.starts_with("#")) return std::nullopt;
  const auto at = key.find('@');
  // An "@" at index 1 means no number, as in "#@n"; one at the very end means no node, as in
  // "#3@".
  if (at == std::string::npos || at == 1 || at + 1 == key.size()) return std::nullopt;
  TunnelKeyParts parts;
  const char* begin = key.data() + 1;
  const char* end = key.data() + at;
  auto [stop, error] = std::from_chars(begin, end, parts.tunnel_id);
  // from_chars reports a number past 64 bits as an error, and for "#3x@n" it stops at the x, short
  // of end.
  if (error != std::errc() || stop != end) return std::nullopt;
  parts.node = key.substr(at + 1);
  return parts;
}

std::optional<std::map<std::string, std::string>> ParseServicesEntry(const std::string& json) {
  google::protobuf::Struct object;
  if (!google::protobuf::util::JsonStringToMessage(json, &object).ok()) return std::nullopt;
  std::map<std::string, std::string> services;
  for (const auto& [name, value] : object.fields()) {
    // The cap counts kept strings, not members seen. A protobuf map has no defined order, so which
    // ones survive past the cap is unspecified.
    if (services.size() == kMaxServices) break;
    if (value.kind_case() == google::protobuf::Value::kStringValue) {
      services.emplace(name, value.string_value());
    }
  }
  return services;
}

robot_tunnel::Robot MakeRobotRecord(const std::string& key, const cloud::Metadata& opening_metadata,
                                    const std::optional<std::vector<ReflectedService>>& reflected) {
  robot_tunnel::Robot robot;
  robot.set_key(key);
  // UsableValue, not NameValue: this is for display, so a reference-shaped host name such as "3"
  // still shows.
  robot.set_hostname(UsableValue(opening_metadata, "robotname"));
  auto entries = cloud::MetadataValues(opening_metadata, "services");
  std::map<std::string, std::string> versions;
  if (!entries.empty()) versions = ParseServicesEntry(entries.front()).value_or(versions);
  auto& services = *robot.mutable_services();
  // An engaged but empty list yields no services; only nullopt falls back to the metadata entry.
  if (reflected) {
    for (const auto& service : *reflected) {
      robot_tunnel::ServiceDesc desc;
      desc.set_name(service.name);
      if (auto it = versions.find(service.name); it != versions.end()) {
        desc.set_version(it->second);
      }
      for (const auto& method : service.methods) *desc.add_methods() = method;
      for (const auto& stream : service.streams) *desc.add_streams() = stream;
      services[service.name] = std::move(desc);
    }
  } else {
    for (const auto& [name, version] : versions) {
      robot_tunnel::ServiceDesc desc;
      desc.set_name(name);
      desc.set_version(version);
      services[name] = std::move(desc);
    }
  }
  return robot;
}

}  // namespace robotagent::robotcloud
