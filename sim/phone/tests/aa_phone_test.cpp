#include "aa_phone.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

const std::vector<uint8_t> kVersionRequest = {0x00, 0x03, 0x00, 0x08, 0x00, 0x01,
                                              0x00, 0x01, 0x00, 0x07, 0x00, 0x00};

std::vector<uint8_t> drain(sim::AaPhone& p, size_t cap = 65536) {
  std::vector<uint8_t> all;
  std::vector<uint8_t> buf(cap);
  for (;;) {
    size_t n = p.toCar(buf.data(), buf.size());
    if (n == 0) break;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<long>(n));
  }
  return all;
}

TEST(AaPhoneVersion, AnswersTheVersionRequestEvenFedByteByByte) {
  sim::AaPhoneOptions o;
  o.versionMinor = 5;
  sim::AaPhone p(o);
  int notified = 0;
  p.setOutputNotify([&] { ++notified; });
  for (size_t i = 0; i < kVersionRequest.size(); ++i) {
    EXPECT_EQ(p.pendingToCar(), 0u);
    p.fromCar(&kVersionRequest[i], 1);
  }
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(p.versionRequests(), 1u);
  EXPECT_EQ(p.carMajor(), 1);
  EXPECT_EQ(p.carMinor(), 7);
  EXPECT_EQ(p.pendingToCar(), 12u);
  std::vector<uint8_t> want = {0x00, 0x03, 0x00, 0x08, 0x00, 0x02,
                               0x00, 0x01, 0x00, 0x05, 0x00, 0x00};
  EXPECT_EQ(drain(p), want);
  EXPECT_FALSE(p.closed());
  ASSERT_EQ(p.framesSeen().size(), 1u);
  EXPECT_EQ(p.framesSeen()[0].messageId, 1);
}

TEST(AaPhoneVersion, AnswerVariants) {
  struct Case {
    const char* name;
    sim::AaPhoneOptions opt;
    std::vector<uint8_t> want;
  };
  std::vector<Case> cases;
  {
    Case c{"refusing status", {}, {0x00, 0x03, 0x00, 0x08, 0x00, 0x02, 0x00, 0x01, 0x00, 0x07, 0x00, 0x01}};
    c.opt.versionStatus = 1;
    cases.push_back(c);
  }
  {
    Case c{"major 2", {}, {0x00, 0x03, 0x00, 0x08, 0x00, 0x02, 0x00, 0x02, 0x00, 0x07, 0x00, 0x00}};
    c.opt.versionMajor = 2;
    cases.push_back(c);
  }
  {
    Case c{"raw truncated answer", {}, {0x00, 0x03, 0x00, 0x07, 0x00, 0x02, 0x00}};
    c.opt.versionAnswerRaw = c.want;
    cases.push_back(c);
  }
  {
    Case c{"silent", {}, {}};
    c.opt.versionSilent = true;
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    sim::AaPhone p(c.opt);
    p.fromCar(kVersionRequest.data(), kVersionRequest.size());
    EXPECT_EQ(drain(p), c.want) << c.name;
    EXPECT_FALSE(p.closed()) << c.name;
  }
}

TEST(AaPhoneVersion, ChunkLimitSpreadsOneFrameOverSeveralReads) {
  sim::AaPhoneOptions o;
  o.maxChunk = 5;
  sim::AaPhone p(o);
  p.fromCar(kVersionRequest.data(), kVersionRequest.size());
  uint8_t buf[64];
  EXPECT_EQ(p.toCar(buf, sizeof buf), 5u);
  EXPECT_EQ(p.toCar(buf, 3), 3u);
  EXPECT_EQ(p.toCar(buf, sizeof buf), 4u);
  EXPECT_EQ(p.toCar(buf, sizeof buf), 0u);
}

TEST(AaPhoneVersion, ProtocolFaultsFromTheCarCloseThePhone) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"channel 32", {0x20, 0x03, 0x00, 0x02, 0x00, 0x01}},
      {"empty frame", {0x00, 0x03, 0x00, 0x00}},
      {"encrypted before the link", {0x00, 0x0B, 0x00, 0x02, 0x17, 0x03}},
      {"short VersionRequest", {0x00, 0x03, 0x00, 0x04, 0x00, 0x01, 0x00, 0x01}},
      {"other message first", {0x00, 0x03, 0x00, 0x04, 0x00, 0x04, 0x08, 0x00}},
  };
  for (const Case& c : cases) {
    sim::AaPhone p({});
    p.fromCar(c.bytes.data(), c.bytes.size());
    EXPECT_TRUE(p.closed()) << c.name;
    EXPECT_FALSE(p.closeReason().empty()) << c.name;
    EXPECT_EQ(p.pendingToCar(), 0u) << c.name;
    // A closed phone takes nothing more.
    p.fromCar(kVersionRequest.data(), kVersionRequest.size());
    EXPECT_EQ(p.pendingToCar(), 0u) << c.name;
  }
}

}  // namespace
