// Conversions between gRPC's byte buffers and the strings the cloud end's
// calls carry, for robot-cloud's forwarding servers (generic calls whose
// messages stay opaque bytes).
#pragma once

#include <string>

#include <grpcpp/support/byte_buffer.h>

namespace robotagent::robotcloud {

// The buffer's bytes in one string; empty when gRPC cannot read the buffer.
std::string ToString(const grpc::ByteBuffer& buffer);

// A buffer that owns the message's bytes without copying them.
grpc::ByteBuffer ToByteBuffer(std::string message);

}  // namespace robotagent::robotcloud
