// The descriptor limit as robot-cloud and the fleet simulator set it, and
// the count of open descriptors that their reports read.
#include "base/fd_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fd_limit_guard.h"

namespace robotagent::base {
namespace {

rlimit Now() {
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  return now;
}

// Whether this process may raise its hard limits (CAP_SYS_RESOURCE, bit 24
// of CapEff in /proc/self/status): root in a container may not.
bool MayRaiseHardLimits() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 24) & 1;
  }
  return false;
}

// Descriptors opened by a test, closed when it ends.
class OpenFds {
 public:
  ~OpenFds() { CloseAll(); }
  bool OpenOne() {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    fds_.push_back(fd);
    return true;
  }
  void CloseAll() {
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

TEST(FdLimitTest, TheSoftLimitIsRaisedToTheHardLimit) {
  testsupport::FdLimitGuard guard;
  if (guard.saved().rlim_max == RLIM_INFINITY || guard.saved().rlim_max < 200) {
    GTEST_SKIP() << "needs a finite hard descriptor limit of at least 200";
  }
  rlimit low{100, guard.saved().rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  std::string error;
  auto limits = RaiseFdLimit(&error);
  ASSERT_TRUE(limits) << error;
  EXPECT_EQ(limits->before, 100u);
  EXPECT_EQ(limits->soft, guard.saved().rlim_max);
  EXPECT_EQ(limits->hard, guard.saved().rlim_max);
  EXPECT_EQ(Now().rlim_cur, guard.saved().rlim_max);
}

// Would catch: a hard limit lowered to what was asked; a soft limit set
// past the hard one.
TEST(FdLimitTest, TheHardLimitIsNeverLoweredAndCapsTheSoftLimit) {
  testsupport::FdLimitGuard guard;
  const rlim_t hard = guard.saved().rlim_max;
  if (hard == RLIM_INFINITY || hard < 200) GTEST_SKIP() << "needs a finite hard limit";
  std::string error;
  ASSERT_TRUE(RaiseHardFdLimit(hard - 100, &error)) << error;
  EXPECT_EQ(Now().rlim_max, hard);

  ASSERT_TRUE(SetSoftFdLimit(50, &error)) << error;
  EXPECT_EQ(Now().rlim_cur, 50u);
  EXPECT_EQ(Now().rlim_max, hard);
  ASSERT_TRUE(SetSoftFdLimit(hard + 1000, &error)) << error;
  EXPECT_EQ(Now().rlim_cur, hard) << "capped by the hard limit";
}

// Would catch: a hard limit left as it was, or the soft limit moved with it.
TEST(FdLimitTest, TheHardLimitRisesWhenAllowed) {
  if (!MayRaiseHardLimits()) GTEST_SKIP() << "raising the hard limit needs CAP_SYS_RESOURCE";
  testsupport::FdLimitGuard guard;
  rlimit low{100, 200};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string error;
  ASSERT_TRUE(RaiseHardFdLimit(300, &error)) << error;
  EXPECT_EQ(Now().rlim_max, 300u);
  EXPECT_EQ(Now().rlim_cur, 100u);
}

TEST(FdLimitTest, OpenFdCountSeesEveryDescriptorOfAProcess) {
  auto before = OpenFdCount();
  ASSERT_TRUE(before);
  EXPECT_EQ(OpenFdCount(getpid()), before) << "this process read by its id";
  OpenFds fds;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fds.OpenOne());
  EXPECT_EQ(OpenFdCount(), *before + 5);
  EXPECT_EQ(OpenFdCount(getpid()), *before + 5);
  fds.CloseAll();
  EXPECT_EQ(OpenFdCount(), *before);
  // Process ids stop well below this (pid_max is at most 2^22).
  EXPECT_FALSE(OpenFdCount(static_cast<pid_t>(1 << 30))) << "no such process";
}

}  // namespace
}  // namespace robotagent::base
