// One unary call to robot-cloud's directory (robot_tunnel.RobotService, on
// its --expose port, see schemas/cloud/robot_tunnel.proto) with the
// generated messages. The service has no generated stub in this build, so
// the call goes through gRPC's generic stub and is waited for on a
// completion queue of its own.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <chrono>
#include <memory>
#include <string>

namespace robotagent::bench {

// robot_tunnel.RobotService/`method` (e.g. "ListRobots") on `channel`,
// bounded by `timeout`.
template <typename Request, typename Response>
grpc::Status CallDirectory(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                           const Request& request, Response* response,
                           std::chrono::milliseconds timeout) {
  grpc::TemplatedGenericStub<Request, Response> stub(channel);
  grpc::CompletionQueue queue;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  auto call =
      stub.PrepareUnaryCall(&context, "/robot_tunnel.RobotService/" + method, request, &queue);
  call->StartCall();
  grpc::Status status;
  call->Finish(response, &status, &status);
  void* tag = nullptr;
  bool ok = false;
  queue.Next(&tag, &ok);  // the call's end: its only event
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  return status;
}

}  // namespace robotagent::bench
