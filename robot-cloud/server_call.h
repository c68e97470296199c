// The gateway's calls on gRPC's core server API, each with reactions
// shaped like gRPC's callback reactor (ServerGenericBidiReactor), so that
// the code that forwards a call reads the same either way.
//
// Why the core API: the calls must complete on the cloud peer's own
// completion queues (cloud::CloudPeer::io_queues), so that a call, the
// tunnel it goes through and the tunnels' arrivals all run on the peer's
// one I/O thread, and a message read from one side starts the write on the
// other without waking anyone. gRPC 1.51's C++ server takes calls only on
// queues made by its own builder, and every such queue needs a thread that
// polls it; with gRPC's epoll1 engine, two polling threads hand the polling
// role to each other on every wake-up (about 9 thread switches per
// forwarded call against 3 with one). The core API registers any queue
// with a server before it starts (grpc_server_register_completion_queue).
//
// Why not the callback API: it runs every read done and write done on its
// own polling threads, so every message crossed from one thread to another.
//
//   auto calls = GenericCallServer::Start(options, [](ServerCall* call) {
//     return new MyReactions(call);  // deletes itself in OnDone
//   }, &error);
//   ...
//   calls->Shutdown();  // every call is over and gone
//   calls.reset();      // before the peer whose queues it used shuts down
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpc/grpc.h>
#include <grpcpp/alarm.h>
#include <grpcpp/impl/codegen/completion_queue_tag.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/string_ref.h>

#include "base/sync.h"
#include "grpc-tunnel/cloud/io_queue.h"

namespace robotagent::robotcloud {

class GenericCallServer;

// A call's request metadata, as gRPC's C++ server gives it: views into the
// call's own storage, valid as long as the call.
using ClientMetadata = std::multimap<grpc::string_ref, grpc::string_ref>;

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

  // What the client sent with the call; valid until OnDone.
  const std::string& method() const { return method_; }
  const ClientMetadata& client_metadata() const { return client_metadata_; }
  std::chrono::system_clock::time_point deadline() const { return deadline_; }
  // The client's address, as gRPC names it ("ipv4:10.0.0.7:53211").
  std::string peer() const;
  // The first value of the connection's authentication property `name`
  // (GRPC_X509_CN_PROPERTY_NAME, ...), as TLS verified it; empty without
  // one.
  std::string AuthProperty(const char* name) const;
  // Whether the call was cancelled; false until the call is over (as
  // OnCancel, which comes before any read failure that a cancel causes).
  bool cancelled() const EXCLUDES(mu_);

  // Metadata for the response headers and trailers; each follows the rules
  // of the Start operations and comes before the send it belongs to (the
  // headers go with SendInitialMetadata or the first write or Finish).
  void AddInitialMetadata(std::string key, std::string value) EXCLUDES(mu_);
  void AddTrailingMetadata(std::string key, std::string value) EXCLUDES(mu_);

  void StartRead(grpc::ByteBuffer* message) EXCLUDES(mu_);
  void StartWrite(const grpc::ByteBuffer* message) EXCLUDES(mu_);
  void StartSendInitialMetadata() EXCLUDES(mu_);
  void Finish(const grpc::Status& status) EXCLUDES(mu_);
  void StartWriteAndFinish(const grpc::ByteBuffer* message, const grpc::Status& status)
      EXCLUDES(mu_);

 private:
  friend class GenericCallServer;
  enum class Event { kArrived, kRead, kReadSettled, kWritten, kMetadataSent, kFinished, kDone };

  // The tag of an operation started through gRPC's core API. The queue's
  // C++ wrapper hands every event's tag to FinalizeResult first (as it
  // does for its own operations and alarms), which gives the queue's
  // thread the CompletionTag it expects (io_queue.h).
  class CoreTag final : public grpc::internal::CompletionQueueTag, public cloud::CompletionTag {
   public:
    CoreTag(ServerCall* call, Event event) : call_(call), event_(event) {}
    // What gRPC's core is given for the operation.
    void* core() { return static_cast<grpc::internal::CompletionQueueTag*>(this); }
    bool FinalizeResult(void** tag, bool* /*status*/) override {
      *tag = static_cast<cloud::CompletionTag*>(this);
      return true;
    }
    void Complete(bool ok) override { call_->OnEvent(event_, ok); }

   private:
    ServerCall* const call_;
    const Event event_;
  };
  // The alarm's tag, which the alarm hands over as it is.
  using Tag = cloud::EventTag<ServerCall, Event>;
  friend Tag;

  ServerCall(GenericCallServer* server, cloud::IoQueue io);
  ~ServerCall();

  // The call has arrived: takes what the client sent and asks for the
  // event that ends it.
  void Arrive() EXCLUDES(mu_);
  void OnEvent(Event event, bool ok) EXCLUDES(mu_);
  // Starts one batch of operations on the call, counted as outstanding;
  // when the queue no longer takes operations (its owner is shutting down),
  // the batch never completes and is not waited for. False then.
  bool Begin(grpc_op* ops, std::size_t count, CoreTag* tag) EXCLUDES(mu_);
  // Adds the response headers to `ops` unless they went already.
  void AddInitialMetadataOp(std::vector<grpc_op>* ops) REQUIRES(mu_);
  // Adds `message` to `ops`, kept until its batch is done.
  void AddSendMessageOp(const grpc::ByteBuffer& message, std::vector<grpc_op>* ops) REQUIRES(mu_);
  // Finishes with `message` (may be null) and `status`.
  void FinishWith(const grpc::ByteBuffer* message, const grpc::Status& status) EXCLUDES(mu_);
  // Counts `event` as over; true when the call is now done with.
  bool DoneWith(Event event) EXCLUDES(mu_);

  GenericCallServer* const server_;
  const cloud::IoQueue io_;  // the queue the call runs on

  // Filled by gRPC when the call arrives; owned by the call.
  grpc_call* call_ = nullptr;
  grpc_call_details details_;
  grpc_metadata_array request_metadata_;
  // Set from them before the reactions are made.
  std::string method_;
  ClientMetadata client_metadata_;
  std::chrono::system_clock::time_point deadline_;
  // Set when the call arrives, before the first operation starts.
  CallReactions* reactions_ = nullptr;

  CoreTag arrived_{this, Event::kArrived};
  CoreTag read_{this, Event::kRead};
  CoreTag written_{this, Event::kWritten};
  CoreTag metadata_sent_{this, Event::kMetadataSent};
  CoreTag finished_{this, Event::kFinished};
  CoreTag done_{this, Event::kDone};
  Tag read_settled_{this, Event::kReadSettled};

  // A failed read waits one turn of the call's queue before it is
  // reported: gRPC queues a cancelled call's failed read just before the
  // event that says the call was cancelled (the done tag), and only that
  // event tells a cancel from a half-close.
  std::unique_ptr<grpc::Alarm> settle_;

  // What the operations in flight read and write: each is touched by its
  // Start and its event only, one at a time.
  grpc::ByteBuffer* read_target_ = nullptr;
  grpc_byte_buffer* received_ = nullptr;
  grpc_byte_buffer* sending_ = nullptr;    // the write's message
  grpc_byte_buffer* finishing_ = nullptr;  // the message that goes with Finish
  grpc_slice status_details_ = grpc_empty_slice();
  int cancelled_flag_ = 0;  // gRPC's answer with the done tag

  mutable base::Mutex mu_;
  // The response's metadata, and the core's views of it while it is sent.
  std::vector<std::pair<std::string, std::string>> initial_metadata_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> trailing_metadata_ GUARDED_BY(mu_);
  std::vector<grpc_metadata> initial_view_ GUARDED_BY(mu_);
  std::vector<grpc_metadata> trailing_view_ GUARDED_BY(mu_);
  bool initial_metadata_sent_ GUARDED_BY(mu_) = false;
  int outstanding_ GUARDED_BY(mu_) = 0;
  bool finish_done_ GUARDED_BY(mu_) = false;
  bool call_done_ GUARDED_BY(mu_) = false;
  bool cancelled_ GUARDED_BY(mu_) = false;
};

// What the gateway's server listens on and how.
struct CallServerOptions {
  // HOST:PORT; port 0 lets the system choose (see port()).
  std::string listen_address;
  // The server's certificate chain and private key, PEM. Both empty:
  // plaintext.
  std::string cert_pem;
  std::string key_pem;
  // When set (TLS only), client certificates are asked for and checked
  // against these roots when shown, but not required.
  std::string client_roots;
  // The largest request message a client may send.
  int max_receive_message_bytes = 4 << 20;
  // A connection with no call open is closed after `max_idle`, and one
  // whose handshake has not ended after `handshake_timeout`.
  std::chrono::milliseconds max_idle{60000};
  std::chrono::milliseconds handshake_timeout{10000};
  // The queues the calls run on (at least one), each with its thread; a
  // call stays on the queue it arrived on. Their owner keeps them running
  // until the server is gone.
  std::vector<cloud::IoQueue> queues;
};

// Serves every method as ServerCalls on the given queues.
class GenericCallServer {
 public:
  // Makes the reactions of an arrived call, on the queue's thread; their
  // OnArrived then starts its operations, and they delete themselves in
  // OnDone. Must not block.
  using Arrival = std::function<CallReactions*(ServerCall* call)>;

  // Listens and takes calls. nullptr and a readable `error` when the
  // address is unusable or the credentials are bad.
  static std::unique_ptr<GenericCallServer> Start(const CallServerOptions& options, Arrival arrival,
                                                  std::string* error);
  GenericCallServer(const GenericCallServer&) = delete;
  GenericCallServer& operator=(const GenericCallServer&) = delete;
  // Shuts down.
  ~GenericCallServer();

  int port() const { return port_; }

  // Stops taking calls; calls still open after `grace` are cancelled. Waits
  // until every call that arrived has had its OnDone and is gone, and every
  // request for a call is back, so the queues' threads must still run.
  // Never on a queue's thread. Idempotent.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(1)) EXCLUDES(live_mu_);

 private:
  friend class ServerCall;
  // Calls asked for ahead: arrivals in a burst wait in gRPC for a request
  // otherwise.
  static constexpr int kPendingRequests = 32;

  explicit GenericCallServer(Arrival arrival) : arrival_(std::move(arrival)) {}
  // Asks gRPC for the next call on `io`.
  void Request(cloud::IoQueue io) EXCLUDES(live_mu_);
  void Arrived(ServerCall* call, bool ok) EXCLUDES(live_mu_);
  // A call that arrived is gone, or a request came back unanswered.
  void Gone(bool arrived) EXCLUDES(live_mu_);

  const Arrival arrival_;
  grpc_server* server_ = nullptr;
  int port_ = 0;
  bool started_ = false;  // set by Start before anyone else has the server

  base::Mutex shutdown_mu_;  // Shutdown runs on one thread at a time
  bool shut_down_ GUARDED_BY(shutdown_mu_) = false;

  base::Mutex live_mu_;
  base::CondVar gone_;                      // signalled when live_ and requested_ come down to 0
  int live_ GUARDED_BY(live_mu_) = 0;       // calls that arrived and are not gone
  int requested_ GUARDED_BY(live_mu_) = 0;  // requests not yet answered
};

}  // namespace robotagent::robotcloud
