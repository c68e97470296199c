/*
 * Carries ping calls from the tunnel's service table to a server object and back. The description
 * given to the registrar lists two handlers, and both go through one template that decodes the
 * request, runs the interceptor if there is one, and calls the method. The shared server object
 * overrides Ping alone, so a GetVersion call ends as UNIMPLEMENTED; the version is published
 * through the map that RegisterPingService fills.
 */
#include "robotping.h"

namespace robotagent::robotping {
namespace {

// Req keeps the constness of the method's parameter: GetVersion takes a const Empty&, so the const
// is stripped below for the object that decode must fill. The cast has no runtime check, so impl
// must be a RobotPingServiceServer.
template <class Req, class Resp,
          Result<Resp> (RobotPingServiceServer::*Method)(const std::shared_ptr<Context>&, Req&)>
grpctunnel::UnaryResult Handle(grpctunnel::ServiceImpl& impl, const std::shared_ptr<Context>& ctx,
                               const grpctunnel::DecodeFunc& decode,
                               const grpctunnel::UnaryInterceptor* interceptor,
                               const char* full_method) {
  auto& server = static_cast<RobotPingServiceServer&>(impl);
  std::remove_const_t<Req> req;
  if (Error err = decode(&req)) return {nullptr, err};
  if (interceptor == nullptr) {
    auto [resp, err] = (server.*Method)(ctx, req);
    return {std::move(resp), err};
  }
  grpctunnel::UnaryServerInfo info{&impl, full_method};
  grpctunnel::UnaryContinuation next =
      [&server](const std::shared_ptr<Context>& c,
                const google::protobuf::Message& m) -> grpctunnel::UnaryResult {
    // The interceptor passes on a const message, while Ping empties its request, so the method
    // works on a copy and the interceptor's message stays whole. CopyFrom needs m to be of the
    // request's own type.
    std::remove_const_t<Req> copy;
    copy.CopyFrom(m);
    auto [resp, err] = (server.*Method)(c, copy);
    return {std::move(resp), err};
  };
  return (*interceptor)(ctx, req, info, next);
}

grpctunnel::UnaryResult GetVersionHandler(grpctunnel::ServiceImpl& impl,
                                          const std::shared_ptr<Context>& ctx,
                                          const grpctunnel::DecodeFunc& decode,
                                          const grpctunnel::UnaryInterceptor* interceptor) {
  return Handle<const google::protobuf::Empty, utils::ServiceVersion,
                &RobotPingServiceServer::GetVersion>(impl, ctx, decode, interceptor,
                                                     "/robot_ping.RobotPingService/GetVersion");
}

grpctunnel::UnaryResult PingHandler(grpctunnel::ServiceImpl& impl,
                                    const std::shared_ptr<Context>& ctx,
                                    const grpctunnel::DecodeFunc& decode,
                                    const grpctunnel::UnaryInterceptor* interceptor) {
  return Handle<robot_ping::PingRequest, robot_ping::PingResponse, &RobotPingServiceServer::Ping>(
      impl, ctx, decode, interceptor, "/robot_ping.RobotPingService/Ping");
}

Error Unimplemented(const char* method) {
  return Error::Status(grpc::StatusCode::UNIMPLEMENTED,
                       std::string("method ") + method + " not implemented");
}

}  // namespace

Result<utils::ServiceVersion> UnimplementedRobotPingServiceServer::GetVersion(
    const std::shared_ptr<Context>&, const google::protobuf::Empty&) {
  return {nullptr, Unimplemented("GetVersion")};
}

Result<robot_ping::PingResponse> UnimplementedRobotPingServiceServer::Ping(
    const std::shared_ptr<Context>&, robot_ping::PingRequest&) {
  return {nullptr, Unimplemented("Ping")};
}

Result<robot_ping::PingResponse> RobotPingService::Ping(const std::shared_ptr<Context>&,
                                                        robot_ping::PingRequest& req) {
  auto resp = std::make_unique<robot_ping::PingResponse>();
  // Swapping trades the strings' contents: a request holding "abc" and a new, empty response end
  // as an empty request and a response holding "abc".
  resp->mutable_data()->swap(*req.mutable_data());
  return {std::move(resp), Error()};
}

const grpctunnel::ServiceDesc RobotPingService_ServiceDesc{
    "robot_ping.RobotPingService",
    grpctunnel::HandlerType::Of<RobotPingServiceServer>(),
    // RobotPingService answers from the request alone; the unimplemented
    // base answers at once too.
    {{"GetVersion", &GetVersionHandler, true}, {"Ping", &PingHandler, true}},
    {},
    "cloud/robot_ping.proto",
};

void RegisterPingService(grpctunnel::ServiceRegistrar& registrar,
                         std::map<std::string, std::string>& services) {
  static const auto instance = std::make_shared<RobotPingService>();
  registrar.RegisterService(&RobotPingService_ServiceDesc, instance);
  // Assignment replaces an earlier entry, so registering again leaves one entry for the service.
  services[RobotPingService_ServiceDesc.ServiceName] = getRobotPingServiceVersion();
}

std::string getRobotPingServiceVersion() {
  // The service is looked up in the file that declares PingRequest, so the two must stay in one
  // schema file; otherwise the lookup gives null and the version is empty.
  const google::protobuf::FileDescriptor* file = robot_ping::PingRequest::descriptor()->file();
  const google::protobuf::ServiceDescriptor* service = file->FindServiceByName("RobotPingService");
  if (service == nullptr) return "";
  return service->options().GetExtension(utils::service_version);
}

}  // namespace robotagent::robotping
