// For tests that wire a cloud node in-process as main.cpp does: the peer
// that takes robots' tunnels and hands each to the node's directory once
// the directory is made (it needs the gateway's port, so it comes later).
#pragma once

#include <memory>
#include <string>

#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "robot-cloud/directory.h"
#include "robot-cloud/late.h"

namespace robotagent::robotcloud {

// Starts the peer on a port the system chooses, with the PKI's server
// certificate; null and `error` when it cannot.
inline std::unique_ptr<cloud::CloudPeer> StartNodePeer(
    const cloud::TestPki& pki, const std::shared_ptr<Late<Directory>>& directory,
    std::string* error) {
  cloud::PeerOptions options{.server_cert_pem = pki.server.cert_pem,
                             .server_key_pem = pki.server.key_pem};
  options.end_when_robot_closes = true;
  options.on_tunnel = [directory](const std::shared_ptr<cloud::Tunnel>& tunnel) {
    if (auto found = directory->Get()) found->Add(tunnel);
  };
  return cloud::CloudPeer::Start(options, error);
}

}  // namespace robotagent::robotcloud
