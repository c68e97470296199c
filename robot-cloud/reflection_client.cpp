#include "robot-cloud/reflection_client.h"

#include <map>
#include <set>
#include <utility>

#include <google/protobuf/descriptor.pb.h>

#include "grpc/reflection/v1/reflection.pb.h"

namespace robotagent::robotcloud {

namespace {

using grpc::reflection::v1::ServerReflectionRequest;
using grpc::reflection::v1::ServerReflectionResponse;
using Clock = std::chrono::steady_clock;

// Bounds the import chase, so a robot that keeps naming new files cannot
// keep the tool busy for ever.
constexpr int kMaxFileRequests = 256;

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// One ServerReflectionInfo call: each Ask sends a request and waits for its
// answer, all before one shared deadline.
class ReflectionCall {
 public:
  ReflectionCall(cloud::Tunnel& tunnel, std::chrono::milliseconds timeout)
      : deadline_(Clock::now() + timeout), call_(tunnel.StartCall(kReflectionMethod)) {}

  ~ReflectionCall() {
    if (call_ == nullptr) return;
    call_->HalfClose();
    // The robot closes once it has read the half-close; waiting for that
    // keeps the stream ID free again before the next command.
    if (!call_->WaitClose(Remaining())) call_->Cancel();
  }

  std::optional<ServerReflectionResponse> Ask(const ServerReflectionRequest& request,
                                              std::string* error) {
    if (call_ == nullptr) {
      *error = "cannot open a call through the tunnel (has the robot gone?)";
      return std::nullopt;
    }
    if (!call_->SendMessage(request)) {
      *error = "cannot send the reflection request";
      return std::nullopt;
    }
    cloud::ReadOutcome outcome;
    auto bytes = call_->ReadMessage(Remaining(), &outcome);
    if (!bytes) {
      if (outcome == cloud::ReadOutcome::kTimeout) {
        *error = "no reflection answer in time";
      } else {
        auto end = call_->WaitClose(std::chrono::milliseconds(0));
        *error = "the robot closed the reflection call";
        if (end && !end->status.ok()) {
          *error += ": code " + std::to_string(end->status.error_code()) + ", " +
                    end->status.error_message();
        }
      }
      return std::nullopt;
    }
    ServerReflectionResponse response;
    if (!response.ParseFromString(*bytes)) {
      *error = "the robot's reflection answer does not parse";
      return std::nullopt;
    }
    if (response.has_error_response()) {
      *error = "the robot answered with error " +
               std::to_string(response.error_response().error_code()) + ": " +
               response.error_response().error_message();
      return std::nullopt;
    }
    return response;
  }

 private:
  std::chrono::milliseconds Remaining() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
  }

  const Clock::time_point deadline_;
  std::shared_ptr<cloud::TunnelCall> call_;
};

// Adds the files of a file_descriptor_response to `files` by name; returns
// the name of the first one (the file asked for).
std::optional<std::string> CollectFiles(
    const ServerReflectionResponse& response,
    std::map<std::string, google::protobuf::FileDescriptorProto>* files, std::string* error) {
  if (!response.has_file_descriptor_response() ||
      response.file_descriptor_response().file_descriptor_proto().empty()) {
    *error = "the robot's answer carries no schema file";
    return std::nullopt;
  }
  std::optional<std::string> first;
  for (const auto& bytes : response.file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto file;
    if (!file.ParseFromString(bytes)) {
      *error = "a schema file from the robot does not parse";
      return std::nullopt;
    }
    if (!first) first = file.name();
    files->emplace(file.name(), std::move(file));
  }
  return first;
}

// Builds `name` after everything it imports, depth first.
const google::protobuf::FileDescriptor* BuildInOrder(
    const std::string& name,
    const std::map<std::string, google::protobuf::FileDescriptorProto>& files,
    google::protobuf::DescriptorPool* pool, std::set<std::string>* visiting, std::string* error) {
  if (const auto* built = pool->FindFileByName(name)) return built;
  if (!visiting->insert(name).second) {
    *error = "import cycle through " + name;
    return nullptr;
  }
  const auto& proto = files.at(name);
  for (const auto& dependency : proto.dependency()) {
    if (BuildInOrder(dependency, files, pool, visiting, error) == nullptr) return nullptr;
  }
  const auto* file = pool->BuildFile(proto);
  if (file == nullptr) *error = "schema file " + name + " from the robot does not build";
  return file;
}

}  // namespace

std::optional<std::vector<std::string>> ListServices(cloud::Tunnel& tunnel,
                                                     std::chrono::milliseconds timeout,
                                                     std::string* error) {
  ReflectionCall call(tunnel, timeout);
  ServerReflectionRequest request;
  request.set_list_services("*");
  auto response = call.Ask(request, error);
  if (!response) return std::nullopt;
  if (!response->has_list_services_response()) {
    *error = "the robot answered list_services with something else";
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const auto& service : response->list_services_response().service()) {
    names.push_back(service.name());
  }
  return names;
}

std::optional<DescribedFile> DescribeFile(cloud::Tunnel& tunnel,
                                          const std::string& symbol_or_file,
                                          std::chrono::milliseconds timeout, std::string* error) {
  ReflectionCall call(tunnel, timeout);
  std::map<std::string, google::protobuf::FileDescriptorProto> files;

  ServerReflectionRequest request;
  if (EndsWith(symbol_or_file, ".proto")) {
    request.set_file_by_filename(symbol_or_file);
  } else {
    request.set_file_containing_symbol(symbol_or_file);
  }
  auto response = call.Ask(request, error);
  if (!response) return std::nullopt;
  auto main_file = CollectFiles(*response, &files, error);
  if (!main_file) return std::nullopt;

  // The robot sends each import once per call; ask for any it left out.
  for (int requests = 1;; ++requests) {
    std::optional<std::string> missing;
    for (const auto& [name, file] : files) {
      for (const auto& dependency : file.dependency()) {
        if (files.count(dependency) == 0) missing = dependency;
      }
    }
    if (!missing) break;
    if (requests == kMaxFileRequests) {
      *error = "gave up after " + std::to_string(requests) + " schema file requests";
      return std::nullopt;
    }
    request.set_file_by_filename(*missing);
    response = call.Ask(request, error);
    if (!response || !CollectFiles(*response, &files, error)) return std::nullopt;
    if (files.count(*missing) == 0) {
      *error = "asked for " + *missing + " and the robot sent other files";
      return std::nullopt;
    }
  }

  DescribedFile described;
  described.pool = std::make_unique<google::protobuf::DescriptorPool>();
  std::set<std::string> visiting;
  described.file = BuildInOrder(*main_file, files, described.pool.get(), &visiting, error);
  if (described.file == nullptr) return std::nullopt;
  return described;
}

}  // namespace robotagent::robotcloud
