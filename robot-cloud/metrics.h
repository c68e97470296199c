// The node's metrics, served in Prometheus's text format on /metrics
// (--metrics HOST:PORT) through prometheus-cpp.
//
//   robot_cloud_robots_connected                 gauge, robots whose tunnels live
//   robot_cloud_tunnels_opened_total             counter, robots taken
//   robot_cloud_tunnels_ended_total{reason}      counter; reason: closed (the robot's
//                                                side is over: it half-closed, it
//                                                cancelled, or its connection broke;
//                                                the node cannot tell these apart when
//                                                it happens), refused (see refusals)
//   robot_cloud_calls_total{method,code}         counter, gateway calls that ended
//   robot_cloud_call_duration_seconds{...}       histogram of the same calls
//   robot_cloud_call_bytes_total{direction}      counter, message bytes through the
//                                                gateway: to_robot, to_client
//   robot_cloud_refusals_total{budget}           counter: max_robots, fd_reserve,
//                                                tunnel_calls, tunnel_send,
//                                                gateway_calls, client_pending
//   robot_cloud_registry_errors_total{kind}      counter: connect, lost, odd_reply,
//                                                odd_entry
//   robot_cloud_file_descriptors_left            gauge, the limit less those open
//
// Every label set is bounded: a method is named only when the node's schemas
// know its service (its generated descriptor pool), else "other"; a code is
// one of gRPC's names; the rest are the fixed words above.
//
// Counting is always on and cheap (atomic counters; a short lock to find a
// labelled one); Serve only makes them readable. Every function here may be
// called from any thread; none blocks on the network.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace prometheus {
class Exposer;
}  // namespace prometheus

namespace robotagent::robotcloud::metrics {

// What is read when scraped rather than counted.
struct Gauges {
  std::function<double()> robots_connected;
  std::function<double()> file_descriptors_left;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  int port() const { return port_; }

 private:
  friend std::unique_ptr<Server> Serve(const std::string&, Gauges, std::string*);
  Server() = default;
  int port_ = 0;
  std::shared_ptr<void> gauges_;  // the collectable the exposer holds weakly
  std::unique_ptr<prometheus::Exposer> exposer_;
};

// Serves /metrics on `address` (HOST:PORT; port 0 lets the system choose).
// nullptr and one line of `error` when it cannot listen there. At most one
// server at a time.
std::unique_ptr<Server> Serve(const std::string& address, Gauges gauges, std::string* error);

// The method label for a gRPC method path ("/pkg.Service/Method").
std::string MethodLabel(std::string_view method);

void TunnelOpened();
// `reason`: "closed" or "refused".
void TunnelEnded(std::string_view reason);
void CallEnded(std::string_view method, grpc::StatusCode code,
               std::chrono::steady_clock::duration took);
void BytesToRobot(std::size_t bytes);
void BytesToClient(std::size_t bytes);
// `budget`: "max_robots", "fd_reserve", "tunnel_calls", "tunnel_send",
// "gateway_calls" or "client_pending".
void Refused(std::string_view budget);
// `kind`: "connect", "lost", "odd_reply" or "odd_entry".
void RegistryError(std::string_view kind);

}  // namespace robotagent::robotcloud::metrics
