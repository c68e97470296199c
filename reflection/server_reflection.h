// The gRPC server-reflection service, version 1
// ("grpc.reflection.v1.ServerReflection"), for servers that are not a
// grpc::Server, such as the reverse tunnel server.
//
// It answers from the process-wide registry of generated schema files
// (google::protobuf::DescriptorPool::generated_pool()), so every file whose
// generated code is linked into the program can be described, and it lists
// the services registered on the server it was registered on.
//
// Each call of ServerReflectionInfo answers every request with exactly one
// response, in order. Files go out as serialised FileDescriptorProto,
// the requested file first, followed by those of its transitive imports
// that this call has not sent yet. Names that are not known are answered
// with an error response (NOT_FOUND) and the call goes on; the call ends
// without error when the client half-closes; any other receive or send
// error ends it with that error.
//
// Calls may run at the same time on different threads: each call keeps its
// own record of the files it has sent, and the schema registry is safe to
// read from any thread.
#pragma once

#include <memory>

#include "grpc-tunnel/service.h"

namespace robotagent::reflection {

// The name the service is registered under.
inline constexpr char kServiceName[] = "grpc.reflection.v1.ServerReflection";

// Registers the reflection service on `server`. The service keeps only a
// weak reference to the server (the server owns the service's
// implementation); the server must be alive while it serves calls, which it
// is, since it is the one running them. Like every registration, this
// happens before the server starts serving.
void Register(const std::shared_ptr<grpctunnel::ServiceInfoProvider>& server);

}  // namespace robotagent::reflection
