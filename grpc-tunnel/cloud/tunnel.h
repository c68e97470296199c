// One reverse tunnel that a robot opened to the cloud peer, seen from the
// cloud: the cloud is the client of the calls carried inside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message_lite.h>
#include <grpcpp/support/status.h>

#include "base/sync.h"
#include "grpc-tunnel/cloud/tunnel_call.h"
#include "grpc-tunnel/tunnelpb/tunnelpb.h"

namespace robotagent::cloud {

class HeldBytes;
class TunnelReactor;
class TunnelTransport;
namespace testing {
class TunnelDriver;
}

// What a tunnel may hold and how it ends: from PeerOptions (see there).
struct TunnelSettings {
  std::size_t inbound_frame_limit = 1024;
  std::size_t call_buffer_limit = 64u << 20;
  std::size_t tunnel_buffer_limit = 64u << 20;
  std::size_t tunnel_send_limit = 64u << 20;
  std::chrono::milliseconds cancel_grace{10000};
  bool end_when_robot_closes = false;
};

inline constexpr std::chrono::milliseconds kDefaultSendTimeout{30000};

enum class RecvOutcome {
  kFrame,    // a frame was returned
  kTimeout,  // no frame within the time allowed; the robot may still send
  kEnded,    // the robot's side has ended and every frame it sent was returned
};

// A tunnel handle, from CloudPeer::AcceptTunnel or CloudPeer::Tunnels. It
// offers two levels of control; use ONE of them per tunnel:
//  - raw frames: Send / Post / Recv, where the test writes and checks every
//    frame; frames from the robot wait in a bounded queue for Recv;
//  - calls: StartCall / UnaryCall. From the first StartCall on, the tunnel's
//    one reader (an event on the peer's I/O thread, no thread of its own)
//    hands every frame from the robot straight to the call with its stream
//    ID; frames for no live call, and those that waited for Recv until
//    then, become stray frames (TakeStrayFrames). Recv then sees only the
//    end. Send and Post stay usable for frames that concern no call of
//    this level.
// End, the waits and the state queries work at both levels.
//
// Threads: every public method may be called from any thread at any time,
// except that Recv is for one reader at a time. No method holds a lock while
// it waits, and none runs a call's observer. Frames go to the robot in the
// order they were queued, one write at a time; a frame that has others
// queued behind it goes with gRPC's buffer hint, so a burst leaves in one
// write.
//
// Lifetime: the gRPC call keeps the tunnel alive until it is over; handles
// may be kept after that and then report the ended state. When the robot's
// side ends (half-close, cancel, broken connection) or the tunnel is over,
// every call still open ends with UNAVAILABLE, and new calls are refused.
// A call ends, and the tunnel forgets it, when the robot closes it, when it
// goes over what it may hold (RESOURCE_EXHAUSTED, and a cancel to the
// robot), or PeerOptions::cancel_grace after TunnelCall::Cancel when the
// robot never closes it (CANCELLED); a frame for it that comes later is a
// stray.
//
// Bounds, whatever the robot does (see PeerOptions): what it makes the
// tunnel hold (held_bytes: tunnel_buffer_limit, and each call's
// CallOptions::buffer_limit), what waits to be written to it (unsent_bytes:
// tunnel_send_limit, applied by TunnelCall::SendMessage), stray frames
// (kStrayFrameLimit, kStrayByteLimit) and the frame-rule breaches recorded
// per call.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  ~Tunnel();

  // The identity accessors never block and stay valid after the end.
  // A number the cloud peer gives each tunnel, from 1 upwards.
  uint64_t id() const { return id_; }
  // The request metadata of the robot's OpenReverseTunnel call (the robot
  // sends "hostname", "services", "robotname"), as gRPC delivered it.
  const Metadata& opening_metadata() const { return opening_metadata_; }
  // The robot's address as gRPC reports it, e.g. "ipv4:127.0.0.1:50512".
  const std::string& peer() const { return peer_; }
  // Who the robot proved to be: the subject common name of the client
  // certificate the peer verified against PeerOptions::robot_ca_pem; ""
  // when the peer asks robots for no certificate. Unlike anything in
  // opening_metadata(), a robot cannot claim another's.
  const std::string& robot_identity() const { return robot_identity_; }

  // ---- Raw frames ----

  // Queues a frame for the robot and blocks until gRPC has taken it, at most
  // `timeout`. False when the tunnel is ending or over, when an earlier
  // write failed, or on timeout; after a timeout the frame stays queued and
  // may still be sent.
  bool Send(const tunnelpb::ClientToServer& frame,
            std::chrono::milliseconds timeout = kDefaultSendTimeout) EXCLUDES(mu_);

  // Queues a frame for the robot; never blocks. False when the tunnel is
  // ending or over, or an earlier write failed.
  bool Post(tunnelpb::ClientToServer frame) EXCLUDES(mu_);

  // The next frame the robot sent, in order; blocks up to `timeout`. nullopt
  // on timeout or once the robot's side has ended and every frame was
  // returned (at once from then on); `outcome` tells which. At most
  // `inbound_frame_limit` frames, and about `tunnel_buffer_limit` bytes, wait
  // here: past that the tunnel stops reading from the robot until Recv
  // takes some.
  std::optional<tunnelpb::ServerToClient> Recv(std::chrono::milliseconds timeout,
                                               RecvOutcome* outcome = nullptr) EXCLUDES(mu_);

  // Ends the tunnel from the cloud with `status`: OK is a clean end (the
  // robot's Recv sees end-of-stream), an error status reaches the robot as
  // that error. Frames already queued are written first. Never blocks.
  // False when the tunnel was already ending or over.
  bool End(const grpc::Status& status) EXCLUDES(mu_);

  // Block up to `timeout`; true at once when the state is already reached.
  // True once the robot's sending side is over: it half-closed, the call was
  // cancelled, or the call ended.
  bool WaitRobotClosed(std::chrono::milliseconds timeout) EXCLUDES(mu_);
  // True once the gRPC call is completely over (both sides).
  bool WaitDone(std::chrono::milliseconds timeout) EXCLUDES(mu_);

  // State queries; never block.

  bool robot_closed() const EXCLUDES(mu_);
  bool done() const EXCLUDES(mu_);
  // The call was cancelled: the robot cancelled it, its connection broke, or
  // the server cut it at shutdown.
  bool cancelled() const EXCLUDES(mu_);

  // Runs `callback` once when the robot's side is over (see robot_closed):
  // on the peer's I/O thread that saw it, with no lock of the tunnel held; at once
  // on the calling thread when it is over already. The callback must not
  // block; the tunnel holds it until then.
  void OnRobotClosed(std::function<void()> callback) EXCLUDES(mu_);

  // ---- Calls through the tunnel ----

  // Opens a call by queueing new_stream (never blocks). The stream ID is the
  // next free one from an internal counter (starting at 1, never the same
  // twice) unless `stream_id` is given; a given ID of a call forgotten after
  // a cancel may meet that call's late frames. With an `observer`, the
  // call's events go to it (see CallObserver) and the blocking waits see
  // only the end; the tunnel holds the observer until it has seen OnClose.
  // The call may hold PeerOptions::call_buffer_limit bytes of responses.
  // nullptr when the tunnel is ending or over or the robot's side has
  // ended, or when the given ID is live on this tunnel.
  std::shared_ptr<TunnelCall> StartCall(const std::string& method, const Metadata& metadata = {},
                                        std::optional<int64_t> stream_id = std::nullopt,
                                        std::shared_ptr<CallObserver> observer = nullptr)
      EXCLUDES(mu_);
  // The same, with the call's options (its observer, stream ID and buffer
  // limit: see CallOptions).
  std::shared_ptr<TunnelCall> StartCall(const std::string& method, const Metadata& metadata,
                                        CallOptions options) EXCLUDES(mu_);

  // One unary call: new_stream, the request in one frame and half_close,
  // queued together, then the response and the close, all within `timeout`.
  // Blocks the calling thread until then. On an ended tunnel: UNAVAILABLE at
  // once. A request passed as an rvalue travels without being copied.
  //
  // With `response`, the response message is parsed into it straight from
  // the frames it came in, and UnaryResult::response stays empty; a response
  // that does not parse is INTERNAL. What `response` holds after a call that
  // did not end OK means nothing.
  //
  // The wait costs two thread hand-offs per call: the peer's I/O thread
  // writes the frames after the first and reads the answer, then wakes the
  // caller. Code that makes many calls drives them with StartCall and an
  // observer instead, where each call's events run on the I/O thread itself
  // (10-20% more calls per second one at a time, measured with
  // tunnel_bench's --cloud-calls driven).
  UnaryResult UnaryCall(const std::string& method, std::string request, const Metadata& metadata,
                        std::chrono::milliseconds timeout,
                        google::protobuf::MessageLite* response = nullptr) EXCLUDES(mu_);

  // Frames the reader found no live call for (for example frames that follow
  // a call's close_stream), oldest first, for tests: at most kStrayFrameLimit
  // frames and kStrayByteLimit bytes are kept, the oldest dropped first, and
  // a frame larger than that not at all. Never blocks; works after the end
  // too.
  std::vector<tunnelpb::ServerToClient> TakeStrayFrames() EXCLUDES(mu_);
  static constexpr std::size_t kStrayFrameLimit = 64;
  static constexpr std::size_t kStrayByteLimit = 64u << 10;

  // Bytes of the robot's frames this tunnel holds now: messages being
  // reassembled, messages its calls have not read, frames waiting for Recv,
  // stray frames. Past PeerOptions::tunnel_buffer_limit, the call whose
  // frame would go over ends with RESOURCE_EXHAUSTED and is cancelled, and
  // at the raw level the tunnel stops reading until Recv takes frames.
  // Never blocks.
  std::size_t held_bytes() const;

  // Bytes of frames queued for the robot and not yet written. Past
  // PeerOptions::tunnel_send_limit, TunnelCall::SendMessage refuses new
  // messages and holds back the `sent` of those written (see there).
  // Never blocks.
  std::size_t unsent_bytes() const EXCLUDES(mu_);

 private:
  friend class TunnelReactor;
  friend class testing::TunnelDriver;
  friend class CloudPeer;
  friend class TunnelCall;

  struct PendingWrite {
    tunnelpb::ClientToServer frame;
    uint64_t seq = 0;
    std::size_t bytes = 0;  // the frame's size on the wire
    // A call's frame that goes unwritten once the call is cancelled or
    // over (not new_stream, a cancel, or a raw frame).
    bool droppable = false;
    std::function<void(bool)> sent;  // called once when settled; may be empty
  };
  // A written message's `sent`, held until the tunnel is back under its
  // bound.
  struct Parked {
    int64_t stream_id = 0;
    std::function<void(bool)> sent;
  };
  using CallMap = std::map<int64_t, std::shared_ptr<TunnelCall::State>>;
  // Callbacks of settled writes, run once the lock is released.
  using SentCallbacks = std::vector<std::pair<std::function<void(bool)>, bool>>;

  Tunnel(uint64_t id, Metadata opening_metadata, std::string peer, std::string robot_identity,
         const TunnelSettings& settings);

  // Called by the transport (on the peer's I/O thread), one event at a time.
  void OnReadDone(bool ok, tunnelpb::ServerToClient* frame) EXCLUDES(mu_);
  void OnWriteDone(bool ok) EXCLUDES(mu_);
  void OnCancel() EXCLUDES(mu_);
  void OnDone() EXCLUDES(mu_);
  // Ends the cancelled calls the robot has not closed within the grace.
  void OnWake() EXCLUDES(mu_);

  // Queues `frames` together; `sent` goes with the last. False (and nothing
  // queued) when the tunnel takes no more frames.
  bool PostFrames(std::vector<tunnelpb::ClientToServer>&& frames, std::function<void(bool)> sent)
      EXCLUDES(mu_);
  bool AcceptsFramesLocked() const REQUIRES(mu_);
  // Queues a call's frames (SendMessage, HalfClose): false (and nothing
  // queued) when the tunnel takes no more frames, the call is cancelled or
  // over, or, when `bounded`, the tunnel holds more than its bound unsent.
  bool PostCallFrames(const TunnelCall::State& call, std::vector<tunnelpb::ClientToServer>&& frames,
                      std::function<void(bool)> sent, bool bounded) EXCLUDES(mu_);
  // TunnelCall::Cancel: drops the call's unwritten frames and queues the cancel.
  bool CancelCall(const TunnelCall::State& call) EXCLUDES(mu_);
  // The call is in calls_ and not cancelled.
  bool LiveLocked(const TunnelCall::State& call) const REQUIRES(mu_);
  void ForgetCallLocked(CallMap::iterator it) REQUIRES(mu_);
  void CancelLocked(int64_t stream_id, SentCallbacks* callbacks) REQUIRES(mu_);
  // Drops the call's frames not yet handed to gRPC, and its parked `sent`s;
  // their callbacks (false) go to `callbacks`.
  void DropCallWritesLocked(int64_t stream_id, SentCallbacks* callbacks) REQUIRES(mu_);
  // Hands the parked `sent`s to `callbacks` (true) once under the bound.
  void ReleaseParkedLocked(SentCallbacks* callbacks) REQUIRES(mu_);
  void QueueLocked(tunnelpb::ClientToServer&& frame, std::function<void(bool)> sent, bool droppable)
      REQUIRES(mu_);
  void StartNextWriteLocked() REQUIRES(mu_);
  void MaybeFinishLocked() REQUIRES(mu_);
  void ResumeReadLocked() REQUIRES(mu_);
  void AddStrayLocked(tunnelpb::ServerToClient&& frame) REQUIRES(mu_);
  // Drops every queued write; their callbacks go to `callbacks`.
  void DropWritesLocked(SentCallbacks* callbacks) REQUIRES(mu_);
  // Refuses new calls and hands out the open ones, to be ended by the caller.
  std::vector<std::shared_ptr<TunnelCall::State>> TakeCallsLocked() REQUIRES(mu_);
  static void EndCalls(const std::vector<std::shared_ptr<TunnelCall::State>>& calls);

  // StartCall, with a first request message and the half-close queued with
  // the new_stream when given.
  std::shared_ptr<TunnelCall> Open(const std::string& method, const Metadata& metadata,
                                   CallOptions options, std::optional<std::string> request,
                                   bool half_close) EXCLUDES(mu_);
  // Whether the raw level takes the robot's next frame now.
  bool InboundHasRoomLocked() const REQUIRES(mu_);

  const uint64_t id_;
  const Metadata opening_metadata_;
  const std::string peer_;
  const std::string robot_identity_;
  const std::size_t inbound_frame_limit_;
  const std::size_t call_buffer_limit_;
  const bool end_when_robot_closes_;
  const std::size_t send_limit_;
  const std::chrono::milliseconds cancel_grace_;

  // The queues below are lists, not deques: an idle tunnel's queues are
  // empty, and an empty std::deque already holds about 570 bytes (its map
  // and first block), which for three queues was a third of what the cloud
  // end kept per idle tunnel. A list holds nothing while empty.
  mutable base::Mutex mu_;
  base::CondVar state_cv_;    // robot_closed_, done_ and settled writes change
  base::CondVar inbound_cv_;  // inbound_ grows or the robot's side ends
  TunnelTransport* transport_ GUARDED_BY(mu_) = nullptr;  // null once the call is over
  // Raw level.
  std::list<tunnelpb::ServerToClient> inbound_ GUARDED_BY(mu_);
  bool read_paused_ GUARDED_BY(mu_) = false;  // no read outstanding
  bool robot_closed_ GUARDED_BY(mu_) = false;
  // OnRobotClosed's callbacks, run and dropped once robot_closed_ is set.
  std::vector<std::function<void()>> robot_closed_callbacks_ GUARDED_BY(mu_);
  bool cancelled_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  // Writes: the front is being written when write_in_flight_.
  std::list<PendingWrite> outbound_ GUARDED_BY(mu_);
  std::size_t outbound_bytes_ GUARDED_BY(mu_) = 0;  // their bytes
  std::list<Parked> parked_ GUARDED_BY(mu_);
  bool write_in_flight_ GUARDED_BY(mu_) = false;
  bool writes_failed_ GUARDED_BY(mu_) = false;
  uint64_t next_write_seq_ GUARDED_BY(mu_) = 1;
  uint64_t last_settled_seq_ GUARDED_BY(mu_) = 0;           // every write up to here finished
  uint64_t last_written_seq_ GUARDED_BY(mu_) = 0;           // every write up to here succeeded
  std::optional<grpc::Status> end_status_ GUARDED_BY(mu_);  // set by End (or a cancel)
  bool finish_started_ GUARDED_BY(mu_) = false;
  // Shared with the calls' states, which count their bytes there too.
  const std::shared_ptr<HeldBytes> held_;
  // Call level.
  bool route_calls_ GUARDED_BY(mu_) = false;  // the first StartCall happened
  bool calls_ended_ GUARDED_BY(mu_) = false;  // no call can get another frame
  CallMap calls_ GUARDED_BY(mu_);
  std::set<int64_t> cancelled_calls_ GUARDED_BY(mu_);  // of calls_, by TunnelCall::Cancel
  // Cancelled calls in order of their deadlines (the order of the cancels):
  // a call still in calls_ at its deadline ends with CANCELLED.
  struct Cancelling {
    std::chrono::steady_clock::time_point deadline;
    std::weak_ptr<TunnelCall::State> call;
  };
  std::deque<Cancelling> cancelling_ GUARDED_BY(mu_);
  bool wake_asked_ GUARDED_BY(mu_) = false;  // a WakeAt is outstanding
  int64_t next_stream_id_ GUARDED_BY(mu_) = 1;
  std::list<tunnelpb::ServerToClient> stray_ GUARDED_BY(mu_);
  std::size_t stray_bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace robotagent::cloud
