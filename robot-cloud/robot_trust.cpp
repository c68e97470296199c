/*
 * Loads the robots' CA and words the trust line at start-up, then checks the identity of each
 * tunnel passed to Accept. The start-up functions go by whether the --robot-ca flag is empty,
 * while RobotCheck follows the verify value it was built with, so the two have to agree. Accept
 * applies the same IdentityProblem rule as KeyName, so an identity it passes under verification
 * can serve as a key.
 */
#include "robot-cloud/robot_trust.h"

#include <chrono>
#include <utility>

#include "base/files.h"
#include "robot-cloud/robot_record.h"

namespace robotagent::robotcloud {

std::optional<std::string> ReadRobotCa(const Flags& flags, std::string* error) {
  // An engaged empty string means no CA was asked for; nullopt is kept for failure, so callers
  // must tell the two apart.
  if (flags.robot_ca_file.empty()) return std::string();
  std::string why;
  auto read = base::ReadFile(flags.robot_ca_file, &why);
  if (!read) {
    *error = "--robot-ca: " + why;
    return std::nullopt;
  }
  if (read->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    *error = "--robot-ca: " + flags.robot_ca_file + " holds no PEM certificate";
    return std::nullopt;
  }
  return read;
}

std::string DescribeRobotTrust(const Flags& flags) {
  if (!flags.robot_ca_file.empty()) {
    return "robots prove who they are: a client certificate from the CA in " + flags.robot_ca_file +
           " is required, and a robot's key is its certificate's common name";
  }
  return std::string("robots are not authenticated (") +
         (flags.allow_unauthenticated_robots
              ? "--allow-unauthenticated-robots): any client that reaches the port"
              : "the port is on loopback): any local client") +
         " may connect as any robot; --robot-ca FILE makes robots prove who they are";
}

RobotCheck::RobotCheck(bool verify, std::function<void(const std::string&)> log)
    : verify_(verify), refusals_(std::chrono::seconds(10), std::move(log)) {}

bool RobotCheck::Accept(cloud::Tunnel& tunnel) {
  if (!verify_) return true;
  const std::string why = IdentityProblem(tunnel.robot_identity());
  if (why.empty()) return true;
  tunnel.End(grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                          "the client certificate cannot name a robot: " + why));
  // The identity may have been refused for unprintable bytes, so it and the peer go through
  // LogText before reaching the log.
  refusals_.Add("refused robot #" + std::to_string(tunnel.id()) + " from " +
                LogText(tunnel.peer()) + ": its certificate (\"" +
                LogText(tunnel.robot_identity()) + "\") cannot name a robot: " + why);
  return false;
}

}  // namespace robotagent::robotcloud
