// Checks the cloud schema files for the ROS proxy, OTA, tasks and schedules,
// and metadata and storage as they are registered in the generated descriptor
// pool: file identity and imports, plus the places where a careless build of
// the files would silently change names, numbers, streaming or wire form.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/coverageplanninng.pb.h"
#include "cloud/meta_backend.pb.h"
#include "cloud/robot_ota_server.pb.h"
#include "cloud/rosproxy.pb.h"
#include "cloud/s3_server.pb.h"
#include "tests/schemas/registered_file.h"
#include "utils/service_version.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

const DescriptorPool* Pool() { return DescriptorPool::generated_pool(); }

struct FileCase {
  const char* name;
  const char* package;
  std::vector<std::string> imports;
};

TEST(CloudOpsSchema, FilesAreRegisteredWithPackageAndImports) {
  const std::vector<FileCase> cases = {
      {"cloud/rosproxy.proto",
       "rosproxy",
       {"robot/pose.proto", "robot/task_center.proto", "robot/data_center.proto",
        "robot/lift_system.proto", "cloud/robot_ota_server.proto", "google/protobuf/empty.proto",
        "utils/service_version.proto"}},
      {"cloud/ota_server.proto", "ota_server", {}},
      {"cloud/robot_ota_server.proto", "robot_ota_server", {}},
      {"cloud/task_manage.proto", "task_manage", {"robot/task_center.proto"}},
      {"cloud/action_backend.proto", "action_backend", {"robot/task_center.proto"}},
      {"cloud/cron_service.proto", "crond_service", {}},
      {"cloud/coverageplanninng.proto", "coverageplanning", {}},
      {"cloud/meta_backend.proto", "meta_backend", {"google/protobuf/timestamp.proto"}},
      {"cloud/robot_upload_data.proto", "robot_upload_data", {"cloud/meta_backend.proto"}},
      {"cloud/s3_server.proto", "s3_server", {}},
      {"cloud/robot_record.proto", "robot_record", {}},
      {"cloud/tolvaran-canal.proto", "robot_api_server", {}},
  };
  for (const FileCase& c : cases) {
    schematest::ExpectRegistered(c.name, c.package, c.imports);
  }
}

// The version travels as a custom service option; reading it back through the
// generated extension proves the option was compiled in under the right number.
TEST(CloudOpsSchema, RobotProxyCarriesServiceVersionAndStreamingShapes) {
  const ServiceDescriptor* proxy = Pool()->FindServiceByName("rosproxy.RobotProxy");
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->options().GetExtension(utils::service_version), "20240129212000");
  EXPECT_EQ(proxy->method_count(), 35);

  // Method names that disagree with their message names, and the only
  // streaming methods of the service.
  const struct {
    const char* method;
    const char* input;
    bool client_streaming;
    bool server_streaming;
  } cases[] = {
      {"StartTeleControl", "rosproxy.StartTelecontrolReq", false, false},
      {"StopTelecontrol", "rosproxy.StopTelecontrolReq", false, false},
      {"GetFSMStatus", "rosproxy.FsmStatusReq", false, false},
      {"TeleControl", "rosproxy.TeleControlReq", true, false},
      {"TopicData", "rosproxy.TopicDataReq", true, true},
      {"TopicStatusData", "rosproxy.TopicStatusDataReq", true, true},
      {"GetVersion", "google.protobuf.Empty", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const MethodDescriptor* method = proxy->FindMethodByName(c.method);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->input_type()->full_name(), c.input);
    EXPECT_EQ(method->client_streaming(), c.client_streaming);
    EXPECT_EQ(method->server_streaming(), c.server_streaming);
  }

  // None of the other services of these files carries a version.
  for (const char* name :
       {"ota_server.OtaServer", "robot_ota_server.RobotOtaServer", "crond_service.CronService",
        "meta_backend.MetaService", "robot_api_server.TolvaranCanalServer"}) {
    SCOPED_TRACE(name);
    const ServiceDescriptor* service = Pool()->FindServiceByName(name);
    ASSERT_NE(service, nullptr);
    EXPECT_FALSE(service->options().HasExtension(utils::service_version));
  }
}

// Names that differ from the file or from each other by one letter, and a
// simple name shared by two packages, must resolve exactly.
TEST(CloudOpsSchema, OddlySpelledNamesResolve) {
  const struct {
    const char* symbol;
    const char* file;
  } cases[] = {
      {"coverageplanning.CovMap", "cloud/coverageplanninng.proto"},
      {"coverageplanning.Coverage.getRoomSegmentation", "cloud/coverageplanninng.proto"},
      {"crond_service.CronService", "cloud/cron_service.proto"},
      {"meta_backend.MetaService.FinishUplod", "cloud/meta_backend.proto"},
      {"meta_backend.Metadata", "cloud/meta_backend.proto"},
      {"meta_backend.Metadata.ObjType", "cloud/meta_backend.proto"},
      {"grpctunnel.v1.Metadata", "grpctunnel/v1/tunnel.proto"},
      {"robot_api_server.WatchEvent", "cloud/tolvaran-canal.proto"},
      {"robot_upload_data.RobotUploadDataService.UploadFile", "cloud/robot_upload_data.proto"},
      {"s3_server.S3Server.UploadFile", "cloud/s3_server.proto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    const FileDescriptor* file = Pool()->FindFileContainingSymbol(c.symbol);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->name(), c.file);
  }
}

// Field numbers with gaps: a build that renumbers fields in order would break
// the wire form without any compile error.
TEST(CloudOpsSchema, FieldNumbersKeepTheirGaps) {
  const struct {
    const char* message;
    std::vector<int> numbers;
  } cases[] = {
      {"rosproxy.DataConf", {2, 3, 4}},
      {"rosproxy.TopicDataResp", {1, 10, 11, 12, 13, 14}},
      {"rosproxy.GetBaseStationResp", {2}},
      {"rosproxy.SetBaseStationReq", {1}},
      {"crond_service.CreateCronTaskReq", {1, 2, 3, 5, 6, 7, 8}},
      {"crond_service.CreateRepeatTestReq", {5, 6, 8}},
      {"ota_server.RobotUpgradeReq", {1, 2, 3, 4, 5, 6, 7}},
      {"ota_server.UpgradeHistory", {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto* type = Pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(type, nullptr);
    std::vector<int> numbers;
    for (int i = 0; i < type->field_count(); ++i) numbers.push_back(type->field(i)->number());
    EXPECT_EQ(numbers, c.numbers);
  }

  const auto* map_field =
      meta_backend::ListS3ServersResponse::descriptor()->FindFieldByName("s3Servers");
  ASSERT_NE(map_field, nullptr);
  ASSERT_TRUE(map_field->is_map());
  EXPECT_EQ(map_field->message_type()->map_value()->message_type(),
            meta_backend::S3Token::descriptor());
}

// Zero values are real answers here (an unset OTA status means "in OTA"), and
// value names must survive as spelled, including S3typeTemp at 255.
TEST(CloudOpsSchema, EnumZeroValuesAndOddNumbers) {
  const struct {
    const char* enum_name;
    const char* value_name;
    int number;
  } cases[] = {
      {"rosproxy.TopicName", "unknown", 0},
      {"rosproxy.TopicName", "heart_beat_www", 7},
      {"rosproxy.StreamStatus", "Running", 0},
      {"robot_ota_server.OTAStatus", "IN_OTA", 0},
      {"robot_ota_server.InstallRetCode", "FAIL", 1},
      {"ota_server.RobotUpgradeReqType", "UpgradeBegin", 0},
      {"task_manage.TaskRecordStatus", "TaskRecordStatusCFail", 5},
      {"meta_backend.Metadata.ObjType", "ROSBAG", 0},
      {"s3_server.S3Type", "S3typeTemp", 255},
      {"robot_api_server.AckStatus", "AckStatusUnknown", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.enum_name) + "." + c.value_name);
    const auto* type = Pool()->FindEnumTypeByName(c.enum_name);
    ASSERT_NE(type, nullptr);
    const auto* value = type->FindValueByName(c.value_name);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->number(), c.number);
  }

  robot_ota_server::GetOTAStatusResp unset;
  EXPECT_EQ(unset.result(), robot_ota_server::IN_OTA);
}

// S3typeTemp is a two-byte varint on the wire; a value between 3 and 254 is
// undefined yet must survive decoding unchanged (proto3 enums are open).
TEST(CloudOpsSchema, S3TypeWireForm) {
  s3_server::S3DownloadFileRequest request;
  request.set_type(s3_server::S3typeTemp);
  EXPECT_EQ(request.SerializeAsString(), std::string("\x10\xff\x01", 3));

  s3_server::S3DownloadFileRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(std::string("\x10\x07", 2)));
  EXPECT_EQ(static_cast<int>(decoded.type()), 7);
  EXPECT_EQ(decoded.SerializeAsString(), std::string("\x10\x07", 2));
}

// Field names that begin with a capital keep it in JSON; a build that forced
// lowerCamelCase JSON names would break the cloud's JSON clients.
TEST(CloudOpsSchema, CapitalisedFieldNamesKeepTheirJsonForm) {
  const struct {
    const char* message;
    const char* field;
  } cases[] = {
      {"rosproxy.CurMapResp", "MapInfo"},
      {"rosproxy.FsmStatusResp", "FsmStatus"},
      {"rosproxy.StartMappingResp", "MappingStatus"},
      {"crond_service.CreateCronTaskReq", "CrondCreateTime"},
      {"crond_service.ReadCronTaskDetailResp", "CronCreateTime"},
      {"task_manage.TaskDataManageReq", "UpdateRecordStatusReq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const auto* type = Pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(type, nullptr);
    const FieldDescriptor* field = type->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->json_name(), c.field);
  }

  rosproxy::StartMappingResp mapping;
  mapping.set_mappingstatus("building");
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(mapping, &json).ok());
  EXPECT_EQ(json, R"({"MappingStatus":"building"})");
}

}  // namespace
