/*
 * Converts metadata between the tunnel's map, its protobuf form and gRPC's multimap, and filters
 * what may travel on to another hop. The two filters share the transport-key and dropped-key tests
 * but differ in strictness: ForwardedMetadata compares keys as they stand and keeps their case,
 * while SendableEntries lower-cases first and also removes what fails the validity checks. The
 * functions share no state and return new values.
 */
#include "grpc-tunnel/metadata.h"

#include <algorithm>
#include <cctype>

namespace robotagent::grpctunnel {

namespace {

bool IsOneOf(std::string_view key, std::initializer_list<std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string Lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

tunnelpb::Metadata toProto(const Metadata& md) {
  tunnelpb::Metadata out;
  auto& map = *out.mutable_md();
  for (const auto& [key, values] : md) {
    // Indexing creates the entry even when values is empty, so a key without values is still
    // present after fromProto.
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

Metadata FromGrpc(const std::multimap<grpc::string_ref, grpc::string_ref>& entries) {
  Metadata metadata;
  for (const auto& [key, value] : entries) {
    // Built from pointer and length, since a string_ref may hold NUL bytes and need not end in
    // one.
    metadata[std::string(key.data(), key.size())].emplace_back(value.data(), value.size());
  }
  return metadata;
}

bool IsValidMetadataKey(const std::string& key) {
  if (key.empty()) return false;
  for (unsigned char c : key) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool IsValidMetadataValue(const std::string& key, const std::string& value) {
  // The suffix includes the dash: "blob-bin" may carry any bytes, while the key "bin" is held to
  // printable ASCII.
  if (key.size() >= 4 && key.compare(key.size() - 4, 4, "-bin") == 0) return true;
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool IsTransportKey(std::string_view key) {
  if (key.empty() || key.front() == ':' || key.starts_with("grpc-")) return true;
  return IsOneOf(key,
                 {"te", "content-type", "user-agent", "host", "accept-encoding", "connection"});
}

Metadata ForwardedMetadata(const Metadata& metadata,
                           std::initializer_list<std::string_view> dropped) {
  Metadata forwarded;
  for (const auto& [key, values] : metadata) {
    if (!IsTransportKey(key) && !IsOneOf(key, dropped)) forwarded.emplace(key, values);
  }
  return forwarded;
}

MetadataEntries SendableEntries(const Metadata& metadata,
                                std::initializer_list<std::string_view> dropped) {
  MetadataEntries entries;
  for (const auto& [original, values] : metadata) {
    // Lower-casing comes before the tests, so "Hop" is caught by a dropped "hop", and "Zeta" goes
    // out as "zeta" instead of failing the key check.
    const std::string key = Lower(original);
    if (IsTransportKey(key) || IsOneOf(key, dropped) || !IsValidMetadataKey(key)) continue;
    for (const auto& value : values) {
      // An invalid value is left out alone; the key's other values still go out.
      if (IsValidMetadataValue(key, value)) entries.emplace_back(key, value);
    }
  }
  // Lower-casing may have moved a key out of the map's order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

}  // namespace robotagent::grpctunnel
