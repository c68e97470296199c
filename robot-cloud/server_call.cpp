#include "robot-cloud/server_call.h"

#include <algorithm>
#include <utility>

#include <grpc/byte_buffer.h>
#include <grpc/byte_buffer_reader.h>
#include <grpc/grpc_security.h>
#include <grpc/slice.h>
#include <grpc/support/alloc.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/time.h>

namespace robotagent::robotcloud {

namespace {

// gRPC's C++ server sends a status's details as this trailer; so does this
// one, so clients read them the same way.
constexpr char kStatusDetailsKey[] = "grpc-status-details-bin";

grpc_slice SliceOf(const std::string& text) {
  return grpc_slice_from_static_buffer(text.data(), text.size());
}

std::string StringOf(const grpc_slice& slice) {
  return std::string(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(slice)),
                     GRPC_SLICE_LENGTH(slice));
}

// The core's view of `metadata`, which must stay as it is while the view is
// in use.
std::vector<grpc_metadata> ViewOf(
    const std::vector<std::pair<std::string, std::string>>& metadata) {
  std::vector<grpc_metadata> view(metadata.size());
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    view[i].key = SliceOf(metadata[i].first);
    view[i].value = SliceOf(metadata[i].second);
  }
  return view;
}

// A message gRPC delivered, as a C++ buffer sharing its slices (no copy).
grpc::ByteBuffer TakeMessage(grpc_byte_buffer* message) {
  std::vector<grpc::Slice> slices;
  grpc_byte_buffer_reader reader;
  if (grpc_byte_buffer_reader_init(&reader, message) != 0) {
    grpc_slice slice;
    while (grpc_byte_buffer_reader_next(&reader, &slice) != 0) {
      slices.emplace_back(slice, grpc::Slice::STEAL_REF);
    }
    grpc_byte_buffer_reader_destroy(&reader);
  }
  grpc_byte_buffer_destroy(message);
  return grpc::ByteBuffer(slices.data(), slices.size());
}

// A C++ buffer as the core sends it, sharing its slices (no copy).
grpc_byte_buffer* CoreMessage(const grpc::ByteBuffer& message) {
  std::vector<grpc::Slice> slices;
  (void)message.Dump(&slices);  // an empty buffer dumps nothing
  // c_slice() hands out a reference of its own, and the buffer takes
  // another: each is given back once the buffer has its.
  std::vector<grpc_slice> core(slices.size());
  for (std::size_t i = 0; i < slices.size(); ++i) core[i] = slices[i].c_slice();
  grpc_byte_buffer* buffer = grpc_raw_byte_buffer_create(core.data(), core.size());
  for (grpc_slice& slice : core) grpc_slice_unref(slice);
  return buffer;
}

grpc_arg IntegerArg(const char* name, int value) {
  grpc_arg arg{};
  arg.type = GRPC_ARG_INTEGER;
  arg.key = const_cast<char*>(name);
  arg.value.integer = value;
  return arg;
}

grpc_op Op(grpc_op_type type) {
  grpc_op op{};
  op.op = type;
  return op;
}

// The tag of the shutdown's notice, on a queue of its own.
class ShutdownTag final : public grpc::internal::CompletionQueueTag {
 public:
  bool FinalizeResult(void** /*tag*/, bool* /*status*/) override { return true; }
};

}  // namespace

ServerCall::ServerCall(GenericCallServer* server, cloud::IoQueue io) : server_(server), io_(io) {
  grpc_call_details_init(&details_);
  grpc_metadata_array_init(&request_metadata_);
}

ServerCall::~ServerCall() {
  if (received_ != nullptr) grpc_byte_buffer_destroy(received_);
  if (sending_ != nullptr) grpc_byte_buffer_destroy(sending_);
  if (finishing_ != nullptr) grpc_byte_buffer_destroy(finishing_);
  grpc_slice_unref(status_details_);
  grpc_metadata_array_destroy(&request_metadata_);
  grpc_call_details_destroy(&details_);
  if (call_ != nullptr) grpc_call_unref(call_);
}

std::string ServerCall::peer() const {
  char* peer = grpc_call_get_peer(call_);
  std::string text = peer != nullptr ? peer : "";
  gpr_free(peer);
  return text;
}

std::string ServerCall::AuthProperty(const char* name) const {
  grpc_auth_context* context = grpc_call_auth_context(call_);
  if (context == nullptr) return "";
  grpc_auth_property_iterator it = grpc_auth_context_find_properties_by_name(context, name);
  const grpc_auth_property* property = grpc_auth_property_iterator_next(&it);
  std::string value =
      property != nullptr ? std::string(property->value, property->value_length) : "";
  grpc_auth_context_release(context);
  return value;
}

bool ServerCall::cancelled() const {
  base::MutexLock lock(mu_);
  return cancelled_;
}

void ServerCall::AddInitialMetadata(std::string key, std::string value) {
  base::MutexLock lock(mu_);
  initial_metadata_.emplace_back(std::move(key), std::move(value));
}

void ServerCall::AddTrailingMetadata(std::string key, std::string value) {
  base::MutexLock lock(mu_);
  trailing_metadata_.emplace_back(std::move(key), std::move(value));
}

bool ServerCall::Begin(grpc_op* ops, std::size_t count, CoreTag* tag) {
  // The count goes up first: a batch may complete on the queue's thread
  // before Pass returns.
  {
    base::MutexLock lock(mu_);
    ++outstanding_;
  }
  grpc_call_error error = GRPC_CALL_OK;
  if (io_.gate->Pass(
          [&] { error = grpc_call_start_batch(call_, ops, count, tag->core(), nullptr); }) &&
      error == GRPC_CALL_OK) {
    return true;
  }
  base::MutexLock lock(mu_);
  --outstanding_;
  return false;
}

void ServerCall::AddInitialMetadataOp(std::vector<grpc_op>* ops) {
  if (initial_metadata_sent_) return;
  initial_metadata_sent_ = true;
  initial_view_ = ViewOf(initial_metadata_);
  grpc_op op = Op(GRPC_OP_SEND_INITIAL_METADATA);
  op.data.send_initial_metadata.count = initial_view_.size();
  op.data.send_initial_metadata.metadata = initial_view_.data();
  ops->push_back(op);
}

void ServerCall::StartRead(grpc::ByteBuffer* message) {
  read_target_ = message;
  grpc_op op = Op(GRPC_OP_RECV_MESSAGE);
  op.data.recv_message.recv_message = &received_;
  Begin(&op, 1, &read_);
}

void ServerCall::StartWrite(const grpc::ByteBuffer* message) {
  std::vector<grpc_op> ops;
  {
    base::MutexLock lock(mu_);
    AddInitialMetadataOp(&ops);
  }
  sending_ = CoreMessage(*message);
  grpc_op op = Op(GRPC_OP_SEND_MESSAGE);
  op.data.send_message.send_message = sending_;
  ops.push_back(op);
  if (!Begin(ops.data(), ops.size(), &written_)) {
    grpc_byte_buffer_destroy(sending_);
    sending_ = nullptr;
  }
}

void ServerCall::StartSendInitialMetadata() {
  std::vector<grpc_op> ops;
  {
    base::MutexLock lock(mu_);
    AddInitialMetadataOp(&ops);
  }
  if (ops.empty()) return;  // sent already: nothing to wait for
  Begin(ops.data(), ops.size(), &metadata_sent_);
}

void ServerCall::Finish(const grpc::Status& status) { FinishWith(nullptr, status); }

void ServerCall::StartWriteAndFinish(const grpc::ByteBuffer* message, const grpc::Status& status) {
  FinishWith(message, status);
}

void ServerCall::FinishWith(const grpc::ByteBuffer* message, const grpc::Status& status) {
  std::vector<grpc_op> ops;
  {
    base::MutexLock lock(mu_);
    AddInitialMetadataOp(&ops);
    if (!status.error_details().empty()) {
      trailing_metadata_.emplace_back(kStatusDetailsKey, status.error_details());
    }
    trailing_view_ = ViewOf(trailing_metadata_);
  }
  if (message != nullptr) {
    finishing_ = CoreMessage(*message);
    grpc_op op = Op(GRPC_OP_SEND_MESSAGE);
    op.data.send_message.send_message = finishing_;
    ops.push_back(op);
  }
  grpc_slice_unref(status_details_);
  status_details_ =
      grpc_slice_from_copied_buffer(status.error_message().data(), status.error_message().size());
  grpc_op op = Op(GRPC_OP_SEND_STATUS_FROM_SERVER);
  op.data.send_status_from_server.status = static_cast<grpc_status_code>(status.error_code());
  op.data.send_status_from_server.status_details = &status_details_;
  {
    base::MutexLock lock(mu_);
    op.data.send_status_from_server.trailing_metadata_count = trailing_view_.size();
    op.data.send_status_from_server.trailing_metadata = trailing_view_.data();
  }
  ops.push_back(op);
  if (!Begin(ops.data(), ops.size(), &finished_)) {
    // Refused: nothing will finish, and nothing waits for it.
    base::MutexLock lock(mu_);
    finish_done_ = true;
  }
}

void ServerCall::Arrive() {
  method_ = StringOf(details_.method);
  deadline_ = grpc::Timespec2Timepoint(details_.deadline);
  for (std::size_t i = 0; i < request_metadata_.count; ++i) {
    const grpc_metadata& entry = request_metadata_.metadata[i];
    client_metadata_.emplace(
        grpc::string_ref(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(entry.key)),
                         GRPC_SLICE_LENGTH(entry.key)),
        grpc::string_ref(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(entry.value)),
                         GRPC_SLICE_LENGTH(entry.value)));
  }
  // The event that ends the call, on its queue like its operations; it says
  // whether the call was cancelled.
  grpc_op op = Op(GRPC_OP_RECV_CLOSE_ON_SERVER);
  op.data.recv_close_on_server.cancelled = &cancelled_flag_;
  if (!Begin(&op, 1, &done_)) {
    // The queue is closing: no event will end the call, so nothing waits.
    base::MutexLock lock(mu_);
    call_done_ = true;
    cancelled_ = true;
  }
}

void ServerCall::OnEvent(Event event, bool ok) {
  switch (event) {
    case Event::kArrived:
      server_->Arrived(this, ok);
      return;
    case Event::kRead: {
      // Without a message: the client half-closed, or the call failed.
      const bool got = ok && received_ != nullptr;
      if (got) {
        *read_target_ = TakeMessage(received_);
      } else if (received_ != nullptr) {
        grpc_byte_buffer_destroy(received_);
      }
      received_ = nullptr;
      if (!got) {
        bool settling = false;
        {
          base::MutexLock lock(mu_);
          ++outstanding_;
        }
        io_.gate->Pass([&] {
          settling = true;
          settle_ = std::make_unique<grpc::Alarm>();
          // A deadline already past: the alarm's event is queued at once,
          // behind whatever the cancel has queued already.
          settle_->Set(io_.queue, gpr_inf_past(GPR_CLOCK_MONOTONIC),
                       static_cast<cloud::CompletionTag*>(&read_settled_));
        });
        if (settling) break;
        base::MutexLock lock(mu_);
        --outstanding_;
      }
      reactions_->OnReadDone(got);
      break;
    }
    case Event::kReadSettled:
      reactions_->OnReadDone(false);
      break;
    case Event::kWritten:
      grpc_byte_buffer_destroy(sending_);
      sending_ = nullptr;
      reactions_->OnWriteDone(ok);
      break;
    case Event::kMetadataSent:
      reactions_->OnSendInitialMetadataDone(ok);
      break;
    case Event::kFinished:
      break;
    case Event::kDone: {
      bool cancelled = false;
      {
        base::MutexLock lock(mu_);
        cancelled_ = cancelled = !ok || cancelled_flag_ != 0;
      }
      if (cancelled) reactions_->OnCancel();
      break;
    }
  }
  if (DoneWith(event)) {
    reactions_->OnDone();
    GenericCallServer* server = server_;
    delete this;
    server->Gone(true);
  }
}

bool ServerCall::DoneWith(Event event) {
  base::MutexLock lock(mu_);
  switch (event) {
    case Event::kDone:
      call_done_ = true;
      --outstanding_;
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

std::unique_ptr<GenericCallServer> GenericCallServer::Start(const CallServerOptions& options,
                                                            Arrival arrival, std::string* error) {
  if (options.queues.empty()) {
    *error = "no queue to run the calls on";
    return nullptr;
  }
  std::unique_ptr<GenericCallServer> server(new GenericCallServer(std::move(arrival)));
  grpc_server_credentials* credentials = nullptr;
  if (!options.cert_pem.empty() || !options.key_pem.empty()) {
    grpc_ssl_pem_key_cert_pair pair{.private_key = options.key_pem.c_str(),
                                    .cert_chain = options.cert_pem.c_str()};
    credentials = grpc_ssl_server_credentials_create_ex(
        options.client_roots.empty() ? nullptr : options.client_roots.c_str(), &pair, 1,
        options.client_roots.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                     : GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY,
        nullptr);
  } else {
    credentials = grpc_insecure_server_credentials_create();
  }
  // As gRPC's C++ server builder sets them: messages up to the limit in,
  // any size out.
  std::vector<grpc_arg> args = {
      IntegerArg(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, options.max_receive_message_bytes),
      IntegerArg(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, -1),
      IntegerArg(GRPC_ARG_MAX_CONNECTION_IDLE_MS, static_cast<int>(options.max_idle.count())),
      IntegerArg(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                 static_cast<int>(options.handshake_timeout.count())),
  };
  const grpc_channel_args channel_args{.num_args = args.size(), .args = args.data()};
  server->server_ = grpc_server_create(&channel_args, nullptr);
  for (const cloud::IoQueue& io : options.queues) {
    grpc_server_register_completion_queue(server->server_, io.queue->cq(), nullptr);
  }
  server->port_ =
      grpc_server_add_http2_port(server->server_, options.listen_address.c_str(), credentials);
  grpc_server_credentials_release(credentials);
  if (server->port_ == 0) {
    *error = "cannot serve on " + options.listen_address;
    return nullptr;  // the destructor destroys the server, which never started
  }
  grpc_server_start(server->server_);
  server->started_ = true;
  for (const cloud::IoQueue& io : options.queues) {
    for (int i = 0; i < kPendingRequests; ++i) server->Request(io);
  }
  return server;
}

GenericCallServer::~GenericCallServer() {
  if (server_ == nullptr) return;
  // A server that never started has no listener and no call: it goes as it is.
  if (started_) Shutdown();
  grpc_server_destroy(server_);
}

void GenericCallServer::Shutdown(std::chrono::milliseconds grace) {
  base::MutexLock shutdown_lock(shutdown_mu_);
  if (shut_down_ || !started_) return;
  shut_down_ = true;
  // Asks for the notice on a queue of this thread's own (as gRPC's C++
  // server does), which only this thread polls.
  grpc::CompletionQueue notice;
  ShutdownTag tag;
  grpc_server_shutdown_and_notify(server_, notice.cq(), &tag);
  notice.Shutdown();
  void* got = nullptr;
  bool ok = false;
  if (notice.AsyncNext(&got, &ok, std::chrono::system_clock::now() + grace) ==
      grpc::CompletionQueue::NextStatus::TIMEOUT) {
    grpc_server_cancel_all_calls(server_);
    while (notice.Next(&got, &ok)) {
    }
  }
  // Every call is cancelled by now and every request failed; their last
  // events run on the queues' threads.
  base::MutexLock lock(live_mu_);
  while (live_ > 0 || requested_ > 0) gone_.Wait(live_mu_);
}

void GenericCallServer::Request(cloud::IoQueue io) {
  auto* call = new ServerCall(this, io);
  {
    base::MutexLock lock(live_mu_);
    ++requested_;
  }
  grpc_call_error error = GRPC_CALL_OK;
  const bool passed = io.gate->Pass([&] {
    error =
        grpc_server_request_call(server_, &call->call_, &call->details_, &call->request_metadata_,
                                 io.queue->cq(), io.queue->cq(), call->arrived_.core());
  });
  if (passed && error == GRPC_CALL_OK) return;
  delete call;
  Gone(false);
}

void GenericCallServer::Gone(bool arrived) {
  base::MutexLock lock(live_mu_);
  --(arrived ? live_ : requested_);
  // Under the lock: Shutdown may let us go.
  if (live_ == 0 && requested_ == 0) gone_.NotifyAll();
}

void GenericCallServer::Arrived(ServerCall* call, bool ok) {
  if (!ok) {
    // The server is shutting down: this request ends unanswered.
    delete call;
    Gone(false);
    return;
  }
  {
    base::MutexLock lock(live_mu_);
    --requested_;
    ++live_;
  }
  Request(call->io_);
  call->Arrive();
  call->reactions_ = arrival_(call);
  call->reactions_->OnArrived();
}

}  // namespace robotagent::robotcloud
