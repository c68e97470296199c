// tunnel_bench load: one load client on its own, against a direct server
// or, as the cloud's end, through the tunnel of a robot-agent started by
// hand; prints its figures.
#include <chrono>
#include <iostream>
#include <memory>

#include "bench/tunnel/report.h"
#include "bench/tunnel/roles.h"
#include "grpc-tunnel/cloud/cloud_peer.h"

namespace robotagent::bench {

// Builds a PingClient according to --mode, after which both modes take the same path: MeasureOne
// runs the workload's phases on it and PrintFigures prints the result. Flag errors return 2,
// failures to start, connect or measure return 1.
int RunLoad(const Flags& flags) {
  KeepFreedMemory();
  auto mode = flags.Required("mode");
  if (!mode) return 2;
  TunnelLoad tunnel_load;
  auto options = ParseWorkload(flags, &tunnel_load);
  if (!options) return 2;
  auto server_pid = ProcessIdFlag(flags, "server-pid");
  if (!server_pid) return 2;

  // Declared before the client so that it is destroyed after it: locals go in reverse order, and
  // in tunnel mode the client holds a tunnel that this peer accepted.
  std::unique_ptr<cloud::CloudPeer> peer;  // the cloud's end, in tunnel mode
  std::unique_ptr<PingClient> client;
  if (*mode == "direct") {
    auto target = flags.Required("target");
    auto ca = flags.RequiredFile("ca");
    if (!target || !ca) return 2;
    client = ConnectDirect(*target, *ca);
  } else if (*mode == "tunnel") {
    auto listen = flags.Required("listen");
    auto cert = flags.RequiredFile("cert");
    auto key = flags.RequiredFile("key");
    if (!listen || !cert || !key) return 2;
    // How long to wait for a robot-agent to connect: a minute unless --wait-seconds replaces it.
    std::chrono::milliseconds wait = std::chrono::seconds(60);
    if (flags.Has("wait-seconds")) {
      auto seconds = ParseSeconds(flags.Get("wait-seconds"));
      if (!seconds) {
        std::cerr << "tunnel_bench: --wait-seconds has a value out of range\n";
        return 2;
      }
      wait = *seconds;
    }
    std::string error;
    peer = cloud::CloudPeer::Start(
        {.listen_address = *listen, .server_cert_pem = *cert, .server_key_pem = *key}, &error);
    if (peer == nullptr) {
      std::cerr << "tunnel_bench: " << error << "\n";
      return 1;
    }
    // Printed and flushed before the blocking accept, because the agent is started by hand and has
    // to be told this port while the wait runs.
    std::cout << "port " << peer->port() << std::endl;
    auto tunnel = peer->AcceptTunnel(wait);
    if (tunnel == nullptr) {
      std::cerr << "tunnel_bench: no robot opened a tunnel\n";
      return 1;
    }
    // The client takes over this function's hold on the tunnel; the local pointer is empty
    // afterwards.
    client = NewTunnelPingClient(std::move(tunnel), tunnel_load);
  } else {
    std::cerr << "tunnel_bench: --mode is direct or tunnel\n";
    return 2;
  }
  if (client == nullptr) return 1;
  std::string error;
  auto figures = MeasureOne({*mode, client.get(), *server_pid}, *options, &PrintProgress, &error);
  if (!figures) {
    std::cerr << "tunnel_bench: " << error << "\n";
    return 1;
  }
  PrintFigures(*mode, *figures, std::cout);
  return 0;
}

}  // namespace robotagent::bench
