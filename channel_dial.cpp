#include "channel_dial.h"

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "log/log.h"
#include "proxy/proxy_env.h"

namespace robotagent {
namespace {

using namespace std::chrono_literals;

// The longest single wait of the dial: the observer hears from it at least
// this often.
constexpr auto kDialStep = 1s;
// The bound of one look-up of the connection error (it fails at once when
// the channel is failing).
constexpr std::chrono::milliseconds kErrorLookup = 500ms;

constexpr char kProbeMethod[] = "/grpc.health.v1.Health/Check";

}  // namespace

std::string LastConnectionError(const std::shared_ptr<grpc::Channel>& channel,
                                std::chrono::milliseconds timeout) {
  if (channel->GetState(false) != GRPC_CHANNEL_TRANSIENT_FAILURE) return "";
  grpc::ClientContext context;
  context.set_wait_for_ready(false);
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  // An empty HealthCheckRequest; gRPC refuses a buffer without a slice.
  grpc::Slice empty{std::string()};
  grpc::ByteBuffer request{&empty, 1};
  grpc::ByteBuffer response;
  grpc::Status status;
  // A completion queue of this call's own, polled on this thread. gRPC's
  // callback API would start a pair of polling threads that stay as long as
  // the channel, which is the whole tunnel's life once it connects.
  grpc::CompletionQueue queue;
  grpc::GenericStub stub(channel);
  auto call = stub.PrepareUnaryCall(&context, kProbeMethod, request, &queue);
  call->StartCall();
  int finished = 0;
  call->Finish(&response, &status, &finished);
  void* tag = nullptr;
  bool ok = false;
  // gRPC completes every call by its deadline; the context and buffers on
  // this stack must outlive it, so a late call is cancelled and still waited
  // for.
  if (queue.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + timeout + 1s) !=
      grpc::CompletionQueue::GOT_EVENT) {
    context.TryCancel();
    (void)queue.Next(&tag, &ok);
  }
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return "";
  return status.error_message();
}

void WaitUntilConnected(const std::shared_ptr<grpc::Channel>& channel, const std::string& host,
                        CycleObserver& observer) {
  std::string lastError;
  for (;;) {
    const grpc_connectivity_state state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) return;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      std::string error =
          proxy::ProcessCredentialMask().Mask(LastConnectionError(channel, kErrorLookup));
      // The log stays silent while the dial waits (the cycle's lines and
      // their numbers do not depend on how the network fails); the reason
      // goes to the status line and, with debug logging on, to a debug line
      // that does not count.
      if (!error.empty() && error != lastError) {
        log::Debugf("Cannot connect to %s: %s", host, error);
        lastError = std::move(error);
      }
    }
    observer.Dialling(host, lastError);
    channel->WaitForStateChange(state, std::chrono::system_clock::now() + kDialStep);
  }
}

}  // namespace robotagent
