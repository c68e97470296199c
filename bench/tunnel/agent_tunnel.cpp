/*
 * Starts a cloud peer inside this process and a robot-agent that dials it, then hands both over
 * with the open tunnel. The order is fixed by what each step needs: certificates before the peer,
 * and the peer's port before the agent's configuration. A failed step prints its reason and
 * returns nullopt, and destroying the partly filled AgentWithCloud releases what was already
 * started.
 */
#include "bench/tunnel/agent_tunnel.h"

#include <chrono>
#include <iostream>

#include "bench/tunnel/agent_process.h"
#include "grpc-tunnel/cloud/test_certs.h"

namespace robotagent::bench {

namespace {

// The first tunnel the agent opens to `peer`; nullptr and a readable
// `error` when none comes within `timeout` or the agent ends first.
std::shared_ptr<cloud::Tunnel> AwaitAgentTunnel(cloud::CloudPeer& peer, ChildProcess& agent,
                                                std::chrono::milliseconds timeout,
                                                std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits in slices of 250 ms so that an agent that dies early is noticed between them rather
    // than after the full timeout. The last slice may run slightly past the deadline.
    if (auto tunnel = peer.AcceptTunnel(std::chrono::milliseconds(250))) return tunnel;
    if (std::string how; !agent.Running(&how)) {
      *error = "robot-agent ended (" + how + ") before it opened a tunnel";
      return nullptr;
    }
  }
  *error = "robot-agent opened no tunnel within " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s";
  return nullptr;
}

}  // namespace

std::optional<AgentWithCloud> StartAgentWithCloud(const std::string& agent_flag) {
  AgentWithCloud run;
  std::string error;
  auto agent_path = FindAgent(agent_flag, &error);
  if (!agent_path) {
    std::cerr << "tunnel_bench: " << error << "\n";
    return std::nullopt;
  }
  run.agent_path = *agent_path;
  if (std::string why = CheckCanIsolateAgent(); !why.empty()) {
    std::cerr << "tunnel_bench: " << why << "\n";
    return std::nullopt;
  }
  auto pki = cloud::MakeLocalhostPki(&error);
  run.dir = std::make_unique<testsupport::TempDir>("tunnel_bench");
  const std::string dir = run.dir->path().string();
  // Evaluated left to right: `pki` is dereferenced only after it is known to hold a value.
  if (!pki || !run.dir->ok() || !cloud::WritePkiFiles(dir, *pki, &error)) {
    std::cerr << "tunnel_bench: certificates: " << error << "\n";
    return std::nullopt;
  }
  run.peer = cloud::CloudPeer::Start(
      {.server_cert_pem = pki->server.cert_pem, .server_key_pem = pki->server.key_pem}, &error);
  if (run.peer == nullptr) {
    std::cerr << "tunnel_bench: cloud peer: " << error << "\n";
    return std::nullopt;
  }
  // The agent is told to trust ca.pem, written above with the peer's certificates, so that it
  // accepts the peer.
  run.agent = StartAgent({.agent = *agent_path,
                          .dir = dir,
                          .ca_file = dir + "/ca.pem",
                          .cloud_port = run.peer->port()},
                         &error);
  if (run.agent == nullptr) {
    std::cerr << "tunnel_bench: robot-agent did not start: " << error << "\n";
    return std::nullopt;
  }
  run.tunnel = AwaitAgentTunnel(*run.peer, *run.agent, std::chrono::seconds(20), &error);
  if (run.tunnel == nullptr) {
    // The log has to be read before returning, while `run` still owns the folder.
    std::cerr << "tunnel_bench: " << error << "\n" << AgentLogTail(dir) << "\n";
    return std::nullopt;
  }
  // Members are destroyed in reverse order of declaration: the tunnel goes first and the folder
  // last, after the agent that writes its log there.
  return run;
}

}  // namespace robotagent::bench
