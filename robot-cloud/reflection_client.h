// The robot's server reflection (grpc.reflection.v1) read through its
// tunnel, in two ways over one implementation: each use is one reflection
// call, driven by the robot's answers on the tunnel's I/O thread (no thread
// of its own), every request sent once the answer before it arrived, the
// whole call bounded by a timeout (then cancelled on the robot).
//  - The directory's fetch (FetchReflectedServices) returns at once and
//    hands its result to a callback: list_services, then
//    file_containing_symbol for each listed service; the methods of each
//    service come from its file's descriptor, with their streaming flags.
//  - The operator commands (ListServices, DescribeFile) block the calling
//    thread until the answer is in and the robot has closed the call, so
//    its stream ID is free again before the next command.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "grpc-tunnel/cloud/tunnel.h"
#include "robot-cloud/robot_record.h"

namespace robotagent::robotcloud {

inline constexpr char kReflectionMethod[] =
    "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";

// ---- The directory's fetch ----

// The largest answer the fetch takes; a larger one fails it. At most
// kMaxServices services are described.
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

// ---- The operator commands' blocking calls ----

// The full names of the services the robot serves. nullopt and `error` when
// the call fails or the robot answers with an error.
std::optional<std::vector<std::string>> ListServices(cloud::Tunnel& tunnel,
                                                     std::chrono::milliseconds timeout,
                                                     std::string* error);

// A schema file from the robot, built with its imports into a pool of its own.
struct DescribedFile {
  std::unique_ptr<google::protobuf::DescriptorPool> pool;
  const google::protobuf::FileDescriptor* file = nullptr;  // owned by pool
};

// Asks for the file that defines `symbol_or_file` (a full symbol name, or a
// file name when it ends in ".proto"), then for every import the robot did
// not send along, all on one reflection call.
std::optional<DescribedFile> DescribeFile(cloud::Tunnel& tunnel, const std::string& symbol_or_file,
                                          std::chrono::milliseconds timeout, std::string* error);

}  // namespace robotagent::robotcloud
