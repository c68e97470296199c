#include "robot-cloud/client_status.h"

#include "google/rpc/status.pb.h"

namespace robotagent::robotcloud {

bool IsGrpcCode(int code) {
  return code >= grpc::StatusCode::OK && code <= grpc::StatusCode::UNAUTHENTICATED;
}

grpc::Status ClientStatus(const grpc::Status& status) {
  if (IsGrpcCode(status.error_code())) return status;
  // The details (grpc-status-details-bin) are a google.rpc.Status whose code
  // clients compare with grpc-status: when they carry the same code, they
  // say UNKNOWN too.
  std::string details = status.error_details();
  google::rpc::Status parsed;
  if (!details.empty() && parsed.ParseFromString(details) &&
      parsed.code() == static_cast<int32_t>(status.error_code())) {
    parsed.set_code(grpc::StatusCode::UNKNOWN);
    details = parsed.SerializeAsString();
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, status.error_message(), details);
}

}  // namespace robotagent::robotcloud
