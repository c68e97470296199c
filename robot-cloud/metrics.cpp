/*
 * Keeps the node's counters and call durations in one process-wide Prometheus registry, and serves
 * them over HTTP together with gauges read at scrape time. The counting functions reach their
 * instruments through Get(), which makes them on first use, so they work whether or not a server
 * exists. Serve hands an exposer that shared registry and a collectable wrapping the caller's
 * gauge functions. Label values that come from a gRPC call are first mapped to a bounded set,
 * because each new label combination creates another time series.
 */
#include "robot-cloud/metrics.h"

#include <google/protobuf/descriptor.h>
#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <exception>
#include <utility>
#include <vector>

namespace robotagent::robotcloud::metrics {

namespace {

// The counters and the histogram, made once and kept for the process's
// life: counting needs no server, and a server may come and go.
struct Instruments {
  // The initialisers run in the order the members are declared, not in the order written here. The
  // registry owns the families and the families own their metrics, so the references stay valid as
  // long as the registry does.
  Instruments()
      : registry(std::make_shared<prometheus::Registry>()),
        tunnels_opened(prometheus::BuildCounter()
                           .Name("robot_cloud_tunnels_opened_total")
                           .Help("Robots taken: tunnels opened and admitted")
                           .Register(*registry)
                           .Add({})),
        tunnels_ended(prometheus::BuildCounter()
                          .Name("robot_cloud_tunnels_ended_total")
                          .Help("Tunnels ended, by reason (closed by the robot's side, refused)")
                          .Register(*registry)),
        calls(prometheus::BuildCounter()
                  .Name("robot_cloud_calls_total")
                  .Help("Calls through the gateway that ended, by method and status code")
                  .Register(*registry)),
        durations(prometheus::BuildHistogram()
                      .Name("robot_cloud_call_duration_seconds")
                      .Help("Time from a gateway call's start to its end, by method and code")
                      .Register(*registry)),
        bytes(prometheus::BuildCounter()
                  .Name("robot_cloud_call_bytes_total")
                  .Help("Message bytes through the gateway, by direction (to_robot, to_client)")
                  .Register(*registry)),
        to_robot(bytes.Add({{"direction", "to_robot"}})),
        to_client(bytes.Add({{"direction", "to_client"}})),
        refusals(prometheus::BuildCounter()
                     .Name("robot_cloud_refusals_total")
                     .Help("Robots and calls refused, by the budget that refused them")
                     .Register(*registry)),
        registry_errors(prometheus::BuildCounter()
                            .Name("robot_cloud_registry_errors_total")
                            .Help("Errors of the fleet registry (Redis), by kind")
                            .Register(*registry)) {}

  // Must stay the first member, since the others register with it while they are being
  // initialised.
  const std::shared_ptr<prometheus::Registry> registry;
  prometheus::Counter& tunnels_opened;
  prometheus::Family<prometheus::Counter>& tunnels_ended;
  prometheus::Family<prometheus::Counter>& calls;
  prometheus::Family<prometheus::Histogram>& durations;
  // Must stay ahead of to_robot and to_client, which are added to this family.
  prometheus::Family<prometheus::Counter>& bytes;
  prometheus::Counter& to_robot;
  prometheus::Counter& to_client;
  prometheus::Family<prometheus::Counter>& refusals;
  prometheus::Family<prometheus::Counter>& registry_errors;
};

Instruments& Get() {
  // Initialisation of a function-local static is thread-safe, so concurrent first calls share one
  // object. As it is not destroyed, threads still counting while the process exits do not touch
  // freed metrics.
  static Instruments* const instruments = new Instruments();  // never destroyed
  return *instruments;
}

// From a millisecond to a minute: unary calls take about a millisecond
// through a tunnel, streams last for minutes.
const prometheus::Histogram::BucketBoundaries& Buckets() {
  // Upper bounds in seconds, in ascending order as the histogram requires. A call of 0.003 s lands
  // in the 0.005 bucket; one longer than 60 s lands in the implicit last bucket, which has no
  // bound.
  static const prometheus::Histogram::BucketBoundaries buckets = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  return buckets;
}

std::string CodeName(grpc::StatusCode code) {
  // Indexed by the numeric gRPC status code, 0 for OK to 16 for UNAUTHENTICATED, so the order must
  // not change. A value outside that range, such as 17, is reported as UNKNOWN.
  static const char* const kNames[] = {"OK",
                                       "CANCELLED",
                                       "UNKNOWN",
                                       "INVALID_ARGUMENT",
                                       "DEADLINE_EXCEEDED",
                                       "NOT_FOUND",
                                       "ALREADY_EXISTS",
                                       "PERMISSION_DENIED",
                                       "RESOURCE_EXHAUSTED",
                                       "FAILED_PRECONDITION",
                                       "ABORTED",
                                       "OUT_OF_RANGE",
                                       "UNIMPLEMENTED",
                                       "INTERNAL",
                                       "UNAVAILABLE",
                                       "DATA_LOSS",
                                       "UNAUTHENTICATED"};
  const int index = static_cast<int>(code);
  return index >= 0 && index < static_cast<int>(std::size(kNames)) ? kNames[index] : "UNKNOWN";
}

// The gauges read at each scrape.
class Sampled final : public prometheus::Collectable {
 public:
  explicit Sampled(Gauges gauges) : gauges_(std::move(gauges)) {}

  // Runs on the exposer's threads during a scrape, so the gauge functions must be callable from
  // there and should return quickly.
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> families;
    auto add = [&families](const char* name, const char* help,
                           const std::function<double()>& read) {
      // A gauge without a function is left out of the scrape instead of appearing as a misleading
      // zero.
      if (!read) return;
      prometheus::ClientMetric metric;
      metric.gauge.value = read();
      families.push_back({name, help, prometheus::MetricType::Gauge, {metric}});
    };
    add("robot_cloud_robots_connected", "Robots whose tunnels live on this node",
        gauges_.robots_connected);
    add("robot_cloud_file_descriptors_left",
        "File descriptors this node may still open (its limit less those open)",
        gauges_.file_descriptors_left);
    return families;
  }

 private:
  const Gauges gauges_;
};

}  // namespace

// Defined here, where prometheus::Exposer is a complete type, as destroying exposer_ needs.
Server::~Server() = default;

std::unique_ptr<Server> Serve(const std::string& address, Gauges gauges, std::string* error) {
  std::unique_ptr<Server> server(new Server());
  try {
    // The options are alternating names and values for the embedded web server. The constructor
    // throws when it cannot listen, for instance on a port already in use; the handler below turns
    // that into *error and a null result.
    server->exposer_ = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", address, "num_threads", "2"});
  } catch (const std::exception& e) {
    *error = "cannot serve metrics on " + address + ": " + e.what();
    return nullptr;
  }
  const auto ports = server->exposer_->GetListeningPorts();
  // Asks the exposer for the port actually bound, which differs from the address when that
  // requests port 0.
  server->port_ = ports.empty() ? 0 : ports.front();
  auto sampled = std::make_shared<Sampled>(std::move(gauges));
  server->exposer_->RegisterCollectable(Get().registry);
  server->exposer_->RegisterCollectable(sampled);
  // The exposer holds collectables by weak pointer, so the server has to own this one or its
  // gauges would drop out of the scrapes. The shared registry needs no such owner, as Get() keeps
  // it alive.
  server->gauges_ = std::move(sampled);
  return server;
}

// Keeps the method label bounded: a caller can send any path, but only methods whose descriptors
// are compiled into this process keep their name. The rest share the label "other".
std::string MethodLabel(std::string_view method) {
  // "/pkg.Service/Method" -> "pkg.Service.Method"
  if (method.size() < 4 || method.front() != '/') return "other";
  std::string full(method.substr(1));
  const auto slash = full.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == full.size()) return "other";
  // Only the first slash is replaced: "/a/b/c" becomes "a.b/c", which no descriptor matches, so it
  // too ends as "other".
  full[slash] = '.';
  const auto* found = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(full);
  return found != nullptr ? std::string(method) : "other";
}

void TunnelOpened() { Get().tunnels_opened.Increment(); }

void TunnelEnded(std::string_view reason) {
  // Add returns the existing counter when the labels were used before, so counts accumulate. Each
  // distinct reason stays as a series of its own, so pass a small fixed set and no free text.
  Get().tunnels_ended.Add({{"reason", std::string(reason)}}).Increment();
}

void CallEnded(std::string_view method, grpc::StatusCode code,
               std::chrono::steady_clock::duration took) {
  // Both families get the same labels, so a method's count and its durations can be matched.
  const prometheus::Labels labels = {{"method", MethodLabel(method)}, {"code", CodeName(code)}};
  Get().calls.Add(labels).Increment();
  // The conversion yields seconds, the unit of the bounds: 250 ms is observed as 0.25 and falls in
  // the 0.25 bucket, whose bound is inclusive.
  Get().durations.Add(labels, Buckets()).Observe(std::chrono::duration<double>(took).count());
}

// Uses the counter resolved at construction, which spares a label lookup per call.
void BytesToRobot(std::size_t bytes) { Get().to_robot.Increment(static_cast<double>(bytes)); }
void BytesToClient(std::size_t bytes) { Get().to_client.Increment(static_cast<double>(bytes)); }

void Refused(std::string_view budget) {
  Get().refusals.Add({{"budget", std::string(budget)}}).Increment();
}

void RegistryError(std::string_view kind) {
  Get().registry_errors.Add({{"kind", std::string(kind)}}).Increment();
}

}  // namespace robotagent::robotcloud::metrics
