// Authentication with the chip's stand-in: the chip module signs the iPhone's challenge inside a
// sandbox run; the signature is checked against the chip's certificate with python3.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "acp_chip_fixture.h"
#include "sandbox_runner.h"

namespace vyn::test {
namespace {

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

TEST(Iap2Chip, SignatureVerifiesAndSessionCounts) {
  VYN_REQUIRE_ACP_CHIP();
  for (const char* size : {"20", "32"}) {
    SCOPED_TRACE(size);
    AcpChip chip;
    ASSERT_EQ(chip.error(), "");
    Sandbox box;
    auto r = chip.run(box, {buildDir() + "/tests/cp_iap2_chip_driver", "/fs/ram3/iap2", size, "accept"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("run -> 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("subscriptions: 1, starts: 2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("iap2: over (identification accepted, authentication succeeded, 2 CarPlay start(s))"),
              std::string::npos);
    EXPECT_EQ(readFile(box.host("/fs/ram3/iap2/cert.der")), chip.cert());
    std::istringstream in(readFile(box.host("/fs/ram3/iap2/pairs")));
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string c, s;
    while (in >> c >> s) pairs.emplace_back(unhex(c), unhex(s));
    // An assertion, as pairs[0] is read next; one session must give one challenge and one
    // signature.
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first.size(), static_cast<size_t>(std::stoi(size)));
    EXPECT_EQ(chip.verify(pairs), "");
  }
}

TEST(Iap2Chip, RefusedAuthenticationReturnsMinusOne) {
  VYN_REQUIRE_ACP_CHIP();
  AcpChip chip;
  ASSERT_EQ(chip.error(), "");
  Sandbox box;
  auto r = chip.run(box, {buildDir() + "/tests/cp_iap2_chip_driver", "/fs/ram3/iap2", "20", "refuse"});
  // Status 0 says that the driver did its work. The session's own result is in the line "run ->
  // R", so a refused session ends with status 0 too.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("iap2: authentication FAILED"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("run -> -1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("subscriptions: 0, starts: 0\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vyn::test
