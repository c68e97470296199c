// Checks the robot-side core schema files (common types, task center, data
// center, lift system) as they are registered in the generated descriptor pool:
// file identity and imports, plus the places where a careless build of the
// files would silently change names, numbers or wire form.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "robot/bottom_interact_center.pb.h"
#include "robot/hardware_information.pb.h"
#include "robot/inner_task_center.pb.h"
#include "robot/lift_system.pb.h"
#include "robot/pose.pb.h"
#include "robot/robot_common.pb.h"
#include "robot/task_center.pb.h"
#include "tests/schemas/registered_file.h"
#include "utils/service_version.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

const DescriptorPool* Pool() { return DescriptorPool::generated_pool(); }

struct FileCase {
  const char* name;
  const char* package;
  std::vector<std::string> imports;
};

TEST(RobotCoreSchema, FilesAreRegisteredWithPackageAndImports) {
  const std::vector<FileCase> cases = {
      {"robot/robot_common.proto", "robot_common", {}},
      {"robot/pose.proto", "pose", {}},
      {"robot/monitor.proto", "monitor", {}},
      {"robot/hardware_information.proto", "hardware_information", {}},
      {"robot/execute_engine.proto", "execute_engine", {}},
      {"robot/bottom_interact_center.proto", "common_pack", {}},
      {"robot/task_center.proto", "task_center", {"robot/pose.proto"}},
      {"robot/inner_task_center.proto", "task_center", {}},
      {"robot/data_center.proto", "data_center", {}},
      {"robot/lift_system.proto",
       "lift_system",
       {"robot/inner_task_center.proto", "robot/pose.proto"}},
  };
  for (const FileCase& c : cases) {
    schematest::ExpectRegistered(c.name, c.package, c.imports);
  }
}

// Symbols resolve to their own file even where two files share a package or a
// package name has nothing to do with the file name.
TEST(RobotCoreSchema, SymbolsResolveToTheirFile) {
  const struct {
    const char* symbol;
    const char* file;
  } cases[] = {
      {"common_pack.BottomCmd", "robot/bottom_interact_center.proto"},
      {"task_center.InnerPoint", "robot/inner_task_center.proto"},
      {"task_center.ElevatorPointSet", "robot/inner_task_center.proto"},
      {"task_center.TaskDesc", "robot/task_center.proto"},
      {"hardware_information.HardwareInformation", "robot/hardware_information.proto"},
      {"lift_system.LiftSystemConfig", "robot/lift_system.proto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    const FileDescriptor* file = Pool()->FindFileContainingSymbol(c.symbol);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->name(), c.file);
  }
}

// Value names repeat across packages (CMD_MOP_REPLACE, SUCCESS) and carry odd
// spellings and numbering gaps that must survive exactly.
TEST(RobotCoreSchema, EnumValuesKeepNamesAndNumbers) {
  static_assert(robot_common::CMD_MOP_REPLACE == 202);
  static_assert(common_pack::CMD_MOP_REPLACE == 1);
  static_assert(robot_common::SUCCESS == 0 && lift_system::SUCCESS == 0);

  const struct {
    const char* enum_name;
    const char* value_name;
    int number;
  } cases[] = {
      {"robot_common.RobotModelID", "MODEL_PATROL_CLEAN", 1000},
      {"robot_common.ErrCode", "UNDEFINED_BASESTATION", 30003},
      {"robot_common.RobotEventId", "EMERGENCY_STOP_PRESSED", 10016},
      {"common_pack.BottomCenterRetCode", "STATUS_INNER_FAIL", 1000},
      {"task_center.EnumFsmSubStatus", "FSM_SUB_STATUS_RETURNNING", 300},
      {"task_center.EnumFsmSubStatus", "FSM_SUB_STATUS_SELFCLEANNING", 302},
      {"task_center.EnumFsmSubStatus", "FSM_TAKE_LIFT", 409},
      {"task_center.HAICLevelType", "HAICLevel_semi_polluted", 2},
      {"task_center.EnumTaskType", "TASK_TYPE_PATROL_CLEANING", 20},
      {"lift_system.StatusCode", "LACK_FLOOR_INFOMATION", 6},
      {"lift_system.LiftControlCmd", "CMD_GET_LIFT_SYSTEM_ID", 10001},
      {"lift_system.LiftDoorStatus", "NONE_INFO", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.enum_name) + "." + c.value_name);
    const auto* type = Pool()->FindEnumTypeByName(c.enum_name);
    ASSERT_NE(type, nullptr);
    const auto* value = type->FindValueByName(c.value_name);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->number(), c.number);
  }
  EXPECT_EQ(robot_common::RobotEventId_descriptor()->FindValueByNumber(10015), nullptr);
}

// JSON names are derived from the field names; capitals in the field names are
// kept, which matters for Pose's X and Y.
TEST(RobotCoreSchema, JsonNamesFollowFieldNames) {
  const struct {
    const char* message;
    const char* field;
    const char* json;
  } cases[] = {
      {"pose.Pose", "X", "X"},
      {"pose.Pose", "yaw", "yaw"},
      {"task_center.ActionZone", "HAIC_level", "HAICLevel"},
      {"task_center.ActionZone", "disinfectant_mgL", "disinfectantMgL"},
      {"task_center.ActionZone", "self_clean_in_clean_start", "selfCleanInCleanStart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const auto* message = Pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(message, nullptr);
    const FieldDescriptor* field = message->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->json_name(), c.json);
  }

  pose::Pose pose;
  pose.set_x(1.5);
  pose.set_y(-2);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(pose, &json).ok());
  EXPECT_EQ(json, R"({"X":1.5,"Y":-2})");
}

// ActionZone declares field 13 between 7 and 8; the descriptor keeps that
// order while the encoder writes fields by number.
TEST(RobotCoreSchema, ActionZoneDeclarationOrderDiffersFromWireOrder) {
  const auto* zone = task_center::ActionZone::descriptor();
  ASSERT_EQ(zone->field_count(), 14);
  EXPECT_EQ(zone->field(7)->name(), "dynamic_nav");
  EXPECT_EQ(zone->field(7)->number(), 13);
  EXPECT_EQ(zone->field(13)->name(), "edgeflg");
  EXPECT_EQ(zone->field(13)->number(), 14);

  task_center::ActionZone message;
  message.set_self_clean_in_clean_start(true);
  message.set_dynamic_nav(true);
  message.set_name("a");
  const std::string expected(
      "\x38\x01"  // field 7, varint
      "\x42\x01"  // field 8, length-delimited
      "a"
      "\x68\x01",  // field 13, varint
      7);
  EXPECT_EQ(message.SerializeAsString(), expected);
}

TEST(RobotCoreSchema, PoseRequestDimsArePackedAndAcceptUnpacked) {
  const std::string one("\x00\x00\x00\x00\x00\x00\xf0\x3f", 8);
  const std::string two("\x00\x00\x00\x00\x00\x00\x00\x40", 8);

  task_center::PoseRequest request;
  request.add_dims(1.0);
  request.add_dims(2.0);
  EXPECT_EQ(request.SerializeAsString(), std::string("\x12\x10", 2) + one + two);

  task_center::PoseRequest unpacked;
  ASSERT_TRUE(
      unpacked.ParseFromString(std::string("\x11", 1) + one + std::string("\x11", 1) + two));
  ASSERT_EQ(unpacked.dims_size(), 2);
  EXPECT_EQ(unpacked.dims(0), 1.0);
  EXPECT_EQ(unpacked.dims(1), 2.0);
}

// Zero enum values are real states (cron task, supply all, success, waiting
// for the lift); they read back from an empty payload and are not written.
TEST(RobotCoreSchema, ZeroEnumValuesAreDefaultsAndNotEncoded) {
  task_center::TaskDesc task;
  ASSERT_TRUE(task.ParseFromString(""));
  EXPECT_EQ(task.task_type(), task_center::TASK_TYPE_CRON);
  task.set_task_type(task_center::TASK_TYPE_CRON);
  EXPECT_EQ(task.ByteSizeLong(), 0u);

  task_center::SupplyTagMessage supply;
  supply.set_tag(task_center::SUPPLY_ALL);
  EXPECT_EQ(supply.ByteSizeLong(), 0u);

  lift_system::GetLiftStatusResp status;
  ASSERT_TRUE(status.ParseFromString(""));
  EXPECT_EQ(status.status_code(), lift_system::SUCCESS);
  EXPECT_EQ(status.lift_status(), lift_system::WAIT_ARRIVE_START_FLOOR);
}

TEST(RobotCoreSchema, CrossFileFieldTypes) {
  const auto* point_set = lift_system::GetLiftInfoResp::descriptor()->FindFieldByName("point_set");
  ASSERT_NE(point_set, nullptr);
  ASSERT_NE(point_set->message_type(), nullptr);
  EXPECT_EQ(point_set->message_type(), task_center::ElevatorPointSet::descriptor());

  const auto* zone = task_center::ActionZone::descriptor()->FindFieldByName("zone");
  ASSERT_NE(zone, nullptr);
  EXPECT_TRUE(zone->is_repeated());
  EXPECT_EQ(zone->message_type(), pose::Pose::descriptor());

  const auto* task_desc = task_center::TaskInfo::descriptor()->FindFieldByName("task_desc");
  ASSERT_NE(task_desc, nullptr);
  EXPECT_EQ(task_desc->type(), FieldDescriptor::TYPE_STRING);
}

// The hardware-information service exists as a schema only and carries no
// version option, unlike the services the agent serves.
TEST(RobotCoreSchema, HardwareInformationServiceHasNoVersion) {
  const auto* service = hardware_information::ItemRequest::descriptor()->file()->FindServiceByName(
      "HardwareInformation");
  ASSERT_NE(service, nullptr);
  EXPECT_FALSE(service->options().HasExtension(utils::service_version));
  ASSERT_EQ(service->method_count(), 1);
  const auto* method = service->method(0);
  EXPECT_EQ(method->name(), "GetHardwareInformation");
  EXPECT_EQ(method->input_type(), hardware_information::ItemRequest::descriptor());
  EXPECT_EQ(method->output_type(), hardware_information::ItemReply::descriptor());
  EXPECT_FALSE(method->client_streaming());
  EXPECT_FALSE(method->server_streaming());
}

}  // namespace
