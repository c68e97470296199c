// Internal to the cloud peer: the gRPC callback reactor of one
// OpenReverseTunnel call, which moves frames between gRPC and its Tunnel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <grpcpp/support/server_callback.h>

#include "grpc-tunnel/cloud/tunnel.h"
#include "grpc-tunnel/tunnelpb/tunnelpb.h"

namespace grpc {
class CallbackServerContext;
}

namespace robotagent::cloud {

// gRPC never runs this reactor's reactions inline inside its Start*
// operations, so the Tunnel may start operations while it holds its lock.
// gRPC runs one read reaction at a time: the Tunnel starts the next read
// only once it has handled the last frame.
// The reactor owns a reference to its Tunnel and deletes itself in OnDone.
class TunnelReactor final
    : public grpc::ServerBidiReactor<tunnelpb::ServerToClient, tunnelpb::ClientToServer> {
 public:
  // Makes the Tunnel of a newly arrived call, starts sending the response
  // headers and reading frames. The returned reactor goes to gRPC.
  static TunnelReactor* Open(grpc::CallbackServerContext* context, uint64_t tunnel_id,
                             std::size_t inbound_frame_limit, std::size_t call_buffer_limit,
                             bool end_when_robot_closes, std::shared_ptr<Tunnel>* tunnel);

  // Operations the Tunnel starts (with its lock held).
  void ReadNext();
  // more_follows: another frame is queued behind this one.
  void Write(const tunnelpb::ClientToServer* frame, bool more_follows);
  void FinishWith(const grpc::Status& status);

  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

 private:
  explicit TunnelReactor(std::shared_ptr<Tunnel> tunnel);

  const std::shared_ptr<Tunnel> tunnel_;
  tunnelpb::ServerToClient read_frame_;  // target of the one outstanding read
};

}  // namespace robotagent::cloud
