#include "grpc-tunnel/metadata.h"

namespace robotagent::grpctunnel {

tunnelpb::Metadata toProto(const Metadata& md) {
  tunnelpb::Metadata out;
  auto& map = *out.mutable_md();
  for (const auto& [key, values] : md) {
    auto* val = map[key].mutable_val();
    val->Reserve(static_cast<int>(values.size()));
    for (const auto& v : values) val->Add(std::string(v));
  }
  return out;
}

Metadata fromProto(const tunnelpb::Metadata* md) {
  Metadata out;
  if (md == nullptr) return out;
  for (const auto& [key, values] : md->md()) {
    out[key].assign(values.val().begin(), values.val().end());
  }
  return out;
}

Metadata Join(const Metadata& a, const Metadata& b) {
  Metadata out = a;
  for (const auto& [key, values] : b) {
    auto& dst = out[key];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  return out;
}

}  // namespace robotagent::grpctunnel
