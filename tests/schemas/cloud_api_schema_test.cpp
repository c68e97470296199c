// Checks the robot connectivity, shared cloud types and robot API server schema files as they
// are registered in the generated descriptor pool: packages, imports, options read back through
// the generated extensions, and a few wire and JSON forms that are easy to get wrong.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/robot_api_server.pb.h"
#include "cloud/robot_pty.pb.h"
#include "cloud/trash_types.pb.h"
#include "google/api/annotations.pb.h"
#include "google/api/http.pb.h"
#include "tests/schemas/registered_file.h"
#include "utils/service_version.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

struct FileCase {
  std::string name;
  std::string package;
  std::vector<std::string> imports;
};

TEST(CloudApiSchemaFiles, RegisteredWithPackageAndImportsInOrder) {
  const std::vector<FileCase> cases = {
      {"cloud/robot_tunnel.proto", "robot_tunnel", {}},
      {"cloud/robot_pty.proto",
       "robot_pty",
       {"google/protobuf/timestamp.proto", "google/protobuf/empty.proto",
        "utils/service_version.proto", "utils/uuid.proto"}},
      {"cloud/version_types.proto", "robot_api_server", {}},
      {"cloud/map_types.proto",
       "robot_api_server",
       {"robot/pose.proto", "robot/task_center.proto"}},
      {"cloud/task_types.proto", "robot_api_server", {"robot/pose.proto"}},
      {"cloud/trash_types.proto", "robot_api_server", {}},
      {"cloud/robot_api_server.proto",
       "robot_api_server",
       {"cloud/map_types.proto", "cloud/version_types.proto", "cloud/task_types.proto",
        "cloud/trash_types.proto", "robot/pose.proto", "robot/base_station_cloud.proto",
        "google/api/annotations.proto"}},
  };
  for (const FileCase& c : cases) {
    schematest::ExpectRegistered(c.name, c.package, c.imports);
  }
}

const ServiceDescriptor* FindService(const std::string& full_name) {
  return DescriptorPool::generated_pool()->FindServiceByName(full_name);
}

struct HttpRuleCase {
  std::string method;
  bool client_streaming;
  bool server_streaming;
  google::api::HttpRule::PatternCase pattern;  // PATTERN_NOT_SET: no rule at all
  std::string path;
};

// The rule travels as an extension on the method options; reading it back through the generated
// extension proves that the annotations file was compiled in and linked before this one.
TEST(RobotApiServerSchema, HttpRulesReadBackThroughGeneratedExtension) {
  const std::vector<HttpRuleCase> cases = {
      {"DoAction", false, false, google::api::HttpRule::kPost, "/api/v1/server/robot/do"},
      {"GetTrashList", false, false, google::api::HttpRule::kGet,
       "/api/v1/server/robot/waste_list"},
      {"RobotStatusTopic", true, true, google::api::HttpRule::kGet,
       "/api/v1/server/robot/robot_topic"},
      {"GetResources", false, true, google::api::HttpRule::PATTERN_NOT_SET, ""},
      {"AvailableBaseStation", false, false, google::api::HttpRule::PATTERN_NOT_SET, ""},
  };
  const ServiceDescriptor* service = FindService("robot_api_server.RobotApiServer");
  ASSERT_NE(service, nullptr);
  for (const HttpRuleCase& c : cases) {
    SCOPED_TRACE(c.method);
    const MethodDescriptor* method = service->FindMethodByName(c.method);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->client_streaming(), c.client_streaming);
    EXPECT_EQ(method->server_streaming(), c.server_streaming);
    const auto& options = method->options();
    if (c.pattern == google::api::HttpRule::PATTERN_NOT_SET) {
      EXPECT_FALSE(options.HasExtension(google::api::http));
      continue;
    }
    ASSERT_TRUE(options.HasExtension(google::api::http));
    const google::api::HttpRule& rule = options.GetExtension(google::api::http);
    EXPECT_EQ(rule.pattern_case(), c.pattern);
    EXPECT_EQ(c.pattern == google::api::HttpRule::kPost ? rule.post() : rule.get(), c.path);
    EXPECT_TRUE(rule.body().empty());
    EXPECT_TRUE(rule.response_body().empty());
    EXPECT_EQ(rule.additional_bindings_size(), 0);
  }

  int routed = 0;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto& options = service->method(i)->options();
    if (!options.HasExtension(google::api::http)) continue;
    ++routed;
    const google::api::HttpRule& rule = options.GetExtension(google::api::http);
    const std::string& path = rule.has_post() ? rule.post() : rule.get();
    EXPECT_EQ(path.rfind("/api/v1/server/robot/", 0), 0u) << service->method(i)->name();
  }
  EXPECT_EQ(service->method_count(), 30);
  EXPECT_EQ(routed, 15);
}

TEST(RobotConnectivitySchema, ServiceVersionOptionOnlyWherePublished) {
  const ServiceDescriptor* pty = FindService("robot_pty.PtyService");
  ASSERT_NE(pty, nullptr);
  EXPECT_EQ(pty->options().GetExtension(utils::service_version), "20240129212000");

  for (const char* name : {"robot_tunnel.RobotService", "robot_api_server.RobotApiServer"}) {
    const ServiceDescriptor* service = FindService(name);
    ASSERT_NE(service, nullptr) << name;
    EXPECT_FALSE(service->options().HasExtension(utils::service_version)) << name;
  }
}

// An unset frame reads as an error frame carrying no payload, and an answer whose result was
// never set reads as success: both enumerations have a real value at zero.
TEST(RobotConnectivitySchema, PtyFramesZeroValuesAndEmptyDataMember) {
  robot_pty::PtyMsg unset;
  EXPECT_EQ(unset.type(), robot_pty::PtyMsg::ERROR);
  EXPECT_EQ(unset.msg_case(), robot_pty::PtyMsg::MSG_NOT_SET);
  EXPECT_EQ(robot_pty::CreateSessionsResponse().result(), robot_pty::SUCCESS);
  EXPECT_EQ(robot_pty::CloseSessionResponse().result(), robot_pty::SUCCESS);

  robot_pty::PtyMsg frame;
  frame.mutable_sessionid()->set_uuid("0123456789abcdef");
  frame.set_data("");
  EXPECT_FALSE(frame.has_sessionid());
  // A present but empty oneof member is still written: field 4, length-delimited, length 0.
  const std::string wire = frame.SerializeAsString();
  EXPECT_EQ(wire, std::string("\x22\x00", 2));

  robot_pty::PtyMsg decoded;
  ASSERT_TRUE(decoded.ParseFromString(wire));
  EXPECT_EQ(decoded.msg_case(), robot_pty::PtyMsg::kData);
  EXPECT_TRUE(decoded.data().empty());
}

TEST(RobotApiServerSchema, WireFormsOfHighFieldNumberAndPackedPixels) {
  robot_api_server::GenRobotInitConfigResp config;
  config.set_auth("k");
  // Field 255 with wire type 2 needs the two-byte tag 0xFA 0x0F.
  EXPECT_EQ(config.SerializeAsString(), std::string("\xFA\x0F\x01k", 4));

  robot_api_server::Image image;
  image.add_data(1);
  image.add_data(200);
  // Packed by default: one length-delimited field 6 holding the varints 1 and 200 (two bytes).
  EXPECT_EQ(image.SerializeAsString(), std::string("\x32\x03\x01\xC8\x01", 5));
}

struct JsonNameCase {
  std::string message;
  std::string field;
  std::string json_name;
};

TEST(CloudApiSchemaFiles, JsonNamesKeepCapitals) {
  const std::vector<JsonNameCase> cases = {
      {"robot_tunnel.StreamDesc", "ServerStreams", "ServerStreams"},
      {"robot_api_server.Polygon", "HAIC_level", "HAICLevel"},
      {"robot_api_server.Polygon", "disinfectant_mgL", "disinfectantMgL"},
      {"robot_api_server.MapMetaData", "PGM_location", "PGMLocation"},
      {"robot_api_server.DoReq", "Gid", "Gid"},
      {"robot_api_server.RobotStatusReq", "g_id", "gId"},
  };
  for (const JsonNameCase& c : cases) {
    SCOPED_TRACE(c.message + "." + c.field);
    const auto* message = DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(message, nullptr);
    const auto* field = message->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->json_name(), c.json_name);
  }
}

}  // namespace
