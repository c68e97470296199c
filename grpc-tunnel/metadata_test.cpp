// The metadata rules both ends and the cloud's forwarders share: what gRPC
// hands over, what it accepts, and what belongs to one hop only.
#include "grpc-tunnel/metadata.h"

#include <gtest/gtest.h>

namespace robotagent::grpctunnel {
namespace {

using namespace std::string_literals;

grpc::string_ref Ref(const std::string& text) { return grpc::string_ref(text.data(), text.size()); }

// A binary value holds any byte, NUL included: a conversion through C
// strings would cut it short. Repeated keys keep gRPC's order.
TEST(MetadataTest, FromGrpcKeepsEveryEntryByteForByte) {
  const std::string blob = "\x00\xff\x00z"s;
  const std::string key = "trace-bin", first = "one", second = "two", plain = "action";
  const std::multimap<grpc::string_ref, grpc::string_ref> entries = {
      {Ref(plain), Ref(first)}, {Ref(key), Ref(blob)}, {Ref(plain), Ref(second)}};
  EXPECT_EQ(FromGrpc(entries), (Metadata{{"action", {"one", "two"}}, {"trace-bin", {blob}}}));
}

TEST(MetadataTest, WhatGrpcAcceptsAsKeysAndValues) {
  struct Case {
    std::string key;
    std::string value;
    bool key_ok;
    bool value_ok;
  };
  const Case cases[] = {
      {"robot-cloud_hop.1", "printable ~ text", true, true},
      {"Upper", "x", false, true},
      {"", "x", false, true},
      {"sp ace", "x", false, true},
      {"plain", "line\nbreak", true, false},
      {"plain", "\x7f", true, false},
      {"plain", "caf\xc3\xa9", true, false},
      {"blob-bin", "\x00\n\xff"s, true, true},
      {"bin", "\n", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidMetadataKey(c.key), c.key_ok) << c.key;
    EXPECT_EQ(IsValidMetadataValue(c.key, c.value), c.value_ok) << c.key << " " << c.value;
  }
}

// The keys a forwarder names stay out on both paths, also when a peer sends
// them in another case on the way back.
TEST(MetadataTest, AForwardersOwnKeysStayOutBothWays) {
  const Metadata received = {
      {"robot", {"#1"}},          {"hop", {"n1"}},        {"Hop", {"n0"}},
      {"grpc-timeout", {"1S"}},   {"action", {"b", "a"}}, {"te", {"trailers"}},
      {"Zeta", {"last", "first"}}};
  EXPECT_EQ(ForwardedMetadata(received, {"robot", "hop"}),
            (Metadata{{"Hop", {"n0"}}, {"Zeta", {"last", "first"}}, {"action", {"b", "a"}}}));
  EXPECT_EQ(
      SendableEntries(received, {"robot", "hop"}),
      (MetadataEntries{{"action", "b"}, {"action", "a"}, {"zeta", "last"}, {"zeta", "first"}}));
}

}  // namespace
}  // namespace robotagent::grpctunnel
