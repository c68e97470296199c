// gRPC metadata as the tunnel handles it, and its wire form; the rules for
// which entries gRPC accepts and which belong to one hop only, shared by the
// robot's transport and the cloud's forwarders.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/support/string_ref.h>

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

// Metadata as gRPC hands it over (a server's client_metadata, a client's
// server metadata): every entry, the values of a key in gRPC's order, bytes
// as they are (binary values may hold any byte).
Metadata FromGrpc(const std::multimap<grpc::string_ref, grpc::string_ref>& entries);

// Whether gRPC accepts key and value as plain (non-binary) request metadata:
// keys of 0-9 a-z _ - . only, values of printable ASCII (any bytes for keys
// ending in "-bin"). gRPC aborts the process on anything else.
bool IsValidMetadataKey(const std::string& key);
bool IsValidMetadataValue(const std::string& key, const std::string& value);

// gRPC's and HTTP's own headers, which belong to each hop, not to the call:
// pseudo headers (":path"), every "grpc-*" key (grpc-timeout,
// grpc-accept-encoding, grpc-status, ...), "te", "content-type",
// "user-agent", "host", "accept-encoding", "connection". Exact: a key that
// differs in case is not one of them.
bool IsTransportKey(std::string_view key);

// What a forwarder carries from a call it received on into the next hop:
// every entry of `metadata` but the transport keys and the keys in
// `dropped` (the forwarder's own headers).
Metadata ForwardedMetadata(const Metadata& metadata,
                           std::initializer_list<std::string_view> dropped);

// One key and value per entry, in the order they go out.
using MetadataEntries = std::vector<std::pair<std::string, std::string>>;

// The entries of `metadata` that may go out on a gRPC call, as headers or
// trailers: keys lower-cased; the transport keys, the keys in `dropped`, and
// keys and values gRPC would abort on left out; in key order, a key's values
// in their order.
MetadataEntries SendableEntries(const Metadata& metadata,
                                std::initializer_list<std::string_view> dropped = {});

}  // namespace robotagent::grpctunnel
