// A fake robot for the cloud end's tests: the robot's end of one reverse
// tunnel as a plain gRPC client of OpenReverseTunnel over TLS, driven frame
// by frame, with the frames built by the tunnel's one wire layer. Tests that
// need a robot that serves calls hand it an answer function (ServeCalls).
//
// Threads: one thread reads (Read, ServeCalls, DrainAndFinish) while at most
// one other writes (Write, WritesDone); the destructor cancels the call and
// must not run while either is in progress.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/sync_stream.h>

#include "grpc-tunnel/cloud/test_certs.h"
#include "grpc-tunnel/metadata.h"
#include "grpc-tunnel/tunnelpb/tunnelpb.h"

namespace robotagent::cloud::testing {

// How a fake robot connects (see FakeRobot).
struct RobotOptions {
  // The opening request metadata (its values must be valid gRPC metadata).
  grpctunnel::Metadata metadata = {};
  // The call is cut after this, so a test that fails half way never hangs.
  std::chrono::milliseconds lifetime{20000};
  // Adds to the channel's settings.
  grpc::ChannelArguments channel_args = {};
  // Presented in the TLS handshake when set, as the agent presents its own.
  std::optional<CertAndKey> client_certificate = std::nullopt;
  // Opens the tunnel on this channel, another robot's connection, instead
  // of a connection of its own.
  std::shared_ptr<grpc::Channel> channel = nullptr;
};

class FakeRobot {
 public:
  // Opens a tunnel to the peer on localhost:`port`, trusting `root_pem`, on
  // a connection of its own (as robots do; gRPC would otherwise share one
  // between channels with the same settings).
  FakeRobot(int port, const std::string& root_pem, RobotOptions options);
  // The same with `metadata`, `lifetime` and `channel_args` as in RobotOptions.
  FakeRobot(int port, const std::string& root_pem, const grpctunnel::Metadata& metadata,
            std::chrono::milliseconds lifetime,
            const grpc::ChannelArguments& channel_args = grpc::ChannelArguments());
  ~FakeRobot();
  FakeRobot(const FakeRobot&) = delete;
  FakeRobot& operator=(const FakeRobot&) = delete;

  // The next frame from the cloud; false once the cloud's side has ended.
  bool Read(tunnelpb::ClientToServer* frame);
  bool Write(const tunnelpb::ServerToClient& frame);
  bool WritesDone();
  // Reads to the end of the cloud's frames, then returns the call's status.
  grpc::Status DrainAndFinish();

  // What a served call answers to one complete request message: the
  // response messages to send at once.
  using Answer = std::function<std::vector<std::string>(const std::string& method,
                                                        const std::string& request)>;
  // Serves the cloud's calls on the calling thread until the cloud ends the
  // tunnel, then returns the call's status. Each request message is
  // reassembled and answered by `answer`; the first response goes after the
  // call's headers. A half-close or cancel is answered with a close (OK, or
  // CANCELLED for a cancel).
  grpc::Status ServeCalls(const Answer& answer);

  // The robot's channel, to open another tunnel on the same connection.
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<tunnelpb::TunnelService::Stub> stub_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<tunnelpb::ServerToClient, tunnelpb::ClientToServer>>
      stream_;
};

// A response message cut into frames of at most `chunk` bytes: a start
// frame, then continuations.
std::vector<tunnelpb::ServerToClient> MessageFrames(int64_t id, std::string_view bytes,
                                                    std::size_t chunk);

}  // namespace robotagent::cloud::testing
