// The gateway's calls on gRPC's completion-queue API, each with reactions
// shaped like gRPC's callback reactor (ServerGenericBidiReactor), so that
// the code that forwards a call reads the same either way.
//
// Why not the callback API: it runs every read done and write done on its
// own polling threads, which hand the polling role to each other on every
// wake-up, while the tunnel the call goes through runs on the cloud peer's
// I/O thread. Every message then crossed from one thread to another. Here
// a call's operations complete on a queue chosen when the call is asked
// for, the server's one queue, whose thread the cloud peer's tunnels share
// (PeerOptions::io_queues): a call's arrival, its reads and writes and its
// tunnel's all run on one thread, and a message read from one side starts
// the write on the other without waking anyone.
//
// One more thread still polls: the peer's, which takes the arrival of each
// tunnel. gRPC 1.51's C++ server takes a server's calls only on queues made
// by that server's builder, every such queue polls the network, and with
// the epoll1 engine two polling threads hand the polling role to each other
// on every wake-up (a thread switch or two per wake-up; see bench/README.md).
//
//   GenericCallServer calls(builder, [](ServerCall* call) {
//     return new MyReactions(call);  // deletes itself in OnDone
//   });
//   calls.Run();  // calls.io_queues() may be used from here on
//   auto grpc_server = builder.BuildAndStart();
//   calls.Listen();
//   ...
//   grpc_server->Shutdown(deadline);  // every call ends
//   calls.EndCalls();                 // their last events have run
//   ...                               // other users of io_queues() end
//   calls.Stop();                     // then the thread
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "base/sync.h"
#include "grpc-tunnel/cloud/io_queue.h"

namespace grpc {
class ServerBuilder;
class ServerCompletionQueue;
}  // namespace grpc

namespace robotagent::robotcloud {

class GenericCallServer;

// What happens on one call, as gRPC's callback reactor has it. Each runs on
// the thread of the call's queue, one at a time for a call, with no lock of
// the call held; none is run from inside a Start. OnArrived comes first:
// the reactions start the call's operations there,
// never in their constructor (a reaction may come before the constructor's
// caller has the reactions in hand). OnCancel comes at most
// once, when the call was cancelled (by the client, its deadline or the
// server's shutdown); a read that fails because the call was cancelled
// reports its failure after OnCancel, so that a failed read without an
// OnCancel before it is the client's half-close. OnDone comes last, once the call is over, Finish
// is done and no operation is outstanding; the call is gone after it.
class CallReactions {
 public:
  virtual void OnArrived() = 0;
  virtual void OnReadDone(bool /*ok*/) {}
  virtual void OnWriteDone(bool /*ok*/) {}
  virtual void OnSendInitialMetadataDone(bool /*ok*/) {}
  virtual void OnCancel() {}
  virtual void OnDone() = 0;

 protected:
  ~CallReactions() = default;
};

// One call. The Start operations may be called from any thread, but, as
// with gRPC's streams, at most one read and one write (or send of the
// initial metadata) at a time, nothing after Finish except what completes,
// and SendInitialMetadata never after a write. Each operation's reaction
// comes later, on the call's queue's thread.
class ServerCall {
 public:
  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;

  // Valid until OnDone; its metadata setters follow the rules of the Start
  // operations (before the send they belong to).
  grpc::GenericServerContext& context() { return context_; }

  void StartRead(grpc::ByteBuffer* message) EXCLUDES(mu_);
  void StartWrite(const grpc::ByteBuffer* message) EXCLUDES(mu_);
  void StartSendInitialMetadata() EXCLUDES(mu_);
  void Finish(const grpc::Status& status) EXCLUDES(mu_);
  void StartWriteAndFinish(const grpc::ByteBuffer* message, const grpc::Status& status)
      EXCLUDES(mu_);

 private:
  friend class GenericCallServer;
  enum class Event { kArrived, kRead, kReadSettled, kWritten, kMetadataSent, kFinished, kDone };

  using Tag = cloud::EventTag<ServerCall, Event>;
  friend Tag;

  ServerCall(GenericCallServer* server, std::size_t queue);

  void OnEvent(Event event, bool ok) EXCLUDES(mu_);
  // Starts one operation on the call's queue, counted as outstanding; when
  // the queue no longer takes operations (its owner is shutting down), the
  // operation never completes and is not waited for.
  template <typename Start>
  void Begin(Start&& start) EXCLUDES(mu_);
  // Begin for the operation that finishes the call.
  template <typename Start>
  void BeginFinish(Start&& start) EXCLUDES(mu_);
  // Counts `event` as over; true when the call is now done with.
  bool DoneWith(Event event, bool ok) EXCLUDES(mu_);

  GenericCallServer* const server_;
  const std::size_t queue_;  // the server's queue the call runs on
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_{&context_};
  // Set when the call arrives, before the first operation starts.
  CallReactions* reactions_ = nullptr;
  Tag arrived_{this, Event::kArrived};
  Tag read_{this, Event::kRead};
  Tag read_settled_{this, Event::kReadSettled};
  Tag written_{this, Event::kWritten};
  Tag metadata_sent_{this, Event::kMetadataSent};
  Tag finished_{this, Event::kFinished};
  Tag done_{this, Event::kDone};

  // A failed read waits one turn of the call's queue before it is
  // reported: gRPC queues a cancelled call's failed read just before the
  // event that says the call was cancelled (the done tag), and only that
  // event tells a cancel from a half-close.
  std::unique_ptr<grpc::Alarm> settle_;

  base::Mutex mu_;
  int outstanding_ GUARDED_BY(mu_) = 0;
  bool finish_done_ GUARDED_BY(mu_) = false;
  bool call_done_ GUARDED_BY(mu_) = false;
};

// Serves every method of a server (an AsyncGenericService) as ServerCalls,
// on completion queues of its own, a thread each, which other users of the
// process (the cloud peer's tunnels) may share through io_queues(). A call
// stays on the queue it arrived on.
class GenericCallServer {
 public:
  // Makes the reactions of an arrived call, on the queue's thread; their
  // OnArrived then starts its operations, and they delete themselves in
  // OnDone. Must not block.
  using Arrival = std::function<CallReactions*(ServerCall* call)>;

  // Registers the service and `threads` queues (at least one) with
  // `builder`.
  GenericCallServer(grpc::ServerBuilder& builder, std::size_t threads, Arrival arrival);
  GenericCallServer(const GenericCallServer&) = delete;
  GenericCallServer& operator=(const GenericCallServer&) = delete;
  // Stops.
  ~GenericCallServer();

  // Starts the queues' threads, before the server is built, so that others
  // may use io_queues() at once. False when the system refused a thread.
  bool Run();
  // The queues, for operations of others (CompletionTags) that should run
  // on the same threads as the calls; valid until Stop.
  std::vector<cloud::IoQueue> io_queues();
  // After the server is built and started: asks gRPC for calls.
  void Listen();
  // After the server's Shutdown, which cancels every call but does not wait
  // for the calls' last events: waits until every call that arrived has
  // had its OnDone and is gone (the server must still exist until then: a
  // call's operations go through it). Never on the queue's thread.
  void EndCalls() EXCLUDES(live_mu_);
  // After EndCalls, and once every other user of io_queues() is done with
  // it: ends the thread once the queue is drained. Idempotent.
  void Stop();

 private:
  friend class ServerCall;
  // Calls asked for ahead: arrivals in a burst wait in gRPC for a request
  // otherwise.
  static constexpr int kPendingRequests = 32;

  // Asks gRPC for the next call on queue `queue`.
  void Request(std::size_t queue);
  void Arrived(ServerCall* call, bool ok) EXCLUDES(live_mu_);
  // A call that arrived is gone.
  void Gone() EXCLUDES(live_mu_);

  const Arrival arrival_;
  grpc::AsyncGenericService service_;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
  std::vector<std::unique_ptr<cloud::QueueGate>> gates_;  // one per queue
  std::vector<std::thread> threads_;
  bool stopped_ = false;

  base::Mutex live_mu_;
  base::CondVar gone_;                 // signalled when live_ comes down to 0
  int live_ GUARDED_BY(live_mu_) = 0;  // calls that arrived and are not gone
};

}  // namespace robotagent::robotcloud
