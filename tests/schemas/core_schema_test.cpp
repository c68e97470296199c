// The schema files the agent itself is built on: the tunnel's wire
// protocol, the ping service and the utils files it imports.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/robot_ping.pb.h"
#include "tests/schemas/registered_file.h"
#include "utils/service_version.pb.h"

namespace {

using google::protobuf::DescriptorPool;

// Lookups go by path string, so a file whose header is not included here is still found, provided
// its generated code is linked into the test binary. Imports are compared in declaration order, so
// swapping two import lines in a schema fails the test.
TEST(CoreSchemaTest, FilesAreRegisteredWithPackageAndImports) {
  struct Case {
    std::string file;
    std::string package;
    std::vector<std::string> imports;
  };
  const Case cases[] = {
      {"utils/service_version.proto", "utils", {"google/protobuf/descriptor.proto"}},
      {"utils/uuid.proto", "utils", {}},
      {"cloud/robot_ping.proto",
       "robot_ping",
       {"google/protobuf/empty.proto", "utils/service_version.proto"}},
      {"grpctunnel/v1/tunnel.proto",
       "grpctunnel.v1",
       {"google/protobuf/empty.proto", "google/rpc/status.proto"}},
  };
  for (const auto& c : cases) schematest::ExpectRegistered(c.file, c.package, c.imports);
}

TEST(CoreSchemaTest, PingServiceCarriesItsVersionAndTheExtensionIsKnown) {
  const auto* service =
      DescriptorPool::generated_pool()->FindServiceByName("robot_ping.RobotPingService");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->options().GetExtension(utils::service_version), "20240129212000");
  // ASSERT stops the test before method(0) and method(1) are indexed on a service with fewer
  // methods.
  ASSERT_EQ(service->method_count(), 2);
  EXPECT_EQ(service->method(0)->name(), "GetVersion");
  EXPECT_EQ(service->method(1)->name(), "Ping");

  // An extension is identified by the message it extends together with its number, so this fails
  // if 50592 changes or the option moves to another options message.
  const auto* ext = DescriptorPool::generated_pool()->FindExtensionByNumber(
      google::protobuf::ServiceOptions::descriptor(), 50592);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->full_name(), "utils.service_version");
  EXPECT_EQ(ext->json_name(), "serviceVersion");
  EXPECT_EQ(ext->file()->name(), "utils/service_version.proto");
}

TEST(CoreSchemaTest, TunnelFramesKeepTheirWireNumbers) {
  const auto* c2s =
      DescriptorPool::generated_pool()->FindMessageTypeByName("grpctunnel.v1.ClientToServer");
  ASSERT_NE(c2s, nullptr);
  // This count includes the synthetic oneofs protobuf makes for proto3 optional fields, so 1 also
  // rules those out.
  ASSERT_EQ(c2s->oneof_decl_count(), 1);
  EXPECT_EQ(c2s->oneof_decl(0)->name(), "frame");
  const char* names[] = {"stream_id",         "new_stream", "request_message",
                         "more_request_data", "half_close", "cancel"};
  // names[i] belongs to field number i + 1: stream_id must be 1 and cancel 6.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c2s->FindFieldByNumber(i + 1)->name(), names[i]);
  const auto* values =
      DescriptorPool::generated_pool()->FindMessageTypeByName("grpctunnel.v1.Metadata.Values");
  ASSERT_NE(values, nullptr);
  EXPECT_TRUE(values->FindFieldByName("val")->is_repeated());
}

}  // namespace
