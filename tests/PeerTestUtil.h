// Tests that compare with an outside peer (openssl, gnutls, tshark, FreeTDS tsql, the npm peers,
// python3 with cryptography, the files under ../shared) skip when it is missing. CI installs
// every peer and sets KVOR_REQUIRE_PEERS=1 (tools/test.sh): there a missing peer fails the test.
//   if (!sectest::HaveTool("openssl")) KVOR_PEER_MISSING() << "openssl missing";
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace peertest {

inline bool PeersRequired() {
  const char* v = std::getenv("KVOR_REQUIRE_PEERS");
  return v && *v && std::string_view(v) != "0";
}

inline ::testing::TestPartResult::Type MissingPeerResult() {
  return PeersRequired() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

}  // namespace peertest

// Returns from the test as GTEST_SKIP() does, or as GTEST_FAIL() under KVOR_REQUIRE_PEERS;
// takes a message with <<.
#define KVOR_PEER_MISSING()                                                                        \
  return ::testing::internal::AssertHelper(peertest::MissingPeerResult(), __FILE__, __LINE__,     \
                                           peertest::PeersRequired() ? "missing peer (KVOR_REQUIRE_PEERS is set)" : "") = \
             ::testing::Message()
