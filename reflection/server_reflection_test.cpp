#include "reflection/server_reflection.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "grpc/reflection/v1/reflection.pb.h"
#include "utils/service_version.pb.h"

namespace robotagent::reflection {
namespace {

namespace v1 = grpc::reflection::v1;
using grpctunnel::Error;

// Hands out queued requests, then `end`; collects what the handler sends.
class FakeStream : public grpctunnel::ServerStream {
 public:
  FakeStream(std::vector<v1::ServerReflectionRequest> requests, Error end)
      : requests_(requests.begin(), requests.end()), end_(std::move(end)) {}

  Error SetHeader(const grpctunnel::Metadata&) override { return Error(); }
  Error SendHeader(const grpctunnel::Metadata&) override { return Error(); }
  void SetTrailer(const grpctunnel::Metadata&) override {}
  std::shared_ptr<grpctunnel::Context> CallContext() const override {
    return grpctunnel::Context::Background();
  }
  Error SendMsg(const google::protobuf::Message& msg) override {
    v1::ServerReflectionResponse response;
    if (!response.ParseFromString(msg.SerializeAsString())) return Error::Plain("bad response");
    responses.push_back(std::move(response));
    return Error();
  }
  Error RecvMsg(google::protobuf::Message* msg) override {
    if (requests_.empty()) return end_;
    msg->CopyFrom(requests_.front());
    requests_.pop_front();
    return Error();
  }

  std::vector<v1::ServerReflectionResponse> responses;

 private:
  std::deque<v1::ServerReflectionRequest> requests_;
  Error end_;
};

// A registrar that lists what was registered on it, as the tunnel server does.
class FakeServer : public grpctunnel::ServiceInfoProvider {
 public:
  void RegisterService(const grpctunnel::ServiceDesc* desc,
                       std::shared_ptr<grpctunnel::ServiceImpl> impl) override {
    registered[desc->ServiceName] = {desc, std::move(impl)};
  }
  std::map<std::string, grpctunnel::ServiceInfo> GetServiceInfo() const override {
    std::map<std::string, grpctunnel::ServiceInfo> out;
    for (const auto& [name, entry] : registered) out[name].Metadata = entry.first->Metadata;
    return out;
  }

  std::map<std::string,
           std::pair<const grpctunnel::ServiceDesc*, std::shared_ptr<grpctunnel::ServiceImpl>>>
      registered;
};

// Stands in for the ping service, so that there is more than one to list.
class FakePing : public grpctunnel::ServiceImpl {};
const grpctunnel::ServiceDesc kPingDesc{"robot_ping.RobotPingService",
                                        grpctunnel::HandlerType::Of<FakePing>(),
                                        {},
                                        {},
                                        "cloud/robot_ping.proto"};

class ServerReflectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_shared<FakeServer>();
    server_->RegisterService(&kPingDesc, std::make_shared<FakePing>());
    Register(server_);
    ASSERT_EQ(server_->registered.count(kServiceName), 1u);
  }

  // Runs one call with `requests`, ended by `end`; returns the handler's
  // result and fills `responses`.
  Error Call(const std::vector<v1::ServerReflectionRequest>& requests,
             std::vector<v1::ServerReflectionResponse>& responses,
             Error end = Error::EndOfStream()) {
    const auto& [desc, impl] = server_->registered.at(kServiceName);
    FakeStream stream(requests, std::move(end));
    Error result = desc->Streams.at(0).Handler(*impl, stream);
    responses = std::move(stream.responses);
    return result;
  }

  // The one response to `request`, on a fresh call.
  v1::ServerReflectionResponse Ask(const v1::ServerReflectionRequest& request) {
    std::vector<v1::ServerReflectionResponse> responses;
    EXPECT_TRUE(Call({request}, responses).ok());
    EXPECT_EQ(responses.size(), 1u);
    return responses.empty() ? v1::ServerReflectionResponse() : responses[0];
  }

  std::shared_ptr<FakeServer> server_;
};

v1::ServerReflectionRequest FileByName(const std::string& name) {
  v1::ServerReflectionRequest r;
  r.set_file_by_filename(name);
  return r;
}

v1::ServerReflectionRequest FileContainingSymbol(const std::string& symbol) {
  v1::ServerReflectionRequest r;
  r.set_file_containing_symbol(symbol);
  return r;
}

v1::ServerReflectionRequest FileContainingExtension(const std::string& type, int number) {
  v1::ServerReflectionRequest r;
  r.mutable_file_containing_extension()->set_containing_type(type);
  r.mutable_file_containing_extension()->set_extension_number(number);
  return r;
}

v1::ServerReflectionRequest AllExtensionNumbers(const std::string& type) {
  v1::ServerReflectionRequest r;
  r.set_all_extension_numbers_of_type(type);
  return r;
}

std::vector<google::protobuf::FileDescriptorProto> Files(
    const v1::ServerReflectionResponse& response) {
  std::vector<google::protobuf::FileDescriptorProto> files;
  for (const auto& bytes : response.file_descriptor_response().file_descriptor_proto()) {
    files.emplace_back();
    EXPECT_TRUE(files.back().ParseFromString(bytes));
  }
  return files;
}

std::vector<std::string> FileNames(const v1::ServerReflectionResponse& response) {
  std::vector<std::string> names;
  for (const auto& file : Files(response)) names.push_back(file.name());
  return names;
}

TEST_F(ServerReflectionTest, DescribesItselfAsABidirectionalV1Service) {
  const grpctunnel::ServiceDesc* desc = server_->registered.at(kServiceName).first;
  EXPECT_EQ(desc->ServiceName, "grpc.reflection.v1.ServerReflection");
  EXPECT_EQ(desc->Metadata, "grpc/reflection/v1/reflection.proto");
  EXPECT_TRUE(desc->Methods.empty());
  ASSERT_EQ(desc->Streams.size(), 1u);
  EXPECT_EQ(desc->Streams[0].StreamName, "ServerReflectionInfo");
  EXPECT_TRUE(desc->Streams[0].ClientStreams);
  EXPECT_TRUE(desc->Streams[0].ServerStreams);
  EXPECT_TRUE(desc->HandlerType.satisfied_by(*server_->registered.at(kServiceName).second));
  EXPECT_FALSE(desc->HandlerType.satisfied_by(grpctunnel::ServiceImpl()));
}

TEST_F(ServerReflectionTest, ListsRegisteredServicesSortedAndEchoesTheRequest) {
  v1::ServerReflectionRequest request;
  request.set_host("robot.example");
  request.set_list_services("*");
  v1::ServerReflectionResponse response = Ask(request);

  EXPECT_EQ(response.valid_host(), "robot.example");
  EXPECT_EQ(response.original_request().SerializeAsString(), request.SerializeAsString());
  ASSERT_TRUE(response.has_list_services_response());
  std::vector<std::string> names;
  for (const auto& s : response.list_services_response().service()) names.push_back(s.name());
  EXPECT_EQ(names, (std::vector<std::string>{"grpc.reflection.v1.ServerReflection",
                                             "robot_ping.RobotPingService"}));
}

TEST_F(ServerReflectionTest, FileByNameCarriesTheFileAndItsImports) {
  v1::ServerReflectionResponse response = Ask(FileByName("cloud/robot_ping.proto"));
  EXPECT_EQ(FileNames(response),
            (std::vector<std::string>{"cloud/robot_ping.proto", "google/protobuf/empty.proto",
                                      "utils/service_version.proto",
                                      "google/protobuf/descriptor.proto"}));

  // The service's version option survives the trip through the wire form.
  google::protobuf::FileDescriptorProto ping = Files(response).at(0);
  EXPECT_EQ(ping.package(), "robot_ping");
  ASSERT_EQ(ping.service_size(), 1);
  EXPECT_EQ(ping.service(0).name(), "RobotPingService");
  EXPECT_EQ(ping.service(0).options().GetExtension(utils::service_version), "20240129212000");
}

TEST_F(ServerReflectionTest, ACallSendsEachImportOnceButAlwaysTheRequestedFile) {
  std::vector<v1::ServerReflectionResponse> responses;
  ASSERT_TRUE(Call({FileByName("utils/service_version.proto"), FileByName("cloud/robot_ping.proto"),
                    FileByName("google/protobuf/descriptor.proto")},
                   responses)
                  .ok());
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(FileNames(responses[0]),
            (std::vector<std::string>{"utils/service_version.proto",
                                      "google/protobuf/descriptor.proto"}));
  EXPECT_EQ(FileNames(responses[1]),
            (std::vector<std::string>{"cloud/robot_ping.proto", "google/protobuf/empty.proto"}));
  EXPECT_EQ(FileNames(responses[2]),
            (std::vector<std::string>{"google/protobuf/descriptor.proto"}));

  // A new call starts afresh.
  EXPECT_EQ(FileNames(Ask(FileByName("utils/service_version.proto"))).size(), 2u);
}

TEST_F(ServerReflectionTest, FileContainingSymbolFindsEveryKindOfName) {
  const struct {
    std::string symbol;
    std::string file;
  } cases[] = {
      {"robot_ping.RobotPingService", "cloud/robot_ping.proto"},       // service
      {"robot_ping.RobotPingService.Ping", "cloud/robot_ping.proto"},  // method
      {"robot_ping.PingRequest", "cloud/robot_ping.proto"},            // message
      {"robot_ping.PingResponse.data", "cloud/robot_ping.proto"},      // field
      {"utils.service_version", "utils/service_version.proto"},        // extension
      {"google.protobuf.DescriptorProto.ExtensionRange",               // nested message
       "google/protobuf/descriptor.proto"},
      {"google.protobuf.FieldDescriptorProto.Type",  // nested enum
       "google/protobuf/descriptor.proto"},
      {"google.protobuf.FieldDescriptorProto.TYPE_INT32",  // enum value
       "google/protobuf/descriptor.proto"},
      {"grpc.reflection.v1.ServerReflectionRequest.message_request",  // oneof
       "grpc/reflection/v1/reflection.proto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    std::vector<std::string> names = FileNames(Ask(FileContainingSymbol(c.symbol)));
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], c.file);
  }
}

TEST_F(ServerReflectionTest, ExtensionsOfServiceOptionsIncludeTheServiceVersion) {
  v1::ServerReflectionResponse file =
      Ask(FileContainingExtension("google.protobuf.ServiceOptions", 50592));
  EXPECT_EQ(FileNames(file), (std::vector<std::string>{"utils/service_version.proto",
                                                       "google/protobuf/descriptor.proto"}));

  v1::ServerReflectionResponse numbers = Ask(AllExtensionNumbers("google.protobuf.ServiceOptions"));
  ASSERT_TRUE(numbers.has_all_extension_numbers_response());
  const auto& out = numbers.all_extension_numbers_response();
  EXPECT_EQ(out.base_type_name(), "google.protobuf.ServiceOptions");
  EXPECT_NE(std::find(out.extension_number().begin(), out.extension_number().end(), 50592),
            out.extension_number().end());
}

TEST_F(ServerReflectionTest, UnknownNamesAreErrorResponsesAndTheCallGoesOn) {
  const struct {
    std::string what;
    v1::ServerReflectionRequest request;
    grpc::StatusCode code;
  } cases[] = {
      {"file", FileByName("no/such.proto"), grpc::StatusCode::NOT_FOUND},
      {"symbol", FileContainingSymbol("robot_ping.NoSuchMessage"), grpc::StatusCode::NOT_FOUND},
      {"package", FileContainingSymbol("robot_ping"), grpc::StatusCode::NOT_FOUND},
      {"extension number", FileContainingExtension("google.protobuf.ServiceOptions", 1),
       grpc::StatusCode::NOT_FOUND},
      {"extended type", FileContainingExtension("no.Such", 50592), grpc::StatusCode::NOT_FOUND},
      {"type of extensions", AllExtensionNumbers("no.Such"), grpc::StatusCode::NOT_FOUND},
      {"empty request", v1::ServerReflectionRequest(), grpc::StatusCode::INVALID_ARGUMENT},
  };
  std::vector<v1::ServerReflectionRequest> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  requests.push_back(FileByName("utils/uuid.proto"));

  std::vector<v1::ServerReflectionResponse> responses;
  ASSERT_TRUE(Call(requests, responses).ok());
  ASSERT_EQ(responses.size(), requests.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_TRUE(responses[i].has_error_response());
    EXPECT_EQ(responses[i].error_response().error_code(), static_cast<int>(cases[i].code));
    EXPECT_FALSE(responses[i].error_response().error_message().empty());
    EXPECT_EQ(responses[i].original_request().SerializeAsString(),
              cases[i].request.SerializeAsString());
  }
  EXPECT_EQ(FileNames(responses.back()).at(0), "utils/uuid.proto");
}

TEST_F(ServerReflectionTest, AReceiveErrorOtherThanEndOfStreamEndsTheCallWithIt) {
  std::vector<v1::ServerReflectionResponse> responses;
  Error failure = Error::Status(grpc::StatusCode::UNAVAILABLE, "tunnel closed");
  EXPECT_EQ(Call({FileByName("utils/uuid.proto")}, responses, failure), failure);
  EXPECT_EQ(responses.size(), 1u);
  EXPECT_EQ(Call({}, responses, Error::Canceled()), Error::Canceled());
  EXPECT_TRUE(Call({}, responses, Error::EndOfStream()).ok());
  EXPECT_TRUE(responses.empty());
}

TEST_F(ServerReflectionTest, HoldsTheServerOnlyWeakly) {
  auto [desc, impl] = server_->registered.at(kServiceName);
  std::weak_ptr<FakeServer> weak = server_;
  server_.reset();
  EXPECT_TRUE(weak.expired()) << "the service keeps its server alive";

  // The implementation outlived its server: listing fails politely, the
  // schema registry still answers.
  v1::ServerReflectionRequest list;
  list.set_list_services("");
  FakeStream stream({list, FileByName("utils/uuid.proto")}, Error::EndOfStream());
  EXPECT_TRUE(desc->Streams.at(0).Handler(*impl, stream).ok());
  ASSERT_EQ(stream.responses.size(), 2u);
  EXPECT_EQ(stream.responses[0].error_response().error_code(),
            static_cast<int>(grpc::StatusCode::UNAVAILABLE));
  EXPECT_TRUE(stream.responses[1].has_file_descriptor_response());
}

}  // namespace
}  // namespace robotagent::reflection
