// The dial of a connection cycle: waiting for the cloud connection in
// bounded steps, so that the wait shows progress and tells why it is not
// over yet.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <string>

#include "cycle_observer.h"

namespace robotagent {

// Waits on the calling thread until `channel` is ready, for as long as that
// takes (gRPC retries with its own back-off meanwhile). Waits at most a
// second at a time; after each wait tells the observer, with the latest
// connection error, with the proxy's credentials masked. Logs nothing at
// the info level or above: the reason goes to the observer (the service
// manager's status line) and, whenever its text changes, to a debug line.
void WaitUntilConnected(const std::shared_ptr<grpc::Channel>& channel, const std::string& host,
                        CycleObserver& observer);

// gRPC's text for the latest failed connection attempt of `channel`, or ""
// when the channel is not failing (or the text could not be had within
// `timeout`).
//
// gRPC's channel state has no error text. The text comes from a unary call
// ("/grpc.health.v1.Health/Check", not waiting for readiness) made only
// while the channel is in TRANSIENT_FAILURE: gRPC fails such a call at once,
// on this side, with the connection's error, and sends nothing. Should the
// channel become ready in between, the cloud gets one health check, which
// is harmless whatever it answers.
std::string LastConnectionError(const std::shared_ptr<grpc::Channel>& channel,
                                std::chrono::milliseconds timeout);

}  // namespace robotagent
