/*
 * Runs the robot's end of a reverse tunnel in rounds: each dials the target, builds a new server,
 * announces its services as JSON in the call's metadata and serves until the tunnel ends.
 */
#include "bench/tunnel_agent.h"


#include <chrono>
#include <iostream>
#include <map>
#include <thread>

#include "grpc-tunnel/reverse_server.h"
#include "grpc-tunnel/tunnel_client.h"
#include "reflection/server_reflection.h"
#include "robotping.h"

namespace robotagent::bench {
namespace {

// {"name":"version"} for the one service served; both are plain ASCII
// identifiers, so nothing needs escaping.
std::string ServicesJson(const std::map<std::string, std::string>& services) {
  std::string json = "{";
  for (const auto& [name, version] : services) {
    // Before the first entry json holds only the brace, size 1, so no comma; an empty map gives
    // {}.
    if (json.size() > 1) json += ",";
    json += "\"" + name + "\":\"" + version + "\"";
  }
  return json + "}";
}

}  // namespace

grpctunnel::Error ServeOneTunnel(const std::string& target, const std::string& ca_pem) {
  auto channel = grpctunnel::DialTunnelChannel(target, ca_pem);
  // With no deadline, an unreachable target holds the thread here instead of returning an error.
  channel->WaitForConnected(gpr_inf_future(GPR_CLOCK_REALTIME));

  auto server = grpctunnel::NewReverseTunnelServer(grpctunnel::NewTunnelServiceClient(channel));
  std::map<std::string, std::string> services;
  // Comes before the metadata below, which is built from this map.
  robotping::RegisterPingService(*server, services);
  reflection::Register(server);

  auto ctx = grpctunnel::Context::Background()->WithOutgoingMetadata({
      {"hostname", {""}},
      {"services", {ServicesJson(services)}},
      {"robotname", {"tunnel-bench"}},
  });
  auto [opened, err] = server->Serve(ctx);
  (void)opened;
  return err;
}

void ServeTunnelsForever(const std::string& target, const std::string& ca_pem) {
  for (;;) {
    if (grpctunnel::Error err = ServeOneTunnel(target, ca_pem)) {
      std::cerr << "tunnel-agent: tunnel ended: " << err.Text() << "\n";
    }
    // Also runs after a clean end, so tunnels that close at once cannot make this loop spin.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace robotagent::bench
