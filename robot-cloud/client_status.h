// A status a robot or another node sent, as it may go on to a gRPC client.
//
// The tunnel carries a robot's status as a google.rpc.Status, whose code is
// any 32-bit number, and another node's gateway is a peer too. gRPC's codes
// are 0 to 16; gRPC would write another number into grpc-status as it is
// (a robot's -1 reached a client as 4294967295), which clients cannot map.
// Such a code becomes UNKNOWN; the message and the details are kept (the
// details' own code, when it is the same number, becomes UNKNOWN too).
#pragma once

#include <grpcpp/support/status.h>

namespace robotagent::robotcloud {

// Whether `code` is one of gRPC's codes (0 to 16).
bool IsGrpcCode(int code);

// `status` with a code outside 0..16 replaced by UNKNOWN.
grpc::Status ClientStatus(const grpc::Status& status);

}  // namespace robotagent::robotcloud
