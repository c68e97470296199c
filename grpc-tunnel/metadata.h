// gRPC metadata as the tunnel handles it, and its wire form.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "grpc-tunnel/tunnelpb/tunnelpb.h"

namespace robotagent::grpctunnel {

// Key to its values in order. Keys are kept exactly as received or set: no
// case is changed.
using Metadata = std::map<std::string, std::vector<std::string>>;

// One md entry per key. Empty metadata gives an empty map.
tunnelpb::Metadata toProto(const Metadata& md);
// One key per md entry; absent metadata (nullptr) gives empty metadata.
Metadata fromProto(const tunnelpb::Metadata* md);

// New metadata with every key of either; for a key in both, a's values then b's.
Metadata Join(const Metadata& a, const Metadata& b);

}  // namespace robotagent::grpctunnel
