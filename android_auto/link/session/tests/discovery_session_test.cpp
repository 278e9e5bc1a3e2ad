// The service-discovery response as the phone receives it in a real session (TLS, the sender's
// composition, the message framing), checked against the golden decoding: a patcher missing from
// the sender, or run out of order, changes what protoc prints.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "aa_session_harness.h"
#include "protoc_decode.h"
#include "sdp_golden.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vyn::test::Edit;
using vyn::test::operator+;

struct Case {
  const char* name;
  std::vector<std::string> env;
  std::vector<Edit> edits;
  std::string appended;
};

TEST(DiscoverySession, ThePhoneReceivesTheGoldenResponse) {
  // This process's car is the default one: 1280x480, no brand (no car files on the host).
  const Case cases[] = {
      {"bluetooth audio (default)", {},
       vyn::test::kVideoDefault + vyn::test::kDrop9 + vyn::test::kRetype8, ""},
      {"browser audio", {"VYN_AUDIO_MODE=browser"},
       vyn::test::kVideoDefault + vyn::test::kGuidance48k, vyn::test::kChannel16},
      {"a2i audio", {"VYN_AUDIO_MODE=a2i"}, vyn::test::kVideoDefault, ""},
  };
  const std::string reference = vyn::test::goldenReference();
  ASSERT_EQ(reference.compare(0, 3, "1 {"), 0) << reference;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vyn::test::clearVynEnv();
    vyn::test::setEnv(c.env);
    setenv("VYN_RX_TIMEOUT_S", "0", 1);
    aatest::SessionHarness h;
    ASSERT_TRUE(h.ok()) << h.error();
    ASSERT_TRUE(h.start(h.phoneOptions()));
    ASSERT_TRUE(h.waitFor([&] { return !h.phone().discoveryResponse().empty(); }));
    Bytes response = h.phone().discoveryResponse();
    h.stop();
    ASSERT_GT(response.size(), 2u);
    EXPECT_EQ(response[0], 0x00);
    EXPECT_EQ(response[1], 0x06);
    Bytes body(response.begin() + 2, response.end());
    EXPECT_EQ(vyn::test::protocDecodeRaw(body),
              vyn::test::applyEdits(reference, c.edits, c.appended));
  }
  vyn::test::clearVynEnv();
}

}  // namespace
