// tunnel_bench direct-server: the direct gRPC server only, the physical
// limit of "all"; prints "port N" once listening.
#include <iostream>

#include "bench/tunnel/direct_server.h"
#include "bench/tunnel/roles.h"

namespace robotagent::bench {

int RunDirectServer(const Flags& flags) {
  KeepFreedMemory();
  auto listen = flags.Required("listen");
  auto cert = flags.RequiredFile("cert");
  auto key = flags.RequiredFile("key");
  if (!listen || !cert || !key) return 2;
  std::string error;
  auto server = DirectServer::Start(*listen, *cert, *key, &error);
  if (server == nullptr) {
    std::cerr << "tunnel_bench: " << error << "\n";
    return 1;
  }
  std::cout << "port " << server->port() << std::endl;
  server->Wait();
  return 0;
}

}  // namespace robotagent::bench
