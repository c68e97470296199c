/*
 * Plays the robot's end of a reverse tunnel as a blocking gRPC client. The constructor connects
 * and opens the stream; after that a test either moves single frames with Read and Write or hands
 * the reading thread to ServeCalls, which keeps a table of calls by stream id and answers them.
 * Both ways end with Finish, which gives the call's status.
 */
#include "grpc-tunnel/cloud/testing/fake_robot.h"

#include <map>
#include <utility>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "grpc-tunnel/wire.h"

namespace robotagent::cloud::testing {

namespace wire = grpctunnel::wire;
using tunnelpb::ClientToServer;
using tunnelpb::ServerToClient;

FakeRobot::FakeRobot(int port, const std::string& root_pem, const grpctunnel::Metadata& metadata,
                     std::chrono::milliseconds lifetime, const grpc::ChannelArguments& channel_args)
    : FakeRobot(port, root_pem,
                RobotOptions{.metadata = metadata,
                             .lifetime = lifetime,
                             .channel_args = channel_args,
                             .client_certificate = std::nullopt,
                             .channel = nullptr}) {}

// When `options` brings a channel, `port`, `root_pem`, the client certificate and the channel
// arguments go unused, since that connection is already configured.
FakeRobot::FakeRobot(int port, const std::string& root_pem, RobotOptions options) {
  channel_ = std::move(options.channel);
  if (channel_ == nullptr) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = root_pem;
    if (options.client_certificate) {
      tls.pem_cert_chain = options.client_certificate->cert_pem;
      tls.pem_private_key = options.client_certificate->key_pem;
    }
    options.channel_args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channel_ = grpc::CreateCustomChannel("localhost:" + std::to_string(port),
                                         grpc::SslCredentials(tls), options.channel_args);
  }
  stub_ = tunnelpb::TunnelService::NewStub(channel_);
  // The deadline covers the whole tunnel, so a blocked Read or Write also returns once it passes.
  // Deadline and metadata must be set before OpenReverseTunnel, which sends them.
  context_.set_deadline(std::chrono::system_clock::now() + options.lifetime);
  for (const auto& [key, values] : options.metadata) {
    for (const auto& value : values) context_.AddMetadata(key, value);
  }
  stream_ = stub_->OpenReverseTunnel(&context_);
}

// Ends a tunnel the test left open; after a finished call it has no effect.
FakeRobot::~FakeRobot() { context_.TryCancel(); }

bool FakeRobot::Read(ClientToServer* frame) { return stream_->Read(frame); }

bool FakeRobot::Write(const ServerToClient& frame) { return stream_->Write(frame); }

bool FakeRobot::WritesDone() { return stream_->WritesDone(); }

grpc::Status FakeRobot::DrainAndFinish() {
  ClientToServer ignored;
  // Takes the remaining frames so that Finish can deliver the status behind them. It does not
  // half-close, so it lasts until the peer ends the call or the lifetime runs out.
  while (stream_->Read(&ignored)) {
  }
  return stream_->Finish();
}

grpc::Status FakeRobot::ServeCalls(const Answer& answer) {
  struct Call {
    std::string method;
    wire::MessageAssembler assembler;
    bool sent_headers = false;
  };
  std::map<int64_t, Call> calls;
  auto send_headers = [&](int64_t id, Call& call) {
    // Makes this safe to call before each response and before the close: the headers go out once
    // per call.
    if (call.sent_headers) return;
    call.sent_headers = true;
    stream_->Write(wire::HeadersFrame(id, {}));
  };
  auto received = [&](int64_t id, Call& call, wire::MessageAssembler::Result result) {
    // Runs after each chunk, but only a completed message reaches `answer`. An empty answer sends
    // nothing, so the headers then wait for a later response or the close.
    if (result != wire::MessageAssembler::Result::kComplete) return;
    for (const auto& response : answer(call.method, call.assembler.Take())) {
      send_headers(id, call);
      for (const auto& frame : MessageFrames(id, response, wire::kMaxChunk)) stream_->Write(frame);
    }
  };
  ClientToServer frame;
  while (stream_->Read(&frame)) {
    const int64_t id = frame.stream_id();
    if (frame.has_new_stream()) {
      calls[id].method = frame.new_stream().method_name();
      continue;
    }
    auto it = calls.find(id);
    // Drops frames of calls that are unknown or already closed, such as a cancel arriving after
    // the half-close that ended its call.
    if (it == calls.end()) continue;
    Call& call = it->second;
    if (frame.has_request_message()) {
      auto* start = frame.mutable_request_message();
      received(id, call, call.assembler.Start(start->size(), std::move(*start->mutable_data())));
    } else if (frame.has_more_request_data()) {
      received(id, call, call.assembler.More(frame.more_request_data()));
    } else if (frame.has_half_close() || frame.has_cancel()) {
      // A call that got no response still sends its headers before the close.
      send_headers(id, call);
      google::rpc::Status cancelled;
      cancelled.set_code(grpc::StatusCode::CANCELLED);
      cancelled.set_message("cancelled by the cloud");
      const grpctunnel::Metadata trailers;
      stream_->Write(wire::CloseFrame(id, &trailers, frame.has_cancel() ? &cancelled : nullptr));
      // Comes last, since it destroys the Call that `call` refers to.
      calls.erase(it);
    }
  }
  return stream_->Finish();
}

std::vector<ServerToClient> MessageFrames(int64_t id, std::string_view bytes, std::size_t chunk) {
  std::vector<ServerToClient> frames(wire::ChunkCount(bytes.size(), chunk));
  // Each frame is filled from its index alone; index 0 becomes the start frame.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    wire::FillResponseChunk(&frames[i], id, bytes, chunk, i);
  }
  return frames;
}

}  // namespace robotagent::cloud::testing
