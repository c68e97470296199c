// Error values of the tunnel. An Error is either none (success) or one of
// four kinds that callers tell apart: a gRPC status error, a plain error,
// the end-of-stream error and the cancellation error.
#pragma once

#include <grpcpp/support/status.h>

#include <memory>
#include <ostream>
#include <string>

#include "google/rpc/status.pb.h"

namespace robotagent::grpctunnel {

class Error {
 public:
  enum class Kind { kNone, kStatus, kPlain, kEndOfStream, kCanceled };

  // No error.
  Error() = default;

  static Error Status(grpc::StatusCode code, std::string message);
  // Keeps code, message and the binary details (a serialised
  // google.rpc.Status, as gRPC carries them).
  static Error FromGrpcStatus(const grpc::Status& status);
  static Error FromProtoStatus(const google::rpc::Status& status);
  static Error Plain(std::string text);
  // What a receive returns once the peer has ended its sending cleanly.
  static Error EndOfStream();
  // What a cancelled context reports; its text is "context canceled".
  static Error Canceled();

  Kind kind() const { return kind_; }
  bool ok() const { return kind_ == Kind::kNone; }
  explicit operator bool() const { return !ok(); }
  bool IsEndOfStream() const { return kind_ == Kind::kEndOfStream; }
  bool IsCanceled() const { return kind_ == Kind::kCanceled; }
  bool IsStatus() const { return kind_ == Kind::kStatus; }

  // The gRPC status code: the carried one for a status error, OK for none,
  // Unknown for every other error.
  grpc::StatusCode code() const;
  // The status message for a status error, otherwise the error's text.
  const std::string& message() const { return message_; }

  // The error's text as it is logged: "rpc error: code = <Name> desc = <msg>"
  // for status errors, "EOF" for end-of-stream, "context canceled" for
  // cancellation, the text itself for plain errors, "" for none.
  std::string Text() const;

  // The status a caller on the other end sees: code and message of a
  // status error (with its details), Unknown with the text for any other.
  grpc::Status ToGrpcStatus() const;
  google::rpc::Status ToProtoStatus() const;

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  Error(Kind kind, grpc::StatusCode code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  Kind kind_ = Kind::kNone;
  grpc::StatusCode code_ = grpc::StatusCode::OK;
  std::string message_;
  // Serialised google.rpc.Status whose details travel with a status error.
  std::string details_;
};

// The Go-style name of a status code ("Unavailable", "InvalidArgument" ...).
const char* StatusCodeName(grpc::StatusCode code);

std::ostream& operator<<(std::ostream& out, const Error& error);

}  // namespace robotagent::grpctunnel
