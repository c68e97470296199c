// gRPC metadata as the cloud peer hands it to tests, and its conversion to and
// from the tunnel's wire form (grpctunnel.v1.Metadata).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "grpctunnel/v1/tunnel.pb.h"

namespace robotagent::cloud {

// One entry per value; the values of one key keep their order (std::multimap
// keeps insertion order among equal keys). Keys are stored exactly as they
// travel: no case is changed.
using Metadata = std::multimap<std::string, std::string>;

// Groups the values by key into the wire form. Empty metadata gives an empty map.
::grpctunnel::v1::Metadata MetadataToProto(const Metadata& metadata);

// One entry per value of every key of the wire form.
Metadata MetadataFromProto(const ::grpctunnel::v1::Metadata& proto);

// Values of one key, in order.
std::vector<std::string> MetadataValues(const Metadata& metadata, const std::string& key);

}  // namespace robotagent::cloud
