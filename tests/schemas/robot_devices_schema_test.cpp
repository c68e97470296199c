// Registration and wire-level behaviour of the robot device schema files:
// cleaning component, sensor data, robot info and the base-station files.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "robot/base_station_cloud.pb.h"
#include "robot/base_station_common.pb.h"
#include "robot/base_station_manager.pb.h"
#include "robot/base_station_mqtt.pb.h"
#include "robot/cleaning_component.pb.h"
#include "robot/robot.pb.h"
#include "robot/sensor_data.pb.h"
#include "tests/schemas/registered_file.h"
#include "utils/service_version.pb.h"
#include "utils/uuid.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

struct FileCase {
  std::string name;
  std::string package;
  std::vector<std::string> imports;
  // A symbol defined in the file: reflection resolves it back to the file.
  std::string symbol;
};

// Two routes must lead to the same file: its path, and a symbol defined in it. The second catches
// a symbol that moved to another schema file while path, package and imports stayed the same.
TEST(RobotDevicesSchemaTest, FilesAreRegisteredWithPackageAndImportsInOrder) {
  const std::vector<FileCase> cases = {
      {"robot/cleaning_component.proto",
       "cleaning_component",
       {},
       "cleaning_component.CleanRobotReport"},
      {"robot/sensor_data.proto", "bottom_internal", {}, "bottom_internal.SensorDataProto"},
      {"robot/robot.proto",
       "robot",
       {"robot/cleaning_component.proto", "robot/sensor_data.proto"},
       "robot.RobotInfo"},
      {"robot/base_station_common.proto",
       "tolvaran_base_station_common",
       {},
       "tolvaran_base_station_common.EnumErrCode"},
      {"robot/base_station_cloud.proto",
       "tolvaran_base_station_cloud",
       {"robot/base_station_common.proto"},
       "tolvaran_base_station_cloud.BaseStationInfoReportAbnormal.AbnormalSensor"},
      {"robot/base_station_manager.proto",
       "tolvaran_base_station_manager",
       {"robot/base_station_common.proto", "robot/pose.proto", "google/protobuf/timestamp.proto"},
       "tolvaran_base_station_manager.BaseStationManager"},
      {"robot/base_station_mqtt.proto",
       "tolvaran_base_station_mqtt",
       {"robot/base_station_common.proto"},
       "tolvaran_base_station_mqtt.EnumSupplyType"},
  };
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const FileCase& c : cases) {
    // ExpectRegistered traces the name only until it returns; this trace covers the symbol checks
    // after it.
    SCOPED_TRACE(c.name);
    const auto* file = schematest::ExpectRegistered(c.name, c.package, c.imports);
    // A failed ASSERT returns from the whole test, so later cases are then not checked;
    // differences in package or imports are only recorded and the loop goes on.
    ASSERT_NE(file, nullptr);
    const FileDescriptor* by_symbol = pool->FindFileContainingSymbol(c.symbol);
    ASSERT_NE(by_symbol, nullptr);
    EXPECT_EQ(by_symbol->name(), c.name);
  }
}

// Zero values that are real states are never written on the wire, so an
// absent field must read back as that state.
TEST(RobotDevicesSchemaTest, ZeroEnumValuesThatAreRealStates) {
  struct ZeroCase {
    const google::protobuf::EnumDescriptor* type;
    std::string zero_name;
  };
  const std::vector<ZeroCase> cases = {
      {bottom_internal::InplaceDetectEnum_descriptor(), "Inplace_Detect_Exist"},
      {bottom_internal::DeviceStatusEnum_descriptor(), "DevStatus_Ok"},
      {bottom_internal::EmbeddedBoardError_descriptor(), "BoardStatus_NO_ERR"},
      {tolvaran_base_station_common::EnumErrCode_descriptor(), "ENUM_SUCCESS"},
      {tolvaran_base_station_mqtt::EnumRobotCheckType_descriptor(), "ENUM_IN_POSE"},
  };
  for (const ZeroCase& c : cases) {
    SCOPED_TRACE(c.type->full_name());
    ASSERT_NE(c.type->FindValueByNumber(0), nullptr);
    EXPECT_EQ(c.type->FindValueByNumber(0)->name(), c.zero_name);
  }

  tolvaran_base_station_mqtt::StationCheckReq in_pose;
  // Setting a proto3 enum field without presence to its zero value is the same as not setting it,
  // hence the empty string below.
  in_pose.set_check_type(tolvaran_base_station_mqtt::ENUM_IN_POSE);
  EXPECT_EQ(in_pose.SerializeAsString(), "");
  tolvaran_base_station_mqtt::StationCheckReq water_ready;
  water_ready.set_check_type(tolvaran_base_station_mqtt::ENUM_WATER_READY);
  // 0x10 is the tag of field 2 as a varint (2 * 8 + 0) and 0x01 the value of ENUM_WATER_READY.
  EXPECT_EQ(water_ready.SerializeAsString(), std::string("\x10\x01", 2));

  bottom_internal::InplaceDetectData decoded;
  // An empty payload is a valid message, so parsing succeeds and filter reads as
  // Inplace_Detect_Exist although nothing was sent.
  ASSERT_TRUE(decoded.ParseFromString(""));
  EXPECT_EQ(decoded.filter(), bottom_internal::Inplace_Detect_Exist);
}

// Number 2 must stay unassigned: closing the gap would move MotorCmd_START_REVERSE from 3 to 2,
// and a 3 on the wire would no longer mean that command.
TEST(RobotDevicesSchemaTest, MotorCommandEnumSkipsTwo) {
  const auto* motor = cleaning_component::MotorCmdEnum_descriptor();
  EXPECT_EQ(motor->FindValueByNumber(2), nullptr);
  ASSERT_NE(motor->FindValueByName("MotorCmd_START_REVERSE"), nullptr);
  EXPECT_EQ(motor->FindValueByName("MotorCmd_START_REVERSE")->number(), 3);
}

// A device command present with all fields zero is an empty sub-message on
// the wire and still differs from an absent one.
TEST(RobotDevicesSchemaTest, PresentEmptyDeviceCommandKeepsPresence) {
  cleaning_component::CleaningComponentRequest request;
  // The mutable accessor creates the sub-message and marks it present, even though no field in it
  // is set.
  request.mutable_main_swp();
  const std::string wire = request.SerializeAsString();
  // 0x1a is the tag of field 3, length-delimited (3 * 8 + 2), and 0x00 the length of its empty
  // body. The explicit size 2 keeps that zero byte, at which a plain C string would end.
  EXPECT_EQ(wire, std::string("\x1a\x00", 2));

  cleaning_component::CleaningComponentRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(wire));
  EXPECT_TRUE(decoded.has_main_swp());
  EXPECT_FALSE(decoded.has_side_swp());
}

// Enumeration-typed fields print as value names; int32 fields beside an
// unused enumeration of matching name print as numbers; the odd field name
// r_g_b_duty gets the derived JSON name.
TEST(RobotDevicesSchemaTest, JsonNamesAndEnumRendering) {
  const auto* led = cleaning_component::LedBaseCommand::descriptor();
  ASSERT_NE(led->FindFieldByName("r_g_b_duty"), nullptr);
  // Each underscore is dropped and the letter after it capitalised: r, _g, _b, _duty become r, G,
  // B, Duty.
  EXPECT_EQ(led->FindFieldByName("r_g_b_duty")->json_name(), "rGBDuty");

  cleaning_component::CleaningComponentRequest request;
  // cmd is an integer field; the unscoped enum converts to it implicitly, and only the number 3
  // reaches the JSON.
  request.mutable_main_swp()->set_cmd(cleaning_component::MotorCmd_START_REVERSE);
  request.mutable_led_cmd()->mutable_top_led()->set_r_g_b_duty(7);
  request.mutable_led_cmd()->mutable_top_led()->set_mode(cleaning_component::LED_MODE_BLINK);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(request, &json).ok());
  EXPECT_EQ(json,
            R"({"mainSwp":{"cmd":3},"ledCmd":{"topLed":{"rGBDuty":7,"mode":"LED_MODE_BLINK"}}})");

  bottom_internal::SensorDataProto sensors;
  // ebd_err is set first but printed last: the output follows the schema's fields, not the order
  // of the setter calls.
  sensors.set_ebd_err(bottom_internal::BoardStatus_PMU_COM_ERR);
  sensors.mutable_devices_status()->mutable_fan()->set_val(2);
  json.clear();  // the encoder appends to its output
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(sensors, &json).ok());
  EXPECT_EQ(json, R"({"devicesStatus":{"fan":{"val":2}},"ebdErr":"BoardStatus_PMU_COM_ERR"})");
}

// The base-station UUID keeps its identifier as text, the utils one as bytes:
// the same wire form, but only valid UTF-8 decodes into the text one.
TEST(RobotDevicesSchemaTest, BaseStationUuidIsTextUnlikeUtilsUuid) {
  tolvaran_base_station_common::UUID text_id;
  text_id.set_uuid("station-7");
  utils::UUID bytes_id;
  ASSERT_TRUE(bytes_id.ParseFromString(text_id.SerializeAsString()));
  // Holds only while both messages give uuid the same field number; otherwise the text would land
  // in an unknown field and uuid() would be empty.
  EXPECT_EQ(bytes_id.uuid(), "station-7");

  // A bytes field takes any bytes, but 0xff cannot occur in UTF-8, so a proto3 string field
  // refuses the same payload and the parse returns false.
  bytes_id.set_uuid(std::string("\xff\xfe", 2));
  tolvaran_base_station_common::UUID decoded;
  EXPECT_FALSE(decoded.ParseFromString(bytes_id.SerializeAsString()));
}

TEST(RobotDevicesSchemaTest, BaseStationManagerMethodsAndNoVersionOption) {
  const auto* service = DescriptorPool::generated_pool()->FindServiceByName(
      "tolvaran_base_station_manager.BaseStationManager");
  ASSERT_NE(service, nullptr);
  EXPECT_FALSE(service->options().HasExtension(utils::service_version));

  struct MethodCase {
    std::string name;
    const google::protobuf::Descriptor* input;
    const google::protobuf::Descriptor* output;
  };
  const std::vector<MethodCase> cases = {
      {"alloc", tolvaran_base_station_manager::AllocBaseStationReq::descriptor(),
       tolvaran_base_station_manager::AllocBaseStationRsp::descriptor()},
      {"keep", tolvaran_base_station_manager::AliveBaseStationReq::descriptor(),
       tolvaran_base_station_manager::AliveBaseStationRsp::descriptor()},
      {"free", tolvaran_base_station_manager::FreeBaseStationReq::descriptor(),
       tolvaran_base_station_manager::FreeBaseStationRsp::descriptor()},
  };
  // Checked first because the loop indexes cases by the service's method count. A method added to
  // the schema stops the test here until it is listed above.
  ASSERT_EQ(service->method_count(), static_cast<int>(cases.size()));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    SCOPED_TRACE(cases[i].name);
    // Methods come back in declaration order, so reordering them in the schema fails too.
    EXPECT_EQ(method->name(), cases[i].name);
    // Pointers can be compared because the generated pool holds one descriptor per message type.
    EXPECT_EQ(method->input_type(), cases[i].input);
    EXPECT_EQ(method->output_type(), cases[i].output);
    // Neither side streams: a call is one request and one reply.
    EXPECT_FALSE(method->client_streaming());
    EXPECT_FALSE(method->server_streaming());
  }
}

}  // namespace
