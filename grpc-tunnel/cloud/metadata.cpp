/*
 * Converts gRPC metadata between the peer's multimap, with one entry per value, and the tunnel's
 * protobuf map, with one value list per key. A round trip keeps the order of values within a key.
 */
#include "grpc-tunnel/cloud/metadata.h"

namespace robotagent::cloud {

::grpctunnel::v1::Metadata MetadataToProto(const Metadata& metadata) {
  ::grpctunnel::v1::Metadata proto;
  auto& md = *proto.mutable_md();
  for (const auto& [key, value] : metadata) {
    md[key].add_val(value);
  }
  return proto;
}

Metadata MetadataFromProto(const ::grpctunnel::v1::Metadata& proto) {
  Metadata metadata;
  for (const auto& [key, values] : proto.md()) {
    // A key whose value list is empty leaves no entry behind.
    for (const auto& value : values.val()) {
      metadata.emplace(key, value);
    }
  }
  return metadata;
}

std::vector<std::string> MetadataValues(const Metadata& metadata, const std::string& key) {
  std::vector<std::string> values;
  auto [begin, end] = metadata.equal_range(key);
  for (auto it = begin; it != end; ++it) {
    values.push_back(it->second);
  }
  return values;
}

}  // namespace robotagent::cloud
