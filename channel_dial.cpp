#include "channel_dial.h"

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <future>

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
  std::promise<grpc::Status> done;
  grpc::GenericStub stub(channel);
  stub.UnaryCall(&context, kProbeMethod, grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  auto result = done.get_future();
  // gRPC completes every call by its deadline; the context and buffers on
  // this stack must outlive it, so a late call is cancelled and still waited
  // for.
  if (result.wait_for(timeout + 1s) != std::future_status::ready) context.TryCancel();
  const grpc::Status status = result.get();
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
      if (!error.empty() && error != lastError) {
        log::Errorln("Cannot connect to " + host + ": " + error);
        lastError = std::move(error);
      }
    }
    observer.Dialling(host, lastError);
    channel->WaitForStateChange(state, std::chrono::system_clock::now() + kDialStep);
  }
}

}  // namespace robotagent
