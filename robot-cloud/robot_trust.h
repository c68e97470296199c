// How the node trusts robots: with --robot-ca a robot proves who it is with
// a client certificate from that CA (checked in the TLS handshake by the
// cloud peer, PeerOptions::robot_ca_pem) and is keyed by its certificate's
// subject common name; without it robots are not authenticated, which the
// command line allows on a loopback port or with
// --allow-unauthenticated-robots (flags.h).
//
// Thread safety: RobotCheck::Accept may be called from any thread (the
// peer's I/O threads call it); the rest are plain functions.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "grpc-tunnel/cloud/tunnel.h"
#include "robot-cloud/flags.h"
#include "robot-cloud/log_text.h"

namespace robotagent::robotcloud {

// The robots' CA of --robot-ca: "" without the flag; nullopt, with one line
// in `error`, when the file cannot be read or holds no PEM certificate.
std::optional<std::string> ReadRobotCa(const Flags& flags, std::string* error);

// The start-up line that says how robots are trusted.
std::string DescribeRobotTrust(const Flags& flags);

// With a robots' CA: refuses robots whose verified certificate cannot name
// a robot (IdentityProblem, robot_record.h), each with PERMISSION_DENIED
// and a line (at most one every ten seconds) that says which robot and why.
// Robots without a certificate from the CA never reach it: the handshake
// refused them.
class RobotCheck {
 public:
  RobotCheck(bool verify, std::function<void(const std::string&)> log);
  // True when the robot may go on to be admitted; false when its tunnel
  // was ended. Never blocks.
  bool Accept(cloud::Tunnel& tunnel);

 private:
  const bool verify_;
  RateLimitedLog refusals_;
};

}  // namespace robotagent::robotcloud
