// The notification protocol against a real datagram socket of the test's
// own, bound to a path or to an abstract name as systemd would be.
#include "notify/sd_notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "notify/notify_testing.h"

namespace robotagent::notify {
namespace {

using testing::AddressKind;
using testing::ManagerSocket;

// The parameter picks the kind of address, so each TEST_P below runs once with a path and once
// with an abstract name. The plain TEST cases further down take no parameter.
class NotifySocketTest : public ::testing::TestWithParam<AddressKind> {};

TEST_P(NotifySocketTest, EachNotificationIsOneDatagramOfAssignments) {
  ManagerSocket manager(GetParam());
  ASSERT_TRUE(manager.bound()) << manager.address();
  const NotifySocket socket(manager.address());
  ASSERT_TRUE(socket.enabled());

  // Each case pairs a call with the exact bytes it must put on the wire. The lambdas hold `socket`
  // by reference, so it has to outlive the loop.
  const struct {
    std::string name;
    std::function<std::error_code()> send;
    std::string datagram;
  } cases[] = {
      {"Ready", [&] { return socket.Ready("Dialling cloud:443 (cycle 1)"); },
       "READY=1\nSTATUS=Dialling cloud:443 (cycle 1)"},
      {"Status", [&] { return socket.Status("Connected to cloud:443, serving"); },
       "STATUS=Connected to cloud:443, serving"},
      // A line break in the text would start an assignment of its own.
      {"StatusOnOneLine", [&] { return socket.Status("first\nWATCHDOG=1\r\tend"); },
       "STATUS=first WATCHDOG=1  end"},
      {"Watchdog", [&] { return socket.Watchdog(); }, "WATCHDOG=1"},
      {"Stopping", [&] { return socket.Stopping("Stopping on SIGTERM"); },
       "STOPPING=1\nSTATUS=Stopping on SIGTERM"},
      {"Raw", [&] { return socket.Send("A=1\nB=2"); }, "A=1\nB=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An error_code converts to true on failure, so EXPECT_FALSE means the send succeeded. Reading
    // the datagram straight after its send keeps the cases apart; a lost one shows up as nullopt
    // once Receive times out.
    EXPECT_FALSE(c.send()) << c.name;
    EXPECT_EQ(manager.Receive(), c.datagram);
  }
}

TEST_P(NotifySocketTest, FromEnvironmentSendsToNotifySocket) {
  ManagerSocket manager(GetParam());
  ASSERT_TRUE(manager.bound());
  ASSERT_EQ(setenv("NOTIFY_SOCKET", manager.address().c_str(), 1), 0);
  const NotifySocket socket = NotifySocket::FromEnvironment();
  // Unset before anything is sent, so the send below must work from the address the object stored,
  // not from the environment.
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(socket.address(), manager.address());
  EXPECT_FALSE(socket.Watchdog());
  EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
}

INSTANTIATE_TEST_SUITE_P(Addresses, NotifySocketTest,
                         ::testing::Values(AddressKind::kPath, AddressKind::kAbstract),
                         [](const auto& info) {
                           // This becomes the last part of the test's name, as in
                           // Addresses/NotifySocketTest.FromEnvironmentSendsToNotifySocket/Path.
                           return info.param == AddressKind::kPath ? "Path" : "Abstract";
                         });

TEST(NotifySocketTest, WithoutNotifySocketEverySendIsANoOpThatSucceeds) {
  // A null pointer stands for an unset variable. It needs the cast because the list's elements
  // must share one type for the loop to deduce it.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value == nullptr ? "unset" : "empty");
    if (value == nullptr) {
      unsetenv("NOTIFY_SOCKET");
    } else {
      setenv("NOTIFY_SOCKET", value, 1);
    }
    const NotifySocket socket = NotifySocket::FromEnvironment();
    EXPECT_FALSE(socket.enabled());
    EXPECT_FALSE(socket.Ready("x"));
    EXPECT_FALSE(socket.Status("x"));
    EXPECT_FALSE(socket.Watchdog());
    EXPECT_FALSE(socket.Stopping("x"));
  }
  // The last pass left the variable set to an empty string; removing it keeps that from reaching
  // later tests in this process.
  unsetenv("NOTIFY_SOCKET");
}

TEST(NotifySocketTest, UnusableAddressesAreErrorValues) {
  // A socket file whose socket is closed: nobody listens there.
  ManagerSocket gone(AddressKind::kPath);
  ASSERT_TRUE(gone.bound());
  // Closing the descriptor leaves the socket file behind, which is why NobodyListens expects
  // ECONNREFUSED while NoSuchFile expects ENOENT.
  gone.Close();
  // Both long names have 109 bytes, one for the prefix and 108 for the rest, which is over the
  // limit for either kind of address.
  const struct {
    std::string name;
    std::string address;
    std::error_code error;
  } cases[] = {
      {"Relative", "run/systemd/notify", std::make_error_code(std::errc::invalid_argument)},
      {"PathTooLong", "/" + std::string(108, 'x'),
       std::make_error_code(std::errc::filename_too_long)},
      {"AbstractTooLong", "@" + std::string(108, 'x'),
       std::make_error_code(std::errc::filename_too_long)},
      {"NoSuchFile", "/nonexistent-dir/notify", {ENOENT, std::system_category()}},
      {"NoSuchAbstractName",
       "@robot-agent-notify-test-nobody-" + std::to_string(getpid()),
       {ECONNREFUSED, std::system_category()}},
      {"NobodyListens", gone.address(), {ECONNREFUSED, std::system_category()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Equality covers the category as well as the number: errors found while building the address
    // are in the generic category, those from system calls in the system category.
    EXPECT_EQ(NotifySocket(c.address).Status("x"), c.error) << c.address;
  }
}

}  // namespace
}  // namespace robotagent::notify
