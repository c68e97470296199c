// The ping service the robot serves through the tunnel: the cloud sends a
// payload and gets the same bytes back. Its version lives in its schema
// file as the service option utils.service_version.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "cloud/robot_ping.pb.h"
#include "google/protobuf/empty.pb.h"
#include "grpc-tunnel/service.h"
#include "utils/service_version.pb.h"

namespace robotagent::robotping {

using grpctunnel::Context;
using grpctunnel::Error;

// A method's response, or the error that ends the call.
template <class T>
struct Result {
  std::unique_ptr<T> response;
  Error error;
};

// The server interface of robot_ping.RobotPingService. Every implementation
// derives from UnimplementedRobotPingServiceServer.
class RobotPingServiceServer : public grpctunnel::ServiceImpl {
 public:
  virtual Result<utils::ServiceVersion> GetVersion(const std::shared_ptr<Context>& ctx,
                                                   const google::protobuf::Empty& req) = 0;
  // Takes the request by reference so an implementation may move its bytes
  // into the response instead of copying them.
  virtual Result<robot_ping::PingResponse> Ping(const std::shared_ptr<Context>& ctx,
                                                robot_ping::PingRequest& req) = 0;
};

// Answers every method with Unimplemented "method <Name> not implemented".
class UnimplementedRobotPingServiceServer : public RobotPingServiceServer {
 public:
  Result<utils::ServiceVersion> GetVersion(const std::shared_ptr<Context>& ctx,
                                           const google::protobuf::Empty& req) override;
  Result<robot_ping::PingResponse> Ping(const std::shared_ptr<Context>& ctx,
                                        robot_ping::PingRequest& req) override;
};

// The agent's implementation: stateless, one instance shared by every
// connection cycle, safe to call from any number of calls at once.
class RobotPingService : public UnimplementedRobotPingServiceServer {
 public:
  Result<robot_ping::PingResponse> Ping(const std::shared_ptr<Context>& ctx,
                                        robot_ping::PingRequest& req) override;
};

// The description handed to a registrar: "robot_ping.RobotPingService",
// unary GetVersion then Ping, schema file "cloud/robot_ping.proto".
extern const grpctunnel::ServiceDesc RobotPingService_ServiceDesc;

// Registers the shared RobotPingService instance on `registrar` and records
// its version in `services` under the service name.
void RegisterPingService(grpctunnel::ServiceRegistrar& registrar,
                         std::map<std::string, std::string>& services);

// The service_version option of RobotPingService as its schema file
// declares it; empty when the option is absent.
std::string getRobotPingServiceVersion();

}  // namespace robotagent::robotping
