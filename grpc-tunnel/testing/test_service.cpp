/*
 * Provides a service whose handlers let a test provoke specific call outcomes. The "action"
 * metadata value selects the behaviour of the unary and bidi handlers, while the other two follow
 * their request messages. Handlers report what they saw through trailers, or through the
 * process-wide Probe when the call may already be over and trailers would not arrive. A test
 * should Reset the Probe before reusing it, since a release and the notes persist until then.
 */
#include "grpc-tunnel/testing/test_service.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include <algorithm>
#include <stdexcept>

namespace robotagent::grpctunnel::testing {
namespace {

using google::protobuf::BytesValue;

// A missing key and an empty value list both give "echo", which matches no special branch, so the
// request is returned unchanged. Only the first value counts.
std::string Action(const std::shared_ptr<Context>& ctx) {
  const auto& md = ctx->IncomingMetadata();
  auto it = md.find("action");
  return it == md.end() || it->second.empty() ? "echo" : it->second.front();
}

std::unique_ptr<BytesValue> Bytes(std::string value) {
  auto msg = std::make_unique<BytesValue>();
  msg->set_value(std::move(value));
  return msg;
}

UnaryResult Unary(ServiceImpl&, const std::shared_ptr<Context>& ctx, const DecodeFunc& decode,
                  const UnaryInterceptor*) {
  const std::string action = Action(ctx);
  auto req = std::make_unique<BytesValue>();
  if (action == "block") {
    // Waits before decoding, so the test can end the call meanwhile; the notes then show what
    // decoding and setting a trailer return afterwards.
    Probe::Get().WaitReleased();
    Error err = decode(req.get());
    Probe::Get().Record("decode: " + err.Text());
    Probe::Get().Record("trailer: " + SetTrailer(ctx, {{"late", {"x"}}}).Text());
    return {std::move(req), err};
  }
  if (Error err = decode(req.get())) return {nullptr, err};
  if (action == "status") {
    google::rpc::Status detailed;
    detailed.set_code(grpc::StatusCode::NOT_FOUND);
    detailed.set_message("no such thing");
    BytesValue detail;
    detail.set_value("detail");
    detailed.add_details()->PackFrom(detail);
    return {nullptr, Error::FromProtoStatus(detailed)};
  }
  if (action == "plain") return {nullptr, Error::Plain("boom")};
  if (action == "throw") throw std::runtime_error("handler failed");
  if (action == "headers") {
    (void)SetHeader(ctx, {{"h1", {"a"}}});
    (void)SetHeader(ctx, {{"h1", {"b"}}, {"H-Upper", {"x"}}});
    (void)SetTrailer(ctx, {{"t1", {"x"}}});
  }
  if (action == "sendheader") {
    (void)SendHeader(ctx, {{"k", {"v"}}});
    // The headers have already gone out here, so the resulting error text is carried back in a
    // trailer for the test to inspect.
    Error err = SetHeader(ctx, {{"k2", {"v"}}});
    (void)SetTrailer(ctx, {{"set-header-error", {err.Text()}}});
  }
  if (action == "metadata") {
    std::vector<std::string> keys;
    for (const auto& [k, v] : ctx->IncomingMetadata()) keys.push_back(k);
    (void)SetTrailer(ctx, {{"incoming-keys", keys}});
    auto it = ctx->TunnelMetadata().find("robotname");
    if (it != ctx->TunnelMetadata().end())
      (void)SetTrailer(ctx, {{"tunnel-robotname", it->second}});
    auto ts = ctx->TransportStream();
    (void)SetTrailer(ctx, {{"method", {ts ? ts->Method() : ""}}});
  }
  return {std::move(req), Error()};
}

Error ClientStream(ServiceImpl&, ServerStream& stream) {
  std::string all;
  int count = 0;
  for (;;) {
    BytesValue req;
    Error err = stream.RecvMsg(&req);
    if (err.IsEndOfStream()) break;
    if (err) return err;
    ++count;
    all += req.value();
  }
  // Requests "a", "b" and "c" give "3:abc"; closing without any gives "0:". The second send probes
  // a further response on a single-response method, and its outcome is reported only in the
  // trailer.
  Error first = stream.SendMsg(*Bytes(std::to_string(count) + ":" + all));
  Error second = stream.SendMsg(*Bytes("again"));
  stream.SetTrailer({{"second-send", {second.Text()}}});
  return first;
}

// A request of "3" produces r0, r1 and r2; an empty value or a number below 1 produces no messages
// and a normal end.
Error ServerStreamHandler(ServiceImpl&, ServerStream& stream) {
  BytesValue req;
  if (Error err = stream.RecvMsg(&req)) return err;
  // Bounded so arbitrary input cannot ask for an unbounded reply.
  int n = std::min(std::stoi(req.value().empty() ? "0" : req.value()), 100);
  for (int i = 0; i < n; ++i) {
    if (Error err = stream.SendMsg(*Bytes("r" + std::to_string(i)))) return err;
  }
  return Error();
}

Error Bidi(ServiceImpl&, ServerStream& stream) {
  const std::string action = Action(stream.CallContext());
  if (action == "stall") {
    Probe::Get().WaitReleased();
    return Error();
  }
  for (;;) {
    BytesValue req;
    Error err = stream.RecvMsg(&req);
    if (err.IsEndOfStream()) return Error();
    if (err) {
      // Normally the receive error ends the handler. With "after-cancel" it carries on using the
      // ended stream, recording what each operation returns.
      if (action != "after-cancel") return err;
      Probe::Get().Record("recv: " + err.Text());
      Probe::Get().Record("send: " + stream.SendMsg(*Bytes("late")).Text());
      Probe::Get().Record("trailer: " + SetTrailer(stream.CallContext(), {{"late", {"x"}}}).Text());
      return Error();
    }
    if (Error send_err = stream.SendMsg(req)) return send_err;
  }
}

}  // namespace

Probe& Probe::Get() {
  // Never destroyed, so a handler thread still running at process exit does not reach a dead
  // object.
  static Probe* probe = new Probe();
  return *probe;
}

void Probe::Reset() {
  std::lock_guard lock(mu_);
  released_ = false;
  notes_.clear();
}

void Probe::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

void Probe::WaitReleased(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The wait's result is ignored: handlers continue after the limit even if nobody released them,
  // so a forgotten Release cannot hang them forever.
  cv_.wait_for(lock, limit, [this] { return released_; });
}

void Probe::Record(std::string note) {
  std::lock_guard lock(mu_);
  notes_.push_back(std::move(note));
  cv_.notify_all();
}

std::vector<std::string> Probe::WaitNotes(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return notes_.size() >= n; });
  // Returns a copy of all notes, which may be fewer than n after a timeout or more than n, and
  // removes none.
  return notes_;
}

// The stream flags are ServerStreams, then ClientStreams. Unary leaves NeverBlocks false because
// its "block" action waits on the Probe and would stall a receive loop.
const ServiceDesc kTestServiceDesc{
    "test.TestService",
    HandlerType::Of<TestServiceServer>(),
    {{"Unary", &Unary}},
    {{"ClientStream", &ClientStream, false, true},
     {"ServerStream", &ServerStreamHandler, true, false},
     {"Bidi", &Bidi, true, true}},
    "test/test_service.proto",
};

}  // namespace robotagent::grpctunnel::testing
