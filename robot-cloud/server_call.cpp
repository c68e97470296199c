#include "robot-cloud/server_call.h"

#include <system_error>
#include <utility>

#include <grpcpp/completion_queue.h>
#include <grpcpp/server_builder.h>

namespace robotagent::robotcloud {

ServerCall::ServerCall(GenericCallServer* server, std::size_t queue)
    : server_(server), queue_(queue) {}

template <typename Start>
void ServerCall::Begin(Start&& start) {
  // The count goes up first: an operation may complete on the queue's
  // thread before Pass returns.
  {
    base::MutexLock lock(mu_);
    ++outstanding_;
  }
  if (server_->gates_[queue_]->Pass(std::forward<Start>(start))) return;
  base::MutexLock lock(mu_);
  --outstanding_;
}

void ServerCall::StartRead(grpc::ByteBuffer* message) {
  Begin([&] { stream_.Read(message, &read_); });
}

void ServerCall::StartWrite(const grpc::ByteBuffer* message) {
  Begin([&] { stream_.Write(*message, &written_); });
}

void ServerCall::StartSendInitialMetadata() {
  Begin([&] { stream_.SendInitialMetadata(&metadata_sent_); });
}

template <typename Start>
void ServerCall::BeginFinish(Start&& start) {
  bool started = false;
  Begin([&] {
    started = true;
    start();
  });
  if (!started) {
    // Refused: nothing will finish, and nothing waits for it.
    base::MutexLock lock(mu_);
    finish_done_ = true;
  }
}

void ServerCall::Finish(const grpc::Status& status) {
  BeginFinish([&] { stream_.Finish(status, &finished_); });
}

void ServerCall::StartWriteAndFinish(const grpc::ByteBuffer* message, const grpc::Status& status) {
  BeginFinish([&] { stream_.WriteAndFinish(*message, grpc::WriteOptions(), status, &finished_); });
}

void ServerCall::OnEvent(Event event, bool ok) {
  switch (event) {
    case Event::kArrived:
      server_->Arrived(this, ok);
      return;
    case Event::kRead:
      if (!ok) {
        bool settling = false;
        Begin([&] {
          settling = true;
          settle_ = std::make_unique<grpc::Alarm>();
          // A deadline already past: the alarm's event is queued at once,
          // behind whatever the cancel has queued already.
          settle_->Set(server_->queues_[queue_].get(), gpr_inf_past(GPR_CLOCK_MONOTONIC),
                       &read_settled_);
        });
        if (settling) break;
      }
      reactions_->OnReadDone(ok);
      break;
    case Event::kReadSettled:
      reactions_->OnReadDone(false);
      break;
    case Event::kWritten:
      reactions_->OnWriteDone(ok);
      break;
    case Event::kMetadataSent:
      reactions_->OnSendInitialMetadataDone(ok);
      break;
    case Event::kFinished:
      break;
    case Event::kDone:
      // Comes after the arrival (gRPC asks for it as the arrival is taken
      // from the queue, and the queue has one thread). Safe to ask once the
      // done tag is delivered, which it now is.
      if (context_.IsCancelled()) reactions_->OnCancel();
      break;
  }
  if (DoneWith(event, ok)) {
    reactions_->OnDone();
    GenericCallServer* server = server_;
    delete this;
    server->Gone();
  }
}

bool ServerCall::DoneWith(Event event, bool /*ok*/) {
  base::MutexLock lock(mu_);
  switch (event) {
    case Event::kDone:
      call_done_ = true;
      break;
    case Event::kFinished:
      finish_done_ = true;
      --outstanding_;
      break;
    default:
      --outstanding_;
      break;
  }
  return call_done_ && finish_done_ && outstanding_ == 0;
}

GenericCallServer::GenericCallServer(grpc::ServerBuilder& builder, std::size_t threads,
                                     Arrival arrival)
    : arrival_(std::move(arrival)) {
  builder.RegisterAsyncGenericService(&service_);
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    queues_.push_back(builder.AddCompletionQueue());
    gates_.push_back(std::make_unique<cloud::QueueGate>());
  }
}

std::vector<cloud::IoQueue> GenericCallServer::io_queues() {
  std::vector<cloud::IoQueue> queues;
  for (std::size_t i = 0; i < queues_.size(); ++i) {
    queues.push_back({.queue = queues_[i].get(), .gate = gates_[i].get()});
  }
  return queues;
}

GenericCallServer::~GenericCallServer() { Stop(); }

bool GenericCallServer::Run() {
  for (auto& queue : queues_) {
    try {
      threads_.emplace_back([queue = queue.get()] { cloud::RunQueue(queue); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  return true;
}

void GenericCallServer::Listen() {
  for (std::size_t queue = 0; queue < queues_.size(); ++queue) {
    for (int i = 0; i < kPendingRequests; ++i) Request(queue);
  }
}

void GenericCallServer::EndCalls() {
  base::MutexLock lock(live_mu_);
  while (live_ > 0) gone_.Wait(live_mu_);
}

void GenericCallServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& gate : gates_) gate->Close();
  for (auto& queue : queues_) queue->Shutdown();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  // What a thread never took (it did not start) is drained here.
  for (auto& queue : queues_) cloud::RunQueue(queue.get());
}

void GenericCallServer::Request(std::size_t queue) {
  auto* call = new ServerCall(this, queue);
  // The done tag completes on the call's queue, like its operations.
  call->context_.AsyncNotifyWhenDone(&call->done_);
  const bool requested = gates_[queue]->Pass([&] {
    service_.RequestCall(&call->context_, &call->stream_, queues_[queue].get(),
                         queues_[queue].get(), &call->arrived_);
  });
  if (!requested) delete call;
}

void GenericCallServer::Gone() {
  base::MutexLock lock(live_mu_);
  if (--live_ == 0) gone_.NotifyAll();  // under the lock: EndCalls may let us go
}

void GenericCallServer::Arrived(ServerCall* call, bool ok) {
  if (!ok) {
    // The server is shutting down: this request ends unanswered.
    delete call;
    return;
  }
  {
    base::MutexLock lock(live_mu_);
    ++live_;
  }
  Request(call->queue_);
  call->reactions_ = arrival_(call);
  call->reactions_->OnArrived();
}

}  // namespace robotagent::robotcloud
