// The send queue on its own, over a transport that takes every write at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "grpc-tunnel/send_queue.h"

namespace robotagent::grpctunnel {
namespace {

class CountingTransport : public ReverseTunnelClientStream {
 public:
  std::shared_ptr<Context> CallContext() override { return context_; }
  Error Recv(tunnelpb::ClientToServer*) override { return Error::EndOfStream(); }
  Error Write(const wire::OutFrame&, bool) override {
    ++writes;
    return Error();
  }
  Error CloseSend() override { return Error(); }

  std::atomic<int> writes{0};

 private:
  std::shared_ptr<Context> context_ = Context::WithCancel(Context::Background());
};

std::vector<SendQueue::Item> Frames(int count, size_t bytes) {
  std::vector<SendQueue::Item> items(count);
  for (auto& item : items) item.frame.head.assign(bytes, 'x');
  return items;
}

// A burst of a few MiB is followed, once the tunnel is idle, by one release
// of free memory, whichever thread wrote the burst: a handler thread
// writing inline never wakes the writer thread for the frames themselves.
TEST(SendQueueTest, ReleasesMemoryOnceAfterABurstWhoeverWroteIt) {
  for (auto mode : {SendQueue::Mode::kWrite, SendQueue::Mode::kWake}) {
    SCOPED_TRACE(mode == SendQueue::Mode::kWrite ? "handler thread writes" : "writer thread");
    auto transport = std::make_shared<CountingTransport>();
    std::atomic<int> releases{0};
    SendQueue queue(transport, SendQueue::kDefaultSoftLimit, SendQueue::kDefaultHardLimit,
                    [&releases] { ++releases; });
    ASSERT_TRUE(queue.ok());
    // An idle tunnel first: the writer thread goes to sleep with nothing to
    // release before the burst starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Small pushes of 64 KiB each, as a handler streaming a large reply.
    for (int i = 0; i < 48; ++i) {
      auto pushed = queue.Push(Frames(4, 16 << 10), mode);
      ASSERT_FALSE(pushed.error);
      if (pushed.write) queue.WriteQueued();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (releases.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(transport->writes.load(), 48 * 4);
    EXPECT_EQ(releases.load(), 1);
    queue.Shutdown();
  }
}

}  // namespace
}  // namespace robotagent::grpctunnel
