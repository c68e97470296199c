// One reverse tunnel that a robot opened to the cloud peer, seen from the
// cloud: the cloud is the client of the calls carried inside it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/support/status.h>

#include "grpctunnel/v1/tunnel.pb.h"
#include "grpc-tunnel/cloud/metadata.h"
#include "grpc-tunnel/cloud/tunnel_call.h"

namespace robotagent::cloud {

class TunnelReactor;

inline constexpr std::chrono::milliseconds kDefaultSendTimeout{30000};

enum class RecvOutcome {
  kFrame,    // a frame was returned
  kTimeout,  // no frame within the time allowed; the robot may still send
  kEnded,    // the robot's side has ended and every frame it sent was returned
};

// A tunnel handle, from CloudPeer::AcceptTunnel or CloudPeer::Tunnels. It
// offers two levels of control; use ONE of them per tunnel:
//  - raw frames: Send / Recv, where the test writes and checks every frame;
//  - calls: StartCall / UnaryCall, where a demultiplexer thread (started by
//    the first StartCall) takes every frame the robot sends and routes it to
//    the call with its stream ID. Once it runs, Recv must not be used: the
//    two would steal frames from each other. Send stays usable for frames
//    that concern no call of this level.
// End, the waits and the state queries work at both levels.
//
// Thread safety: every public method may be called from any thread at any
// time, except that Recv is for one reader at a time. Send calls from
// several threads are written in the order they took the tunnel's lock.
//
// Lifetime: the gRPC call keeps the tunnel alive until it is over; handles
// may be kept after that, and then report the ended state. The destructor
// joins the demultiplexer thread.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  ~Tunnel();

  // A number the cloud peer gives each tunnel, from 1 upwards.
  uint64_t id() const { return id_; }
  // The request metadata of the robot's OpenReverseTunnel call (the robot
  // sends "hostname", "services", "robotname"), as gRPC delivered it.
  const Metadata& opening_metadata() const { return opening_metadata_; }
  // The robot's address as gRPC reports it, e.g. "ipv4:127.0.0.1:50512".
  const std::string& peer() const { return peer_; }

  // ---- Raw frames ----

  // Queues a frame for the robot and waits until gRPC has taken it. False
  // when the tunnel is ending or over, when an earlier write failed, or on
  // timeout; after a timeout the frame stays queued and may still be sent.
  bool Send(const ::grpctunnel::v1::ClientToServer& frame,
            std::chrono::milliseconds timeout = kDefaultSendTimeout);

  // Queues a frame for the robot without waiting for gRPC to take it; frames
  // go out in the order they were queued. False when the tunnel is ending or
  // over, or an earlier write failed.
  bool Post(const ::grpctunnel::v1::ClientToServer& frame);

  // The next frame the robot sent, in order. nullopt on timeout or once the
  // robot's side has ended and every frame was returned; `outcome` tells
  // which. At most `inbound_frame_limit` frames wait here: past that the
  // tunnel stops reading from the robot until Recv takes one.
  std::optional<::grpctunnel::v1::ServerToClient> Recv(std::chrono::milliseconds timeout,
                                                       RecvOutcome* outcome = nullptr);

  // Ends the tunnel from the cloud with `status`: OK is a clean end (the
  // robot's Recv sees end-of-stream), an error status reaches the robot as
  // that error. Frames already queued by Send are written first. False when
  // the tunnel was already ending or over.
  bool End(const grpc::Status& status);

  // True once the robot's sending side is over: it half-closed, the call was
  // cancelled, or the call ended.
  bool WaitRobotClosed(std::chrono::milliseconds timeout);
  // True once the gRPC call is completely over (both sides).
  bool WaitDone(std::chrono::milliseconds timeout);

  bool robot_closed() const;
  bool done() const;
  // The call was cancelled: the robot cancelled it, its connection broke, or
  // the server cut it at shutdown.
  bool cancelled() const;

  // ---- Calls through the tunnel ----

  // Opens a call by sending new_stream. The stream ID is the next free one
  // from an internal counter (starting at 1) unless `stream_id` is given.
  // nullptr when the tunnel is over or the robot's side has ended, when the
  // given ID is live on this tunnel, or when the new_stream frame could not
  // be sent.
  std::shared_ptr<TunnelCall> StartCall(const std::string& method, const Metadata& metadata = {},
                                        std::optional<int64_t> stream_id = std::nullopt);

  // One unary call: new_stream, the request in one frame, half_close, then
  // the response and the close, all within `timeout`.
  UnaryResult UnaryCall(const std::string& method, const std::string& request,
                        const Metadata& metadata, std::chrono::milliseconds timeout);

  // Frames the demultiplexer found no live call for (for example frames that
  // follow a call's close_stream), oldest first; at most 1024 are kept.
  std::vector<::grpctunnel::v1::ServerToClient> TakeStrayFrames();

 private:
  friend class TunnelReactor;
  friend class CloudPeer;

  struct PendingWrite {
    ::grpctunnel::v1::ClientToServer frame;
    uint64_t seq;
  };

  Tunnel(uint64_t id, Metadata opening_metadata, std::string peer, std::size_t inbound_frame_limit,
         bool end_when_robot_closes);

  // Called by the reactor on gRPC threads.
  void OnReadDone(bool ok, ::grpctunnel::v1::ServerToClient* frame);
  void OnWriteDone(bool ok);
  void OnCancel();
  void OnDone();

  void StartNextWriteLocked();
  void MaybeFinishLocked();
  void ResumeReadLocked();
  std::optional<::grpctunnel::v1::ServerToClient> RecvUntil(
      std::optional<std::chrono::steady_clock::time_point> deadline, RecvOutcome* outcome);

  void DemuxLoop();
  void Route(::grpctunnel::v1::ServerToClient frame);
  void EndAllCalls();
  // Joins the demultiplexer thread; the tunnel must be over.
  void StopDemux();

  const uint64_t id_;
  const Metadata opening_metadata_;
  const std::string peer_;
  const std::size_t inbound_frame_limit_;
  const bool end_when_robot_closes_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // signalled on every change of the state below but inbound_
  std::condition_variable inbound_cv_;
  // Set once calls have started: frames are routed in OnReadDone.
  std::atomic<bool> route_inline_{false};  // signalled when inbound_ grows or the robot's side ends
  // State below is guarded by mu_.
  TunnelReactor* reactor_ = nullptr;  // null once the call is over
  std::deque<::grpctunnel::v1::ServerToClient> inbound_;
  bool read_paused_ = false;  // no read outstanding because inbound_ is full
  bool robot_closed_ = false;
  bool cancelled_ = false;
  bool done_ = false;
  std::deque<PendingWrite> outbound_;  // front is being written when write_in_flight_
  bool write_in_flight_ = false;
  bool writes_failed_ = false;
  uint64_t next_write_seq_ = 1;
  uint64_t last_settled_seq_ = 0;           // every write up to here finished, well or not
  uint64_t last_written_seq_ = 0;           // every write up to here succeeded
  std::optional<grpc::Status> end_status_;  // set by End (or by a cancel)
  bool finish_started_ = false;

  // Guards starting and joining the demultiplexer thread. Lock order:
  // demux_mu_, then mu_ or calls_mu_; the thread itself never takes it.
  std::mutex demux_mu_;
  std::thread demux_thread_;  // guarded by demux_mu_

  // The demultiplexer's table. Lock order: calls_mu_, then a call's lock.
  std::mutex calls_mu_;
  // Guarded by calls_mu_:
  std::map<int64_t, std::shared_ptr<TunnelCall::State>> calls_;
  int64_t next_stream_id_ = 1;
  bool demux_ended_ = false;
  std::deque<::grpctunnel::v1::ServerToClient> stray_;
};

}  // namespace robotagent::cloud
