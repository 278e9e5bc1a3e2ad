// Message bodies of the service channels and host events, read back by protoc as an independent
// decoder, and the queues of the host events on a session that is not running.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aa_channels.h"
#include "protoc_decode.h"

namespace {

using Bytes = std::vector<uint8_t>;

// protoc's view of a message body (the id is checked separately).
std::string body(const Bytes& m, uint16_t id) {
  EXPECT_GE(m.size(), 2u);
  EXPECT_EQ((m[0] << 8) | m[1], id);
  // The two id bytes are not protobuf, so they come off before protoc parses the rest.
  return vyn::test::protocDecodeRaw(Bytes(m.begin() + 2, m.end()));
}

// Each row pins a whole message, id included. In the first driving status row 0x80 0x03 is the id,
// 0x6A is field 13 with wire type 2 (13 * 8 + 2 = 106), 0x02 is the length of what follows, and
// 0x08 0x00 is field 1 with value 0.
TEST(ServiceMessages, RepliesAreTheFixedBytes) {
  struct Case {
    Bytes got;
    Bytes want;
  } cases[] = {
      {vyn::buildSensorStartResponse(true), {0x80, 0x02, 0x08, 0x00}},
      {vyn::buildSensorStartResponse(false), {0x80, 0x02, 0x08, 0x01}},
      {vyn::buildNightModeEvent(true), {0x80, 0x03, 0x52, 0x02, 0x08, 0x01}},
      {vyn::buildNightModeEvent(false), {0x80, 0x03, 0x52, 0x02, 0x08, 0x00}},
      {vyn::buildDrivingStatusEvent(0), {0x80, 0x03, 0x6A, 0x02, 0x08, 0x00}},
      {vyn::buildDrivingStatusEvent(127), {0x80, 0x03, 0x6A, 0x02, 0x08, 0x7F}},
      {vyn::buildChannelOpenResponse(), {0x00, 0x08, 0x08, 0x00}},
      {vyn::buildAvSetupResponse(10), {0x80, 0x03, 0x08, 0x02, 0x10, 0x0A, 0x18, 0x00}},
      {vyn::buildAvSetupResponse(4), {0x80, 0x03, 0x08, 0x02, 0x10, 0x04, 0x18, 0x00}},
      {vyn::buildVideoFocusIndication(true, false), {0x80, 0x08, 0x08, 0x01, 0x10, 0x00}},
      {vyn::buildVideoFocusIndication(false, true), {0x80, 0x08, 0x08, 0x02, 0x10, 0x01}},
      {vyn::buildBindingResponse(), {0x80, 0x03, 0x08, 0x00}},
      {vyn::buildMicOpenResponse(), {0x80, 0x06, 0x08, 0x00, 0x10, 0x00}},
      {vyn::buildByeByeRequest(), {0x00, 0x0F, 0x08, 0x01}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// 127 is the largest value that fits one varint byte. 200 becomes 0xC8 0x01, so the enclosing
// field 13 must state length 3 instead of 2 for the nested field to decode.
TEST(ServiceMessages, DrivingStatusIsAlwaysAValidVarint) {
  struct Case {
    const char* env;
    const char* decoded;
  } cases[] = {
      {nullptr, "13 {\n  1: 0\n}\n"},
      {"3", "13 {\n  1: 3\n}\n"},
      {"200", "13 {\n  1: 200\n}\n"},  // two-byte varint, lengths follow
      {"-1", "13 {\n  1: 255\n}\n"},   // the low 8 bits
      {"256", "13 {\n  1: 0\n}\n"},
      {"abc", "13 {\n  1: 0\n}\n"},
  };
  for (const Case& c : cases) {
    Bytes m = vyn::buildDrivingStatusEvent(vyn::drivingStatusFromText(c.env));
    EXPECT_EQ(body(m, 0x8003), c.decoded) << (c.env ? c.env : "unset");
  }
}

TEST(HostMessages, KeyAndRotaryReports) {
  // relative and delta keep their defaults here, so this also pins that a plain KeyOut is reported
  // in field 4 and not in field 6.
  vyn::AASession::KeyOut key;
  key.code = 23;
  key.down = 1;
  EXPECT_EQ(body(vyn::buildKeyReport(key, 1234567), 0x8001),
            "1: 1234567\n4 {\n  1 {\n    1: 23\n    2: 1\n    3: 0\n    4: 0\n  }\n}\n");
  key.code = 65536;
  key.down = 0;
  key.relative = true;
  key.delta = -1;
  Bytes m = vyn::buildKeyReport(key, 5);
  EXPECT_EQ(body(m, 0x8001), "1: 5\n6 {\n  1 {\n    1: 65536\n    2: 18446744073709551615\n  }\n}\n");
  // The delta of -1 is the ten-byte varint of 2^64 - 1 at the very end.
  Bytes tail(m.end() - 10, m.end());
  // Nine bytes carry 9 * 7 = 63 one bits with the continuation bit set; the tenth carries the last
  // bit, hence 0x01.
  EXPECT_EQ(tail, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  key.delta = 3;
  EXPECT_EQ(body(vyn::buildKeyReport(key, 0), 0x8001),
            "1: 0\n6 {\n  1 {\n    1: 65536\n    2: 3\n  }\n}\n");
}

TEST(HostMessages, TouchReportAndMicFrame) {
  vyn::TouchEventOut t;
  t.pointerCount = 2;
  t.pointers[0] = {7, 100, 200};
  t.pointers[1] = {8, -1, 5};
  t.action = 2;
  t.actionIndex = 1;
  // The coordinate -1 comes back as 4294967295, so it is encoded as 32 bits, unlike the 64-bit
  // delta of a rotary report.
  EXPECT_EQ(body(vyn::buildTouchReport(t, 99), 0x8001),
            "1: 99\n3 {\n  1 {\n    1: 100\n    2: 200\n    3: 7\n  }\n  1 {\n    1: 4294967295\n"
            "    2: 5\n    3: 8\n  }\n  2: 1\n  3: 2\n}\n");
  // The array still holds both entries from above: the count alone decides how many are sent, and
  // the action fields are written even without a pointer.
  t.pointerCount = 0;
  EXPECT_EQ(body(vyn::buildTouchReport(t, 1), 0x8001), "1: 1\n3 {\n  2: 1\n  3: 2\n}\n");

  const uint8_t pcm[3] = {0xAA, 0xBB, 0xCC};
  // This frame has no protobuf body: id 0, the timestamp as eight bytes with the highest first,
  // then the samples unchanged.
  EXPECT_EQ(vyn::buildMicFrame(pcm, 3, 0x0102030405060708ull),
            Bytes({0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0xAA, 0xBB, 0xCC}));
}

// Both parsers get the same text. The rows place the accepted window at 1 to 10 and the accepted
// time at 1 to 59999; otherwise, or with trailing characters, the defaults 4 and 1000 apply. "11"
// shows the split: window 4, time 11.
TEST(HostSettings, VideoWindowAndForceTime) {
  struct Case {
    const char* text;
    uint32_t window;
    uint32_t forceMs;
  } cases[] = {
      {nullptr, 4, 1000}, {"", 4, 1000},     {"10", 10, 10},   {"0", 4, 1000},
      {"11", 4, 11},      {"1", 1, 1},       {"59999", 4, 59999}, {"60000", 4, 1000},
      {"5x", 4, 1000},    {"-3", 4, 1000},   {" 5", 5, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vyn::videoWindowFromText(c.text), c.window) << (c.text ? c.text : "unset");
    EXPECT_EQ(vyn::videoForceMsFromText(c.text), c.forceMs) << (c.text ? c.text : "unset");
  }
}

}  // namespace
