/*
 * Copies a buffer's slices into one string, and wraps a string as a single-slice buffer without a
 * copy.
 */
#include "robot-cloud/byte_buffers.h"

#include <utility>
#include <vector>

#include <grpcpp/support/slice.h>

namespace robotagent::robotcloud {

std::string ToString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  bytes.reserve(buffer.Length());
  for (const auto& slice : slices) {
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return bytes;
}

grpc::ByteBuffer ToByteBuffer(std::string message) {
  // The string object lives on the heap so that its bytes keep their address until gRPC drops the
  // last reference and the callback deletes it.
  auto* owned = new std::string(std::move(message));
  grpc::Slice slice(
      owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace robotagent::robotcloud
