// The multiplexer of one opened tunnel (tunnelServer) and the calls it
// carries (tunnelServerStream). Internal to the tunnel; exposed in a header
// so tests can drive it through the tunnelStreamServer seam with an
// in-memory stream.
//
// Lifetimes: the multiplexer is shared by the Serve call that runs its
// receive loop and by every live call; a call is shared by the table of
// live calls, its task and (weakly) its context. A call's task may outlive
// the receive loop: everything it touches is held by shared_ptr.
//
// Lock order: the multiplexer's table lock (mu_) is never held while a call
// lock is taken. Within a call: writeMu_ before the tunnel's send lock. The
// finishing step takes the table lock, then the ingest lock, then writeMu_,
// each released before the next.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>

#include "grpc-tunnel/context.h"
#include "grpc-tunnel/error.h"
#include "grpc-tunnel/metadata.h"
#include "grpc-tunnel/service.h"
#include "grpc-tunnel/tunnel_client.h"
#include "grpc-tunnel/tunnelpb/tunnelpb.h"

namespace robotagent::grpctunnel {

// The tunnel as the multiplexer sees it. Recv is called by the receive loop
// only; Send may be called from any thread (the implementation serialises
// sends).
class tunnelStreamServer {
 public:
  virtual ~tunnelStreamServer() = default;
  virtual std::shared_ptr<grpctunnel::Context> Context() = 0;
  virtual Error Recv(tunnelpb::ClientToServer* frame) = 0;
  virtual Error Send(const tunnelpb::ServerToClient& frame, Flush flush = Flush::kNow) = 0;
};

// Service name to (description, implementation). Complete before serving;
// only read afterwards.
using ServiceRegistry =
    std::map<std::string, std::pair<const ServiceDesc*, std::shared_ptr<ServiceImpl>>>;

// Largest data carried by one response frame.
inline constexpr size_t kMaxResponseChunk = 16384;

class tunnelServerStream;

class tunnelServer : public std::enable_shared_from_this<tunnelServer> {
 public:
  tunnelServer(std::shared_ptr<tunnelStreamServer> stream,
               std::shared_ptr<const ServiceRegistry> services, std::function<bool()> isClosing);

  // The receive loop: runs on the calling thread until the tunnel ends.
  // None when the cloud ended the tunnel cleanly, else the error that ended it.
  Error serve(const Metadata& opening_metadata);

  // Opens a call. On failure the bool says whether only the call is refused
  // (true) or the whole tunnel ends (false).
  std::pair<bool, Error> createStream(const std::shared_ptr<grpctunnel::Context>& tunnel_ctx,
                                      int64_t id, const tunnelpb::NewStream& new_stream);
  // The live call with this ID, or null.
  std::shared_ptr<tunnelServerStream> getStream(int64_t id);
  // Frees the ID, but only while it still names `call`: a call finished
  // twice must not remove a newer call opened under the same ID.
  void removeStream(int64_t id, const tunnelServerStream* call);

  size_t liveCalls();

 private:
  const std::shared_ptr<tunnelStreamServer> stream_;
  const std::shared_ptr<const ServiceRegistry> services_;
  // Called on the receive loop's thread only, while serve runs.
  const std::function<bool()> isClosing_;

  std::shared_mutex mu_;
  std::map<int64_t, std::shared_ptr<tunnelServerStream>> streams_;  // guarded by mu_
};

// One call opened through the tunnel. The multiplexer feeds it the call's
// client frames; the handler reads requests and writes responses through
// the ServerStream interface, or through its context's transport-stream
// view.
class tunnelServerStream : public ServerStream,
                           public std::enable_shared_from_this<tunnelServerStream> {
 public:
  // A queued client frame; its kind is frame_case() (FRAME_NOT_SET for a
  // frame of no kind).
  using ClientFrame = tunnelpb::ClientToServer;

  tunnelServerStream(std::shared_ptr<grpctunnel::Context> ctx, std::shared_ptr<tunnelServer> svr,
                     int64_t streamID, std::string method,
                     std::shared_ptr<tunnelStreamServer> stream, bool isClientStream,
                     bool isServerStream);
  // Attaches the transport-stream view to the context and arms the wake-up
  // of waiters on the end of the context. Called once, before the handler
  // starts and before any frame arrives.
  void init();

  // Receive loop: hands one client frame to the call (null call: dropped).
  static void acceptClientFrame(const std::shared_ptr<tunnelServerStream>& call,
                                ClientFrame&& frame);
  // Closes the receive side with `reason` (end-of-stream when none).
  void halfClose(Error reason);
  // Runs the handler in the call's task, then finishes the call.
  void serveStream(const MethodDesc* unary, const StreamDesc* streaming,
                   const std::shared_ptr<ServiceImpl>& impl);
  // Sends the call's close_stream once and removes it from the multiplexer.
  void finishStream(Error err);

  // ServerStream.
  Error SetHeader(const Metadata& md) override { return setHeader(md, false); }
  Error SendHeader(const Metadata& md) override { return setHeader(md, true); }
  void SetTrailer(const Metadata& md) override { (void)setTrailer(md); }
  std::shared_ptr<grpctunnel::Context> Context() const override { return ctx_; }
  Error SendMsg(const google::protobuf::Message& msg) override;
  Error RecvMsg(google::protobuf::Message* msg) override;
  // SendMsg for an already serialised message. close_follows: the caller
  // finishes the call right after, so the last frame need not be flushed
  // on its own.
  Error sendBytes(const std::string& bytes, bool close_follows = false);

  // Reassembly: (bytes, clean, error); clean is false for frame-rule
  // violations, which end the call.
  std::tuple<std::string, bool, Error> readMsg();

  int64_t streamID() const { return streamID_; }
  const std::string& method() const { return method_; }

 private:
  class TransportView : public ServerTransportStream {
   public:
    explicit TransportView(tunnelServerStream* s) : s_(s) {}
    std::string Method() const override { return s_->method_; }
    Error SetHeader(const Metadata& md) override { return s_->setHeader(md, false); }
    Error SendHeader(const Metadata& md) override { return s_->setHeader(md, true); }
    Error SetTrailer(const Metadata& md) override { return s_->setTrailer(md); }

   private:
    tunnelServerStream* s_;
  };

  std::tuple<std::string, bool, Error> readMsgLocked();
  Error setHeader(const Metadata& md, bool send);
  Error sendHeadersLocked(Flush flush = Flush::kNow);
  Error sendMessage(const google::protobuf::Message& msg, bool close_follows);
  Error setTrailer(const Metadata& md);
  Error sendMsgLocked(const std::string& bytes, bool close_follows);

  // Set at creation; ctx_ gains the transport-stream view in init().
  std::shared_ptr<grpctunnel::Context> ctx_;
  const std::shared_ptr<tunnelServer> svr_;
  const int64_t streamID_;
  const std::string method_;
  const std::shared_ptr<tunnelStreamServer> stream_;
  const bool isClientStream_;
  const bool isServerStream_;
  TransportView transport_view_{this};
  std::optional<CancelWaker> ctx_waker_;

  // Ingest side: the one-frame queue between the receive loop and the
  // reader. ingestMu_ guards queue_, queueClosed_ and halfClosed_; the
  // reader takes it only to take a frame, never while it decodes.
  std::mutex ingestMu_;
  std::condition_variable ingestCv_;
  std::optional<ClientFrame> queue_;  // guarded by ingestMu_
  bool queueClosed_ = false;          // guarded by ingestMu_
  Error halfClosed_;                  // guarded by ingestMu_; set once

  // Read side: serialises readers.
  std::mutex readMu_;
  Error readErr_;  // guarded by readMu_

  // Write side: serialises the call's sends; held across every frame send.
  std::mutex writeMu_;
  uint32_t numSent_ = 0;      // guarded by writeMu_
  Metadata headers_;          // guarded by writeMu_
  Metadata trailers_;         // guarded by writeMu_
  bool sentHeaders_ = false;  // guarded by writeMu_
  bool closed_ = false;       // guarded by writeMu_
  // Set by the first finishStream; later ones only free the ID.
  std::atomic<bool> finishing_{false};
};

}  // namespace robotagent::grpctunnel
