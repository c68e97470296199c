// fleet_sim bare-cloud: the baseline of the fleet's memory figures, a bare
// gRPC server that holds every robot's tunnel open (bare_cloud.h).
#include <unistd.h>

#include <iostream>
#include <string>

#include "base/fd_limit.h"
#include "base/files.h"
#include "bench/fleet/bare_cloud.h"
#include "bench/fleet/roles.h"

namespace robotagent::bench {

int RunBareCloud(const Flags& flags) {
  auto cert = base::ReadFile(flags.Get("cert"));
  auto key = base::ReadFile(flags.Get("key"));
  if (!cert || !key) {
    std::cerr << "fleet_sim bare-cloud: readable --cert and --key are needed\n";
    return 2;
  }
  // Like robot-cloud: a descriptor per robot, as many as the hard limit allows.
  std::string limit_error;
  base::RaiseFdLimit(&limit_error);
  std::string error;
  const std::string listen = flags.Get("listen", "127.0.0.1:0");
  auto server = BareTunnelServer::Start(listen, *cert, *key, &error);
  if (server == nullptr) {
    std::cerr << "fleet_sim bare-cloud: " << error << "\n";
    return 1;
  }
  std::cerr << "bare-cloud: listening on " << listen << " (port " << server->port() << ")"
            << std::endl;
  for (;;) pause();
}

}  // namespace robotagent::bench
