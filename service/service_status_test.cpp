// What the service manager hears from the agent as its connection cycles
// go, received on a datagram socket of the test's own.
#include "service/service_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "notify/notify_testing.h"

namespace robotagent::service {
namespace {

using namespace std::chrono_literals;
using grpctunnel::Error;
using notify::Clock;
using notify::testing::AddressKind;
using notify::testing::ManagerSocket;

constexpr char kHost[] = "cloud.example:443";
constexpr char kMark[] = "MARK";

// Every test gets a manager socket and a clock of its own. Where a test passes now_ to
// ServiceStatus, time moves only when the test adds to it, so the rate limit is checked without
// sleeping.
class ServiceStatusTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test waits on a socket that was
  // never bound.
  void SetUp() override { ASSERT_TRUE(manager_.bound()); }

  // The next datagram, or kMark when the step sent nothing: the test's own
  // marker, sent after the step, comes first then (datagrams on one socket
  // arrive in the order they were sent).
  std::optional<std::string> NextDatagram() {
    // Send gives back something that tests false when it worked.
    EXPECT_FALSE(notify::NotifySocket(manager_.address()).Send(kMark));
    auto datagram = manager_.Receive();
    if (datagram && *datagram != kMark) {
      // The marker must come right behind the step's datagram. This proves that the step sent
      // exactly one and leaves the queue empty for the next step.
      EXPECT_EQ(manager_.Receive(), kMark);
    }
    // When nothing arrived at all this is nullopt, which equals neither a text nor kMark, so the
    // caller's comparison fails.
    return datagram;
  }

  // An abstract address is a name in the kernel, not a file, so nothing has to be removed
  // afterwards.
  ManagerSocket manager_{AddressKind::kAbstract};
  Clock::time_point now_{};
};

TEST_F(ServiceStatusTest, ReadyOnTheFirstDialThenOneStatusLinePerChange) {
  // No watchdog interval: a ping between two steps would be taken for a step's own datagram.
  ServiceStatus status(notify::NotifySocket(manager_.address()), std::nullopt,
                       [this] { return now_; });
  const std::string refused =
      "failed to connect to all addresses; last error: UNKNOWN: ipv4:10.0.0.1:443: Connection "
      "refused";
  // All rows drive the same status object, so their order matters: cycle numbers, the last text
  // sent and its time carry over from row to row.
  const struct {
    std::string what;
    Clock::duration after;  // clock moves this much before the step
    std::function<void()> step;
    std::string datagram;  // kMark: nothing sent
  } steps[] = {
      {"the first dial makes the agent ready", 0s, [&] { status.Dialling(kHost, ""); },
       "READY=1\nSTATUS=Dialling cloud.example:443 (cycle 1)"},
      {"the same text is not sent again", 2s, [&] { status.Dialling(kHost, ""); }, kMark},
      {"a new text of the same phase waits a second", 2s, [&] { status.Dialling(kHost, refused); },
       "STATUS=Dialling cloud.example:443 (cycle 1): " + refused},
      {"within the second", 500ms, [&] { status.Dialling(kHost, "other error"); }, kMark},
      {"a new phase at once", 100ms, [&] { status.Serving(kHost, [] { return true; }); },
       "STATUS=Connected to cloud.example:443, serving (cycle 1)"},
      {"the end of Serve alone says nothing", 1h, [&] { status.ServingEnded(); }, kMark},
      {"the tunnel's error", 0s,
       [&] {
         status.CycleEnded(kHost, Error::Status(grpc::StatusCode::UNAVAILABLE, "maintenance"));
       },
       "STATUS=Cycle 1 ended: rpc error: code = Unavailable desc = maintenance; reconnecting to "
       "cloud.example:443"},
      {"the next cycle is counted", 0s, [&] { status.Dialling(kHost, ""); },
       "STATUS=Dialling cloud.example:443 (cycle 2)"},
      {"a clean end", 0s, [&] { status.CycleEnded(kHost, Error()); },
       "STATUS=Cycle 2 ended: the cloud closed the tunnel; reconnecting to cloud.example:443"},
      {"cycles that fail at once are not each sent", 10ms,
       [&] {
         // No Dialling came after cycle 2 ended, so this call itself counts as cycle 3. Its text
         // is new, but only 10 ms have passed since the last line went out.
         status.CycleEnded(kHost, Error::Plain("credentials: failed to append certificates"));
       },
       kMark},
      {"the latest is sent a second later", 1s,
       [&] {
         // Now 1.01 s after cycle 2's line. This call counts as cycle 4 and its line goes out;
         // cycle 3's never does.
         status.CycleEnded(kHost, Error::Plain("credentials: failed to append certificates"));
       },
       "STATUS=Cycle 4 ended: credentials: failed to append certificates; reconnecting to "
       "cloud.example:443"},
      {"stopping", 0s, [&] { status.Stopping("SIGTERM"); },
       "STOPPING=1\nSTATUS=Stopping on SIGTERM"},
      {"nothing after stopping", 1h, [&] { status.Dialling(kHost, ""); }, kMark},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // The clock moves first, so the step already sees the new time.
    now_ += s.after;
    s.step();
    EXPECT_EQ(NextDatagram(), s.datagram);
  }
}

TEST_F(ServiceStatusTest, ReadyAlsoWhenTheFirstCycleFailsBeforeItDials) {
  ServiceStatus status(notify::NotifySocket(manager_.address()), std::nullopt,
                       [this] { return now_; });
  // With no Dialling before it, this call has to count cycle 1 and also carry READY=1, which
  // otherwise goes out with the first dial.
  status.CycleEnded(kHost, Error::Plain("open /etc/ssl/certs/ca-certificates.crt: No such file"));
  EXPECT_EQ(NextDatagram(),
            "READY=1\nSTATUS=Cycle 1 ended: open /etc/ssl/certs/ca-certificates.crt: No such "
            "file; reconnecting to cloud.example:443");
}

TEST_F(ServiceStatusTest, WatchdogPingsReachTheServiceManagerWhileDialling) {
  // No clock is passed here, so the 40 ms run in real time.
  ServiceStatus status(notify::NotifySocket(manager_.address()), std::chrono::milliseconds(40));
  status.Dialling(kHost, "");
  // READY and the pings, in whatever order; bounded in count.
  bool ready = false, pinged = false;
  // Pings keep coming, so without the limit of 20 a missing READY would leave the loop running on
  // pings alone.
  for (int i = 0; i < 20 && !(ready && pinged); ++i) {
    auto datagram = manager_.Receive();
    ASSERT_TRUE(datagram) << "nothing after " << i << " datagrams";
    // Only the start is compared, since the STATUS line follows in the same datagram.
    ready = ready || datagram->starts_with("READY=1\n");
    pinged = pinged || *datagram == "WATCHDOG=1";
  }
  EXPECT_TRUE(ready);
  EXPECT_TRUE(pinged);
}

}  // namespace
}  // namespace robotagent::service
