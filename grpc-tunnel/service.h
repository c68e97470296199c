// How services are described to the tunnel server, and what their handlers
// are given: the C++ form of a gRPC service description, the server stream
// of a streaming call, and the transport-stream view a handler reaches
// through its call context.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "grpc-tunnel/context.h"
#include "grpc-tunnel/error.h"
#include "grpc-tunnel/metadata.h"

namespace robotagent::grpctunnel {

// Base of every service implementation object handed to RegisterService.
class ServiceImpl {
 public:
  virtual ~ServiceImpl() = default;
};

// The server-side stream a streaming handler works with. Thread-safety: one
// reader and one writer may use it at the same time; SendMsg calls are
// serialised by the stream itself. A handler may keep using the stream after
// its call has ended: every operation then returns an error and sends
// nothing.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  // Sets headers to send with the first message; "already sent headers"
  // once they went out.
  virtual Error SetHeader(const Metadata& md) = 0;
  // Sends the headers now, joined with md.
  virtual Error SendHeader(const Metadata& md) = 0;
  // Adds trailers to the call's end; dropped once the call has finished.
  virtual void SetTrailer(const Metadata& md) = 0;
  // The call's context: incoming metadata, the tunnel's opening metadata,
  // the transport-stream view. It ends when the call ends (finished,
  // cancelled by the cloud, or its tunnel gone).
  virtual std::shared_ptr<grpctunnel::Context> CallContext() const = 0;
  // Queues one response message (and the headers, before the first). Waits
  // only while a large amount of the tunnel's output is still unsent. After
  // the call has ended (a cancel by the cloud included) it returns the
  // call's error and nothing goes on the wire after the call's close.
  virtual Error SendMsg(const google::protobuf::Message& msg) = 0;
  // The next request message, the end-of-stream error once the client
  // half-closed, or the error that ended the call ("context canceled" after a
  // cancel). Blocks until one of these; the end of the call wakes it.
  virtual Error RecvMsg(google::protobuf::Message* msg) = 0;
};

// The view of a call that the call's context carries, so that code holding
// only the context can set headers and trailers.
class ServerTransportStream {
 public:
  virtual ~ServerTransportStream() = default;
  // The full method name without its leading slash.
  virtual std::string Method() const = 0;
  virtual Error SetHeader(const Metadata& md) = 0;
  virtual Error SendHeader(const Metadata& md) = 0;
  virtual Error SetTrailer(const Metadata& md) = 0;
};

// Context helpers, as a plain gRPC server offers them. Each fails with a
// plain error when the context carries no call.
Error SetHeader(const std::shared_ptr<Context>& ctx, const Metadata& md);
Error SendHeader(const std::shared_ptr<Context>& ctx, const Metadata& md);
Error SetTrailer(const std::shared_ptr<Context>& ctx, const Metadata& md);

// Decodes the call's request into the message it is given.
using DecodeFunc = std::function<Error(google::protobuf::Message*)>;

// A unary interceptor sees the request, the server info and a continuation.
struct UnaryServerInfo {
  ServiceImpl* server;
  std::string full_method;
};
// What a unary handler returns: the response, or the error that ends the call.
struct UnaryResult {
  std::unique_ptr<google::protobuf::Message> response;
  Error error;
};
using UnaryContinuation =
    std::function<UnaryResult(const std::shared_ptr<Context>&, const google::protobuf::Message&)>;
using UnaryInterceptor =
    std::function<UnaryResult(const std::shared_ptr<Context>&, const google::protobuf::Message&,
                              const UnaryServerInfo&, const UnaryContinuation&)>;

using UnaryHandler = UnaryResult (*)(ServiceImpl& impl, const std::shared_ptr<Context>& ctx,
                                     const DecodeFunc& decode, const UnaryInterceptor* interceptor);
using StreamHandler = Error (*)(ServiceImpl& impl, ServerStream& stream);

struct MethodDesc {
  std::string MethodName;
  UnaryHandler Handler;
  // The handler never blocks (it only computes its response), whatever
  // implementation is registered: the tunnel may then run it on its receive
  // loop instead of handing the call to another thread.
  bool NeverBlocks = false;
};

struct StreamDesc {
  std::string StreamName;
  StreamHandler Handler;
  bool ServerStreams;
  bool ClientStreams;
};

// The abstract type an implementation must provide, with its name for
// messages.
struct HandlerType {
  std::string name;
  bool (*satisfied_by)(const ServiceImpl&);

  template <class T>
  static HandlerType Of() {
    return HandlerType{TypeName(typeid(T)), [](const ServiceImpl& impl) {
                         return dynamic_cast<const T*>(&impl) != nullptr;
                       }};
  }
  // The readable (demangled) name of a type.
  static std::string TypeName(const std::type_info& type);
};

struct ServiceDesc {
  std::string ServiceName;
  grpctunnel::HandlerType HandlerType;
  std::vector<MethodDesc> Methods;
  std::vector<StreamDesc> Streams;
  // The schema file the service is declared in.
  std::string Metadata;
};

struct MethodInfo {
  std::string Name;
  bool IsClientStream;
  bool IsServerStream;
};

struct ServiceInfo {
  std::vector<MethodInfo> Methods;
  std::string Metadata;
};

// Anything services can be registered on.
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  virtual void RegisterService(const ServiceDesc* desc, std::shared_ptr<ServiceImpl> impl) = 0;
};

// A registrar that can also list what is registered (what the reflection
// service needs).
class ServiceInfoProvider : public ServiceRegistrar {
 public:
  virtual std::map<std::string, ServiceInfo> GetServiceInfo() const = 0;
};

}  // namespace robotagent::grpctunnel
