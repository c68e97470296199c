// The physical limit for the ping job: a plain gRPC server over TLS whose
// robot_ping.RobotPingService/Ping runs the agent's own Ping implementation.
#pragma once

#include <memory>
#include <string>

namespace grpc {
class Server;
}

namespace robotagent::bench {

class DirectPingService;

// Owns the server and the service it serves; the destructor shuts it down.
class DirectServer {
 public:
  // Listens on `listen` (port 0: the system chooses, see port()) with the
  // given PEM certificate chain and key. nullptr and `error` on failure.
  static std::unique_ptr<DirectServer> Start(const std::string& listen, const std::string& cert_pem,
                                             const std::string& key_pem, std::string* error);

  DirectServer(const DirectServer&) = delete;
  DirectServer& operator=(const DirectServer&) = delete;
  ~DirectServer();

  int port() const { return port_; }
  // Blocks until the server is shut down.
  void Wait();

 private:
  DirectServer();

  std::unique_ptr<DirectPingService> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace robotagent::bench
