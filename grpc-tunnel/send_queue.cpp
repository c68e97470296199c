#include "grpc-tunnel/send_queue.h"

#include <algorithm>
#include <string>
#include <system_error>

namespace robotagent::grpctunnel {

namespace {

// What one batch holds at most. A batch is written without looking at the
// queue again, so its bytes bound what of a call still goes out after the
// call was cancelled (256 KiB: 16 chunks of a large reply), while a burst of
// small calls (64 frames) leaves in one transport write.
constexpr size_t kBatchFrames = 64;
constexpr size_t kBatchBytes = 256 << 10;
// Batches a handler thread writes before the writer thread takes over, so
// one handler does not become the tunnel's writer for good.
constexpr int kHandlerRounds = 8;
// The writer thread releases free memory once this much was written and
// then nothing for a while.
constexpr size_t kReleaseAfterBytes = 1 << 20;
constexpr auto kReleaseAfterIdle = std::chrono::seconds(1);
constexpr size_t kChurnPerFrame = 1024;

}  // namespace

SendQueue::SendQueue(std::shared_ptr<ReverseTunnelClientStream> transport, size_t soft_limit,
                     std::chrono::steady_clock::duration stall_limit,
                     std::function<void()> release_memory)
    : transport_(std::move(transport)),
      soft_limit_(soft_limit),
      stall_limit_(stall_limit),
      release_memory_(std::move(release_memory)) {
  NoteProgress();
  try {
    writer_ = std::thread([this] { WriterLoop(); });
  } catch (const std::system_error&) {
    base::MutexLock lock(mu_);
    Fail(Error::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                       "cannot start the tunnel's writer thread"));
  }
}

SendQueue::~SendQueue() { Shutdown(); }

Error SendQueue::WaitForRoom(const std::shared_ptr<CancelState>& cancel) {
  auto must_wait = [&]() REQUIRES(mu_) {
    return !failed_ && !closed_ && writing_ && bytes_ > soft_limit_ && !cancel->Done();
  };
  {
    base::MutexLock lock(mu_);
    if (!must_wait()) return failed_ || closed_ ? Error::EndOfStream() : cancel->Err();
  }
  // The call's cancellation wakes the wait.
  CancelWaker waker(cancel, [this] {
    base::MutexLock lock(mu_);
    room_.NotifyAll();
  });
  Error stalled;
  {
    base::MutexLock lock(mu_);
    while (must_wait()) {
      // Writes finish frame by frame without waking waiters; the wait wakes
      // at the stall limit and looks again.
      stalled = StalledLocked();
      if (stalled) {
        Fail(stalled);
        break;
      }
      room_.WaitUntil(mu_, LastProgress() + stall_limit_);
    }
    if (!stalled) {
      if (cancel->Done()) return cancel->Err();
      return failed_ || closed_ ? Error::EndOfStream() : Error();
    }
  }
  // Ends the tunnel's call, so the receive loop returns; outside the lock,
  // since cancelling runs other code.
  transport_->CallContext()->Cancel();
  return stalled;
}

Error SendQueue::StalledLocked() {
  if (failed_ || bytes_ == 0 || base::CondVar::Clock::now() < LastProgress() + stall_limit_) {
    return Error();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stall_limit_).count();
  return Error::Status(
      grpc::StatusCode::RESOURCE_EXHAUSTED,
      "the cloud does not read the tunnel: " + std::to_string(bytes_) +
          " bytes wait to be sent and no write has finished for " +
          (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"));
}

SendQueue::Pushed SendQueue::Push(std::vector<Item> items, Mode mode) {
  base::MutexLock lock(mu_);
  if (failed_) return {failure_ ? failure_ : Error::EndOfStream(), false};
  if (closed_) return {Error::EndOfStream(), false};
  if (queue_.empty() && !writing_) NoteProgress();  // an idle tunnel starts afresh
  for (Item& item : items) {
    bytes_ += item.frame.size();
    queue_.push_back(Entry{std::move(item), false});
  }
  if (writing_ || mode == Mode::kHold) return {Error(), false};
  writing_ = true;
  if (mode == Mode::kWrite || (mode == Mode::kWriteIfIdle && bytes_ <= kInlineWriteBytes)) {
    return {Error(), true};
  }
  handed_over_ = true;
  writer_wake_.NotifyOne();
  return {Error(), false};
}

void SendQueue::WriteQueued(Mode mode) {
  // The receive loop's one batch stays small also when handler threads
  // queued more since its Push.
  if (mode == Mode::kWriteIfIdle) {
    Drain(1, kInlineWriteBytes);
  } else {
    Drain(kHandlerRounds, kBatchBytes);
  }
}

Error SendQueue::CloseSend() {
  base::MutexLock lock(mu_);
  if (closed_) return Error();
  closed_ = true;
  if (failed_) return Error::EndOfStream();
  queue_.push_back(Entry{Item{}, true});
  if (!writing_) {
    writing_ = true;
    handed_over_ = true;
    writer_wake_.NotifyOne();
  }
  return Error();
}

bool SendQueue::Congested() {
  base::MutexLock lock(mu_);
  return bytes_ > soft_limit_;
}

Error SendQueue::Failure() {
  base::MutexLock lock(mu_);
  return failure_;
}

bool SendQueue::Stuck(std::chrono::steady_clock::duration limit) {
  base::MutexLock lock(mu_);
  if (failed_ || bytes_ == 0) return false;
  return std::chrono::steady_clock::now() - LastProgress() > limit;
}

void SendQueue::NoteProgress() {
  last_progress_ns_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                          std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point SendQueue::LastProgress() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(last_progress_ns_.load(std::memory_order_relaxed)));
}

void SendQueue::Shutdown() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    if (!failed_) Fail(Error());
    writer_wake_.NotifyAll();
  }
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

void SendQueue::Fail(Error why) {
  failed_ = true;
  if (!failure_) failure_ = std::move(why);
  bytes_ = 0;
  queue_.clear();
  room_.NotifyAll();
  writer_wake_.NotifyAll();
}

void SendQueue::WriterLoop() {
  mu_.Lock();
  // When the memory a burst took goes back to the system: a second after
  // its last write (any wake-up starts the second anew); max() for none.
  constexpr auto kNone = base::CondVar::Clock::time_point::max();
  auto release_at = kNone;
  for (;;) {
    while (!handed_over_ && !stopping_) {
      const auto now = base::CondVar::Clock::now();
      if (written_since_release_ >= kReleaseAfterBytes && release_at == kNone) {
        release_at = now + kReleaseAfterIdle;
      }
      // While frames wait and another thread writes them, this thread
      // watches that the writes keep finishing: it wakes at the stall limit
      // (at least that often while idle, as a handler thread may start
      // writing without waking it).
      auto wake_at = (bytes_ > 0 ? LastProgress() : now) + stall_limit_;
      wake_at = std::min(wake_at, release_at);
      if (writer_wake_.WaitUntil(mu_, wake_at)) {
        release_at = kNone;
        continue;
      }
      if (Error stalled = StalledLocked()) {
        Fail(stalled);
        // Ends the tunnel's call, which also ends the stuck write.
        mu_.Unlock();
        transport_->CallContext()->Cancel();
        mu_.Lock();
        continue;
      }
      if (base::CondVar::Clock::now() >= release_at) {
        release_at = kNone;
        written_since_release_ = 0;
        mu_.Unlock();
        if (release_memory_) release_memory_();
        mu_.Lock();
      }
    }
    if (stopping_) break;
    handed_over_ = false;
    mu_.Unlock();
    Drain(0, kBatchBytes);
    mu_.Lock();
  }
  mu_.Unlock();
}

void SendQueue::Drain(int rounds, size_t batch_limit) {
  std::vector<Entry> batch;
  batch.reserve(kBatchFrames);
  for (int round = 0;; ++round) {
    batch.clear();
    {
      base::MutexLock lock(mu_);
      NoteProgress();
      if (queue_.empty() || failed_) {
        writing_ = false;
        room_.NotifyAll();
        return;
      }
      if (rounds > 0 && round >= rounds) {
        // writing_ stays set: the writer thread owns the writing now.
        handed_over_ = true;
        writer_wake_.NotifyOne();
        return;
      }
      size_t batch_bytes = 0;
      while (!queue_.empty() && batch.size() < kBatchFrames && batch_bytes < batch_limit) {
        batch_bytes += queue_.front().item.frame.size();
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    // Which frames go out is settled once per batch, so the frame written
    // last never waits in the transport for a frame that was dropped.
    std::vector<bool> skip(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      const auto& dropped = batch[i].item.dropped;
      skip[i] = dropped && dropped->load(std::memory_order_acquire);
    }
    size_t written_bytes = 0;
    Error failed;
    for (size_t i = 0; i < batch.size() && !failed; ++i) {
      written_bytes += batch[i].item.frame.size();
      if (skip[i]) continue;
      if (batch[i].half_close) {
        // The end of the robot's side; the tunnel goes on until the cloud
        // ends its side, so a failure here only means the call is over.
        (void)transport_->CloseSend();
        continue;
      }
      if (batch[i].item.before_write) batch[i].item.before_write(&batch[i].item.frame);
      size_t next = i + 1;
      while (next < batch.size() && skip[next]) ++next;
      const bool more = next < batch.size() && !batch[next].half_close;
      failed = transport_->Write(batch[i].item.frame, more);
      if (!failed) NoteProgress();
    }
    base::MutexLock lock(mu_);
    if (failed) {
      // The call is over; the receive loop learns why from the transport.
      Fail(Error());
    } else {
      bytes_ -= std::min(bytes_, written_bytes);
      // Each frame also stands for the memory of the call behind it, so a
      // burst of many small calls counts too.
      const bool was_below = written_since_release_ < kReleaseAfterBytes;
      written_since_release_ += written_bytes + batch.size() * kChurnPerFrame;
      // The writer thread sleeps without a deadline while too little was
      // written to be worth a release; a burst that handler threads wrote
      // on their own must still wake it to start the idle count.
      if (was_below && written_since_release_ >= kReleaseAfterBytes) writer_wake_.NotifyOne();
      room_.NotifyAll();
    }
  }
}

}  // namespace robotagent::grpctunnel
