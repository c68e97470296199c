// The baseline of the fleet simulator's memory figures: a bare gRPC server
// that accepts OpenReverseTunnel calls over TLS with the cloud peer's
// settings and holds each one open doing nothing but reading (the frames
// are dropped). What it keeps per robot is what gRPC itself keeps per
// connection and stream; the cloud peer's figure less this one is what the
// cloud end adds.
#pragma once

#include <memory>
#include <string>

namespace grpc {
class Server;
}

namespace robotagent::bench {

class BareTunnelServer {
 public:
  // Listens on `listen_address` (host:port). Tells of each tunnel on
  // standard output, one line each, for the fleet's driver to read: "tunnel
  // N NAME" when tunnel N (numbered from 1) opens for the robot whose
  // "hostname" entry is NAME, "closed N" when it has ended. nullptr and
  // `error` on failure.
  static std::unique_ptr<BareTunnelServer> Start(const std::string& listen_address,
                                                 const std::string& cert_pem,
                                                 const std::string& key_pem, std::string* error);
  ~BareTunnelServer();
  BareTunnelServer(const BareTunnelServer&) = delete;
  BareTunnelServer& operator=(const BareTunnelServer&) = delete;

  int port() const { return port_; }

 private:
  class Service;
  BareTunnelServer();

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace robotagent::bench
