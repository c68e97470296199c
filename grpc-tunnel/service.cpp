/*
 * Gives types readable names, and lets code that holds only a call's context set headers and
 * trailers by forwarding to the transport stream the context carries.
 */
#include "grpc-tunnel/service.h"

#include <cxxabi.h>

#include <cstdlib>

namespace robotagent::grpctunnel {

std::string HandlerType::TypeName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates the result with malloc, so it is copied into name before being freed;
  // on failure the pointer is null, the mangled name is used and free does nothing.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : type.name();
  std::free(demangled);
  return name;
}

namespace {
Error NoCall() { return Error::Plain("failed to fetch the stream from the context"); }
}  // namespace

Error SetHeader(const std::shared_ptr<Context>& ctx, const Metadata& md) {
  auto ts = ctx->TransportStream();
  return ts ? ts->SetHeader(md) : NoCall();
}

Error SendHeader(const std::shared_ptr<Context>& ctx, const Metadata& md) {
  auto ts = ctx->TransportStream();
  return ts ? ts->SendHeader(md) : NoCall();
}

Error SetTrailer(const std::shared_ptr<Context>& ctx, const Metadata& md) {
  auto ts = ctx->TransportStream();
  return ts ? ts->SetTrailer(md) : NoCall();
}

}  // namespace robotagent::grpctunnel
