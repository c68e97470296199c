// Internal to the cloud peer: the state of one tunnelled call that the
// tunnel's demultiplexer fills and the TunnelCall handle reads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "grpctunnel/v1/tunnel.pb.h"
#include "grpc-tunnel/cloud/metadata.h"
#include "grpc-tunnel/cloud/tunnel_call.h"

namespace robotagent::cloud {

struct TunnelCall::State {
  State(int64_t id, std::string method_name) : stream_id(id), method(std::move(method_name)) {}

  // Takes one robot frame of this call (demultiplexer thread). Returns true
  // when the frame closed the call.
  bool Deliver(const ::grpctunnel::v1::ServerToClient& frame);
  // The tunnel ended before the robot closed the call.
  void EndWithoutClose();

  const int64_t stream_id;
  const std::string method;

  std::mutex send_mu;  // held across all frames of one send of this call

  mutable std::mutex mu;
  std::condition_variable cv;  // signalled on every change below
  // State below is guarded by mu.
  std::optional<Metadata> headers;
  std::deque<std::string> messages;    // complete, not yet read
  std::optional<std::string> partial;  // message being reassembled
  int64_t partial_size = 0;            // its announced size
  std::optional<CallEnd> end;
  std::vector<std::string> violations;
};

}  // namespace robotagent::cloud
