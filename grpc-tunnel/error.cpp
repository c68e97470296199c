/*
 * One error value stands for a gRPC status, plain text, end of stream or cancellation, and
 * converts to and from the gRPC and protobuf forms of a status. Both protobuf conversions go
 * through grpc::Status, so the mapping rules sit in one place. The kind survives only inside
 * Error: once converted to a status, anything but a status error is UNKNOWN with its text.
 */
#include "grpc-tunnel/error.h"

#include "grpc-tunnel/wire.h"

namespace robotagent::grpctunnel {

Error Error::Status(grpc::StatusCode code, std::string message) {
  return Error(Kind::kStatus, code, std::move(message));
}

Error Error::FromGrpcStatus(const grpc::Status& status) {
  // An OK status becomes the empty error, so success never has kind kStatus.
  if (status.ok()) return Error();
  Error e(Kind::kStatus, status.error_code(), status.error_message());
  // The constructor takes no details, so they are copied separately; ToGrpcStatus hands them back,
  // while Text() leaves them out.
  e.details_ = status.error_details();
  return e;
}

Error Error::FromProtoStatus(const google::rpc::Status& status) {
  return FromGrpcStatus(wire::StatusFromProto(status));
}

Error Error::Plain(std::string text) {
  return Error(Kind::kPlain, grpc::StatusCode::UNKNOWN, std::move(text));
}

Error Error::EndOfStream() { return Error(Kind::kEndOfStream, grpc::StatusCode::UNKNOWN, "EOF"); }

Error Error::Canceled() {
  // The code is UNKNOWN, not CANCELLED: a status with code CANCELLED has kind kStatus and is a
  // different error.
  return Error(Kind::kCanceled, grpc::StatusCode::UNKNOWN, "context canceled");
}

grpc::StatusCode Error::code() const {
  if (kind_ == Kind::kNone) return grpc::StatusCode::OK;
  return kind_ == Kind::kStatus ? code_ : grpc::StatusCode::UNKNOWN;
}

std::string Error::Text() const {
  if (kind_ == Kind::kStatus) {
    // NOT_FOUND with message "no robot" reads "rpc error: code = NotFound desc = no robot"; the
    // other kinds give their bare message, such as "EOF".
    return std::string("rpc error: code = ") + StatusCodeName(code_) + " desc = " + message_;
  }
  return message_;
}

grpc::Status Error::ToGrpcStatus() const {
  if (ok()) return grpc::Status::OK;
  return grpc::Status(code(), message_, details_);
}

google::rpc::Status Error::ToProtoStatus() const { return wire::StatusToProto(ToGrpcStatus()); }

// The names follow gRPC's Go spelling, hence "Canceled" with one l, unlike the C++ enumerator.
const char* StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    // A number outside the enum, such as 42, gets this fixed word without the number.
    default:
      return "Code";
  }
}

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.Text(); }

}  // namespace robotagent::grpctunnel
