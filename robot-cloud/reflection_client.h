// A client of the robot's server reflection (grpc.reflection.v1) through a
// reverse tunnel: lists services and fetches schema files with everything
// they import.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "grpc-tunnel/cloud/tunnel.h"

namespace robotagent::robotcloud {

inline constexpr char kReflectionMethod[] =
    "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";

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
std::optional<DescribedFile> DescribeFile(cloud::Tunnel& tunnel,
                                          const std::string& symbol_or_file,
                                          std::chrono::milliseconds timeout, std::string* error);

}  // namespace robotagent::robotcloud
