// The multiplexer of one opened tunnel (tunnelMultiplexer) and the calls it
// carries (tunnelServerStream). Internal to the tunnel; in a header so that
// ReverseTunnelServer can build them and the in-memory tests can reach them.
//
// Path of one unary call through the threads:
//   receive loop (Serve's thread): new_stream -> call in the table; request
//     frames -> reassembled on this thread; half_close -> the handler's task
//     is queued on the task runner (a waiting call holds no thread);
//   a task-runner thread: decode, handler, response -> headers, message
//     chunks and close queued on the tunnel's SendQueue together and, when
//     nobody else is writing, written by this thread in one transport write;
//     the call leaves the table. A handler that never blocks (the ping
//     service's) runs on the receive loop instead, which writes a small
//     reply itself while the tunnel is idle (SendQueue::Mode::kWriteIfIdle);
//     a reply larger than one slice (SendQueue::kSliceBytes) is handed to a
//     task-runner thread, which queues it a slice at a time as room comes.
// A client- or bidi-streaming call gets its task (a thread of its own) at
// new_stream, because its handler waits on the cloud's messages; the receive
// loop hands it each complete message through a one-message inbox, and
// waits while the inbox is full: the tunnel's only flow control.
//
// Lifetimes: the multiplexer is shared by Serve's receive loop and by every
// live call; a call is shared by the table of live calls, its task, the
// receive loop while it handles a frame and, weakly, its context. A call's
// task may outlive the receive loop: everything it touches is held by
// shared_ptr.
//
// Lock order: the table lock (tunnelMultiplexer::mu_) is never held while a
// call lock is taken. A call's locks are never held while another is taken,
// nor across a transport write or a wait on the cloud; the SendQueue's lock
// comes after a call's write lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "grpc-tunnel/context.h"
#include "grpc-tunnel/error.h"
#include "grpc-tunnel/metadata.h"
#include "grpc-tunnel/send_queue.h"
#include "grpc-tunnel/service.h"
#include "base/sync.h"
#include "grpc-tunnel/tunnelpb/tunnelpb.h"
#include "grpc-tunnel/wire.h"

namespace robotagent::grpctunnel {

// The tunnel as the multiplexer sees it. Recv is called by the receive loop
// only; Sender and CallContext from any thread.
class tunnelStreamServer {
 public:
  virtual ~tunnelStreamServer() = default;
  virtual std::shared_ptr<Context> CallContext() = 0;
  virtual Error Recv(tunnelpb::ClientToServer* frame) = 0;
  // The queue every frame of this tunnel is sent through.
  virtual SendQueue& Sender() = 0;
};

// A registered service: its description and implementation.
struct RegisteredService {
  const ServiceDesc* desc = nullptr;
  std::shared_ptr<ServiceImpl> impl;
};
// Service name to registration. Complete before serving; only read
// afterwards.
using ServiceRegistry = std::map<std::string, RegisteredService>;

// What one tunnel lets the cloud make the robot spend. Going over a bound
// refuses that one call with ResourceExhausted; the tunnel goes on.
struct TunnelLimits {
  // Calls open at once on one tunnel.
  size_t max_live_calls = 4096;
  // Request bytes held at once for the tunnel's calls: messages being
  // reassembled (counted at the size they announce) and complete messages
  // no handler has taken yet.
  size_t max_request_bytes = size_t{256} << 20;
  // How long the robot waits to send without a single write finishing
  // before it takes the cloud for one that does not read, and ends the
  // tunnel (SendQueue).
  std::chrono::steady_clock::duration stall_limit = SendQueue::kDefaultStallLimit;
};

// Where the tunnel reports what an operator should know (a call refused
// for a limit); may be empty. Called from the receive loop or call threads.
using WarningSink = std::function<void(const std::string&)>;

class tunnelServerStream;

// Counts request bytes against TunnelLimits::max_request_bytes.
class RequestBudget {
 public:
  explicit RequestBudget(size_t limit) : limit_(limit) {}
  // Bytes held by one message; given back when destroyed.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept { *this = std::move(other); }
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation() { Release(); }
    void Release();

   private:
    friend class RequestBudget;
    Reservation(RequestBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
    RequestBudget* budget_ = nullptr;
    size_t bytes_ = 0;
  };
  // Nothing when the bytes do not fit.
  std::optional<Reservation> TryReserve(size_t bytes);
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

class tunnelMultiplexer : public std::enable_shared_from_this<tunnelMultiplexer> {
 public:
  tunnelMultiplexer(std::shared_ptr<tunnelStreamServer> stream,
                    std::shared_ptr<const ServiceRegistry> services,
                    std::function<bool()> isClosing, TunnelLimits limits, WarningSink warn);

  // The receive loop: runs on the calling thread until the tunnel ends.
  // None when the cloud ended the tunnel cleanly, else the error that ended
  // it.
  Error receiveLoop(const Metadata& opening_metadata);

  // The outcome of opening a call: on failure, whether only the call is
  // refused (the tunnel goes on) or the whole tunnel ends.
  struct Opened {
    Error error;
    bool tunnel_goes_on = true;
  };
  // Receive loop only.
  Opened createStream(const std::shared_ptr<Context>& tunnel_ctx, int64_t id,
                      tunnelpb::NewStream& new_stream) EXCLUDES(mu_);
  // The live call with this ID, or null.
  std::shared_ptr<tunnelServerStream> getStream(int64_t id) EXCLUDES(mu_);
  // Frees the ID, but only while it still names `call`: a call finished
  // twice must not remove a newer call opened under the same ID. Any thread.
  void removeStream(int64_t id, const tunnelServerStream* call) EXCLUDES(mu_);

  // Empties the table of live calls (the receive loop, on its way out).
  void dropCalls() EXCLUDES(mu_);

  RequestBudget& budget() { return budget_; }
  // Reports a refusal for a limit: at most one line per ten seconds, with
  // the number of refusals since the last line. Any thread.
  void warnRefusal(const std::string& what) EXCLUDES(warn_mu_);

 private:
  const std::shared_ptr<tunnelStreamServer> stream_;
  const std::shared_ptr<const ServiceRegistry> services_;
  // Called on the receive loop's thread only, while it runs.
  const std::function<bool()> isClosing_;
  const TunnelLimits limits_;
  const WarningSink warn_;
  RequestBudget budget_;

  base::Mutex mu_;
  std::unordered_map<int64_t, std::shared_ptr<tunnelServerStream>> streams_ GUARDED_BY(mu_);

  base::Mutex warn_mu_;
  std::chrono::steady_clock::time_point last_warning_ GUARDED_BY(warn_mu_);
  int suppressed_warnings_ GUARDED_BY(warn_mu_) = 0;
};

// One call opened through the tunnel. The multiplexer feeds it the call's
// client frames; the handler reads requests and writes responses through
// the ServerStream interface, or through its context's transport-stream
// view.
class tunnelServerStream : public ServerStream,
                           public std::enable_shared_from_this<tunnelServerStream> {
 public:
  using ClientFrame = tunnelpb::ClientToServer;

  // The method a call runs: a unary entry or a streaming entry, and the
  // implementation it was registered with.
  struct Handler {
    const MethodDesc* unary = nullptr;
    const StreamDesc* streaming = nullptr;
    std::shared_ptr<ServiceImpl> impl;
  };

  // `ctx` is the call's own context: a child of the tunnel's, so a cancel
  // ends this call alone and the tunnel's end ends every call.
  tunnelServerStream(std::shared_ptr<Context> ctx, std::shared_ptr<tunnelMultiplexer> svr,
                     int64_t streamID, std::string method,
                     std::shared_ptr<tunnelStreamServer> stream, Handler handler);
  // Attaches the transport-stream view to the context and arms the wake-up
  // of waiters on the end of the context. Called once, before the handler
  // starts and before any frame arrives.
  void attachToContext();

  // Whether the handler waits on the cloud's messages for the life of the
  // call (client or bidi streaming): it then starts at once, on a thread of
  // its own. Other handlers start once the request is complete.
  bool startsAtOnce() const { return isClientStream_; }
  // Receive loop: starts the handler's task. False when no thread can be
  // had; the call must then be refused.
  bool startHandler();

  // Receive loop: hands one client frame to the call. May wait while a
  // streaming handler has not taken the last message (flow control), until
  // it does or the call ends.
  void acceptClientFrame(ClientFrame&& frame);
  // Closes the receive side with `reason` (end-of-stream when none). Any
  // thread.
  void closeReceiveSide(Error reason) EXCLUDES(ingestMu_);
  // Sends the call's close_stream once and removes it from the multiplexer;
  // a cancel also cancels the call's context and drops its unsent message
  // chunks. `from_receive_loop`: the receive loop writes the close itself
  // only to an idle tunnel (SendQueue::Mode::kWriteIfIdle). Any thread.
  void finishStream(Error err, bool from_receive_loop = false);

  // ServerStream (handler threads).
  Error SetHeader(const Metadata& md) override { return mergeHeaders(md, false); }
  Error SendHeader(const Metadata& md) override { return mergeHeaders(md, true); }
  void SetTrailer(const Metadata& md) override { (void)mergeTrailers(md); }
  std::shared_ptr<Context> CallContext() const override { return ctx_; }
  Error SendMsg(const google::protobuf::Message& msg) override;
  Error RecvMsg(google::protobuf::Message* msg) override;

  int64_t streamID() const { return streamID_; }
  const std::string& method() const { return method_; }

 private:
  class TransportView : public ServerTransportStream {
   public:
    explicit TransportView(tunnelServerStream* s) : s_(s) {}
    std::string Method() const override { return s_->method_; }
    Error SetHeader(const Metadata& md) override { return s_->mergeHeaders(md, false); }
    Error SendHeader(const Metadata& md) override { return s_->mergeHeaders(md, true); }
    Error SetTrailer(const Metadata& md) override { return s_->mergeTrailers(md); }

   private:
    tunnelServerStream* s_;
  };

  // A complete request message and the budget it holds.
  struct Request {
    wire::MessageChunks message;
    RequestBudget::Reservation reservation;
  };
  // A reassembled message, or the reason the receive side failed.
  struct ReadResult {
    wire::MessageChunks message;
    Error error;
    bool clean = true;  // false for frame-rule violations, which end the call
  };

  void serveStream();
  // Receive loop: a complete message, or a frame-rule violation.
  void deliverMessage(Request request);
  void failReceive(Error err);
  bool receiveClosed() EXCLUDES(ingestMu_);

  ReadResult readMsg() EXCLUDES(readMu_);
  ReadResult readMsgLocked() REQUIRES(readMu_) EXCLUDES(ingestMu_);
  Error mergeHeaders(const Metadata& md, bool send) EXCLUDES(writeMu_);
  Error mergeTrailers(const Metadata& md) EXCLUDES(writeMu_);
  // Queues one message a slice at a time, waiting for room before each
  // slice; `mode` applies to the last slice (kHold: a close follows).
  Error queueMessage(std::shared_ptr<const std::string> bytes, SendQueue::Mode mode);
  // Queues a unary handler's response and finishes the call; a response too
  // large for the receive loop to queue goes from a task-runner thread.
  void replyAndFinish(std::shared_ptr<const std::string> bytes);
  // Queues frames for the call; *write_now: the caller must write the queue
  // (WriteQueued with writeMode()) once it has released writeMu_. On the
  // receive loop, kWrite becomes kWriteIfIdle.
  Error queueLocked(std::vector<SendQueue::Item> items, SendQueue::Mode mode, bool* write_now)
      REQUIRES(writeMu_);
  void headersItemLocked(std::vector<SendQueue::Item>* items) REQUIRES(writeMu_);
  // The mode this thread writes queued frames in: kWriteIfIdle on the
  // receive loop, kWrite elsewhere.
  static SendQueue::Mode writeMode();
  wire::OutFrame encodeClose(const Error& err, const Metadata& trailers) const;

  // Set at creation; ctx_ gains the transport-stream view in attachToContext().
  std::shared_ptr<Context> ctx_;
  const std::shared_ptr<tunnelMultiplexer> svr_;
  const int64_t streamID_;
  const std::string method_;
  const std::shared_ptr<tunnelStreamServer> stream_;
  const Handler handler_;
  const bool isClientStream_;
  const bool isServerStream_;
  TransportView transport_view_{this};
  std::optional<CancelWaker> ctx_waker_;
  // Set when the call is cancelled: its message chunks still queued are not
  // sent. Shared with those queued chunks.
  const std::shared_ptr<std::atomic<bool>> dropped_ = std::make_shared<std::atomic<bool>>(false);

  // Receive loop only.
  wire::MessageAssembler assembler_;
  RequestBudget::Reservation partial_reservation_;
  bool started_ = false;     // the handler's task was started
  bool gotRequest_ = false;  // a single-request call has its request

  // Ingest side: the one-message inbox between the receive loop and the
  // reader. The reader takes ingestMu_ only to take a message.
  base::Mutex ingestMu_;
  base::CondVar ingestCv_;
  std::optional<Request> inbox_ GUARDED_BY(ingestMu_);
  bool queueClosed_ GUARDED_BY(ingestMu_) = false;
  Error halfClosed_ GUARDED_BY(ingestMu_);  // why the receive side closed; set once
  Error violation_ GUARDED_BY(ingestMu_);   // a frame-rule violation for the reader

  // Read side: serialises readers.
  base::Mutex readMu_;
  Error readErr_ GUARDED_BY(readMu_);

  // Write side: the call's send state. Held only to queue frames, never
  // across a write.
  base::Mutex writeMu_;
  uint32_t numSent_ GUARDED_BY(writeMu_) = 0;
  Metadata headers_ GUARDED_BY(writeMu_);
  Metadata trailers_ GUARDED_BY(writeMu_);
  bool sentHeaders_ GUARDED_BY(writeMu_) = false;
  bool closed_ GUARDED_BY(writeMu_) = false;
  // Set by the first finishStream; later ones only free the ID.
  std::atomic<bool> finishing_{false};
};

}  // namespace robotagent::grpctunnel
