// Reads what a robot serves from its server reflection (grpc.reflection.v1)
// through its tunnel, without a thread: one reflection call with
// list_services, then file_containing_symbol for each listed service, each
// request sent when the answer before it arrived; the methods of each
// service come from its file's descriptor, with their streaming flags.
//
// Bounded: at most kMaxServices services are described, answers larger than
// kMaxAnswerBytes fail the fetch, and the whole fetch ends after `timeout`
// (the reflection call is then cancelled on the robot).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "grpc-tunnel/cloud/tunnel.h"
#include "robot-cloud/robot_record.h"

namespace robotagent::robotcloud {

inline constexpr std::size_t kMaxAnswerBytes = 4u << 20;

// The services with their methods, in the order the robot listed them; or
// nullopt and a readable reason.
using ReflectionDone =
    std::function<void(std::optional<std::vector<ReflectedService>> services, std::string error)>;

// Starts the fetch and returns at once. `done` runs exactly once: on a gRPC
// thread (the tunnel's reader, or a timer's), or on the calling thread when
// the call cannot be opened; with no lock held. It must not block. The
// fetch keeps the tunnel alive until it has ended.
void FetchReflectedServices(const std::shared_ptr<cloud::Tunnel>& tunnel,
                            std::chrono::milliseconds timeout, ReflectionDone done);

// The services a reflection file_descriptor_response describes, among the
// names in `wanted` (full service names), with their methods. Files that
// do not parse are skipped. Exposed for tests.
std::vector<ReflectedService> ServicesInFiles(const std::vector<std::string>& file_descriptors,
                                              const std::vector<std::string>& wanted);

}  // namespace robotagent::robotcloud
