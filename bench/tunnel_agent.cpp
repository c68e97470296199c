#include "bench/tunnel_agent.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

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

// The agent's channel settings: keepalive rarer than servers' default limit,
// and no limit on the size of a frame from the cloud.
std::shared_ptr<grpc::Channel> DialCloud(const std::string& target, const std::string& ca_pem) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ca_pem;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 6 * 60 * 1000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20 * 1000);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel(target, grpc::SslCredentials(tls), args);
}

// {"name":"version"} for the one service served; both are plain ASCII
// identifiers, so nothing needs escaping.
std::string ServicesJson(const std::map<std::string, std::string>& services) {
  std::string json = "{";
  for (const auto& [name, version] : services) {
    if (json.size() > 1) json += ",";
    json += "\"" + name + "\":\"" + version + "\"";
  }
  return json + "}";
}

}  // namespace

grpctunnel::Error ServeOneTunnel(const std::string& target, const std::string& ca_pem) {
  auto channel = DialCloud(target, ca_pem);
  channel->WaitForConnected(gpr_inf_future(GPR_CLOCK_REALTIME));

  auto server = grpctunnel::NewReverseTunnelServer(grpctunnel::NewTunnelServiceClient(channel));
  std::map<std::string, std::string> services;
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
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace robotagent::bench
