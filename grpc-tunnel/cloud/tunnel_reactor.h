// Internal to the cloud peer: one OpenReverseTunnel call on gRPC's
// completion-queue API, which moves frames between gRPC and its Tunnel.
//
// The peer runs its own I/O threads, each taking the events of its own
// completion queue; a tunnel stays on the queue it arrived on, so its events
// run one at a time and in order. gRPC's callback API ran every write done
// and every read on its own two polling threads, which hand the polling role
// to each other on every wake-up: at one call in flight that cost the cloud
// end about twelve context switches per call, most of its CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <grpcpp/alarm.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/async_stream.h>

#include "base/sync.h"
#include "grpc-tunnel/cloud/io_queue.h"
#include "grpc-tunnel/cloud/tunnel.h"
#include "grpc-tunnel/cloud/tunnel_transport.h"
#include "grpc-tunnel/tunnelpb/tunnelpb.h"

namespace grpc {
class ServerCompletionQueue;
}

namespace robotagent::cloud {

// Where arriving tunnels are taken, one per queue of the tunnels' events;
// owned by the peer, which keeps it until its I/O has ended.
struct TunnelListener {
  // Where the arrivals are taken (the I/O queue), and its gate.
  QueueGate* gate = nullptr;
  grpc::ServerCompletionQueue* queue = nullptr;
  // Where each tunnel's operations complete.
  IoQueue io;
  tunnelpb::TunnelService::AsyncService* service = nullptr;
  TunnelSettings settings;
  // The port requires and verifies a client certificate of every robot.
  bool robot_certificates = false;
  std::function<uint64_t()> next_tunnel_id;
  // Runs for each tunnel once its call is set up, on the thread that takes
  // arrivals.
  std::function<void(const std::shared_ptr<Tunnel>&)> arrived;
};

// Owns itself: made by Listen, deleted once its call is over (or when the
// request for a call fails at shutdown). gRPC never completes an operation
// inside the call that starts it, so the Tunnel may start operations while
// it holds its lock. One read, one write and one send of the initial
// metadata at a time: the Tunnel starts the next read only once it has
// handled the last frame, and the next write once the last is done.
class TunnelReactor final : public TunnelTransport {
 public:
  // Asks gRPC for the next tunnel a robot opens on `listener`'s queue.
  static void Listen(TunnelListener* listener);

  // Operations the Tunnel starts (with its lock held).
  void ReadNext() override EXCLUDES(mu_);
  void Write(const tunnelpb::ClientToServer* frame, bool more_follows) override EXCLUDES(mu_);
  void FinishWith(const grpc::Status& status) override EXCLUDES(mu_);
  // An alarm on the tunnel's queue; cancelled when the call is over, so a
  // tunnel that ends never waits for it.
  void WakeAt(std::chrono::steady_clock::time_point deadline) override EXCLUDES(mu_);

 private:
  enum class Event { kArrived, kMetadataSent, kRead, kWritten, kFinished, kDone, kWoken };

  using Tag = EventTag<TunnelReactor, Event>;
  friend Tag;

  explicit TunnelReactor(TunnelListener* listener);

  void OnEvent(Event event, bool ok) EXCLUDES(mu_);
  // The call arrived: makes its Tunnel, sends the response headers and
  // starts reading.
  void Open();
  // Starts one operation through the queue's gate, counted as outstanding.
  // When the gate is closed nothing starts, and the reactor no longer waits
  // for a Finish: it goes once the call is done and what did start is over.
  template <typename Start>
  void Begin(Start&& start) EXCLUDES(mu_);
  // Counts an operation started, or one done; the reactor goes once the
  // call is done, Finish is done (or refused) and no operation is
  // outstanding.
  void Started() EXCLUDES(mu_);
  bool DoneWith(Event event) EXCLUDES(mu_);

  TunnelListener* const listener_;
  grpc::ServerContext context_;
  grpc::ServerAsyncReaderWriter<tunnelpb::ClientToServer, tunnelpb::ServerToClient> stream_;
  std::shared_ptr<Tunnel> tunnel_;       // set by Open, on the I/O thread
  tunnelpb::ServerToClient read_frame_;  // target of the one outstanding read
  Tag arrived_{this, Event::kArrived};
  Tag metadata_sent_{this, Event::kMetadataSent};
  Tag read_{this, Event::kRead};
  Tag written_{this, Event::kWritten};
  Tag finished_{this, Event::kFinished};
  Tag done_{this, Event::kDone};
  Tag woken_{this, Event::kWoken};

  base::Mutex mu_;
  int outstanding_ GUARDED_BY(mu_) = 0;
  bool finish_done_ GUARDED_BY(mu_) = false;
  bool call_done_ GUARDED_BY(mu_) = false;
  // The done tag completes on the I/O queue, the arrival on the arrivals'
  // queue: a call over at once may be done before Open has run.
  bool opened_ GUARDED_BY(mu_) = false;
  bool done_before_open_ GUARDED_BY(mu_) = false;
  std::unique_ptr<grpc::Alarm> alarm_ GUARDED_BY(mu_);  // set while armed
};

}  // namespace robotagent::cloud
