// The tunnel's wire messages and gRPC stubs, generated at build time from
// schemas/grpctunnel/v1/tunnel.proto, under the short name the tunnel code
// uses for them.
#pragma once

#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "grpctunnel/v1/tunnel.pb.h"

namespace robotagent {
namespace tunnelpb = ::grpctunnel::v1;
}  // namespace robotagent
