// usbmux frames, the tunnelled TCP and the plain stream against the test phone.
#include <gtest/gtest.h>

#include <string>

#include "cp_lockdown.h"
#include "cp_util.h"
#include "test_phone.h"

namespace {

using vyn::test::Bytes;
using vyn::test::muxFrame;
using vyn::test::tcpSegment;
using vyn::test::TestPhone;

// The mux functions take no handle for the link, so SetUp must point them at this test's own phone
// with mux_reset before any other call. Stdout is captured from the start because the tests check
// the lines the mux code prints.
class Mux : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStdout();
    mux_reset(phone.link());
  }
  // Ends the capture as it returns the text, so a test calls it once and keeps the string when it
  // checks several lines. Tests with nothing to look up still call it last: gtest allows one
  // stdout capture at a time, and the next SetUp starts another.
  std::string log() { return testing::internal::GetCapturedStdout(); }
  // Version exchange and one open connection to lockdown's port.
  mux_tcp* connect() {
    if (mux_version_exchange() != 0) return nullptr;
    mux_stream s;
    if (lockdown_connect(&s) != 0) return nullptr;
    // Only the connection pointer outlives the local stream; tests that read or write wrap it in a
    // mux_stream of their own.
    return s.conn;
  }
  TestPhone phone;
};

TEST_F(Mux, VersionExchangeThenTheSetupFrame) {
  phone.version = 2;
  ASSERT_EQ(mux_version_exchange(), 0);
  ASSERT_EQ(phone.out.size(), 2u);
  // The version frame carries no magic or sequence number: protocol 0, length 20, version 2 and
  // two zero words. The setup frame has the full 16-byte header, so its length 17 is that header
  // plus the single payload byte 7.
  EXPECT_EQ(phone.out[0], (Bytes{0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(phone.out[1], (Bytes{0, 0, 0, 2, 0, 0, 0, 17, 0xFE, 0xED, 0xFA, 0xCE, 0, 0, 0, 0, 7}));
  EXPECT_NE(log().find("mux: version 2\n"), std::string::npos);
}

TEST_F(Mux, NoVersionAnswerEndsWithItsLine) {
  phone.answer_version = false;
  EXPECT_EQ(mux_version_exchange(), -1);
  EXPECT_NE(log().find("mux: no version answer"), std::string::npos);
}

TEST_F(Mux, FramesSplitOrJoinedComeOutWhole) {
  // Frame a is 16 + 100 = 116 bytes, b is 16 + 30 = 46. Cutting a after 10 bytes leaves even its
  // header incomplete, so the first read alone can't yield a frame.
  Bytes a = muxFrame(6, Bytes(100, 0xAA), 7), b = muxFrame(6, Bytes(30, 0xBB), 8);
  uint8_t frame[MUX_RX_BUFFER];
  uint32_t len = 0;
  // Split over two transfers: one frame, after the second read.
  phone.queue(Bytes(a.begin(), a.begin() + 10));
  phone.queue(Bytes(a.begin() + 10, a.end()));
  ASSERT_EQ(mux_frame(frame, &len, 1000), 1);
  EXPECT_EQ(Bytes(frame, frame + len), a);
  EXPECT_EQ(phone.in_reads, 2);
  // Two in one transfer: the second without another read.
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  phone.queue(both);
  ASSERT_EQ(mux_frame(frame, &len, 1000), 1);
  EXPECT_EQ(Bytes(frame, frame + len), a);
  const int reads = phone.in_reads;
  // With a time-out of 0 and the read count unchanged, b can only come from the bytes kept after a
  // was taken out.
  ASSERT_EQ(mux_frame(frame, &len, 0), 1);
  EXPECT_EQ(Bytes(frame, frame + len), b);
  EXPECT_EQ(phone.in_reads, reads);
  log();
}

TEST_F(Mux, ABadFrameLengthIsAnError) {
  for (uint32_t bad : {4u, 70001u}) {
    mux_reset(phone.link());
    Bytes f = muxFrame(6, Bytes(20, 0));
    // Only the length field is spoilt; the transfer still holds a whole 36-byte frame. 4 is less
    // than the header itself, 70001 more than mux_frame accepts.
    put32(f.data() + 4, bad);
    phone.queue(f);
    uint8_t frame[MUX_RX_BUFFER];
    uint32_t len = 0;
    EXPECT_EQ(mux_frame(frame, &len, 1000), -1) << bad;
  }
  std::string text = log();
  EXPECT_NE(text.find("mux: bad frame length 4\n"), std::string::npos);
  EXPECT_NE(text.find("mux: bad frame length 70001\n"), std::string::npos);
}

TEST_F(Mux, APortThePhoneRefusesOrNeverAnswers) {
  ASSERT_EQ(mux_version_exchange(), 0);
  EXPECT_EQ(tcp_open(MUX_SLOT_SERVICE, 4321), nullptr);
  // The caller gets no pointer from a failed open, so the reason is read from the slot. The second
  // open then reuses that failed slot.
  EXPECT_EQ(mux_slot(MUX_SLOT_SERVICE)->closed, TCP_FAILED);
  phone.silent.insert(4322);
  EXPECT_EQ(tcp_open(MUX_SLOT_SERVICE, 4322), nullptr);
  std::string text = log();
  EXPECT_NE(text.find("tcp: port 4321 refused\n"), std::string::npos);
  EXPECT_NE(text.find("tcp: port 4322 did not answer\n"), std::string::npos);
}

TEST_F(Mux, PlainWritesGoOutInSegmentsOf16000) {
  mux_tcp* c = connect();
  ASSERT_NE(c, nullptr);
  Bytes data(40000);
  // The pattern repeats every 256 bytes, which does not divide 16000: the second segment starts
  // with 16000 * 7 mod 256 = 128, not 0, so sending the first segment twice would show in the
  // comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  mux_stream s;
  s.conn = c;
  ASSERT_EQ(stream_write(&s, data.data(), 40000), 0);
  EXPECT_EQ(phone.data_segments, (std::vector<uint32_t>{16000, 16000, 8000}));
  EXPECT_EQ(phone.conn(LOCKDOWN_PORT)->got, data);
  // The SYN used up sequence number 0, so data starts at 1.
  EXPECT_EQ(c->seq, 1u + 40000u);
  log();
}

TEST_F(Mux, DataWithFinStaysReadableAfterIt) {
  mux_tcp* c = connect();
  ASSERT_NE(c, nullptr);
  TestPhone::Conn& pc = *phone.conn(LOCKDOWN_PORT);
  const uint32_t phone_seq = pc.seq;
  phone.send(pc, Bytes{'h', 'e', 'l', 'l', 'o'}, true);
  mux_stream s;
  s.conn = c;
  char buf[16];
  EXPECT_EQ(stream_read_some(&s, buf, sizeof buf, 1000), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // An orderly end, unlike TCP_FAILED after a reset: the five bytes were still delivered, and only
  // the next read, with nothing left, returns -1.
  EXPECT_EQ(c->closed, TCP_CLOSED);
  EXPECT_EQ(stream_read_some(&s, buf, sizeof buf, 0), -1);
  // Data, then FIN, acknowledged: the last bare ACK carries both.
  const Bytes& last = phone.out.back();
  EXPECT_EQ(last[16 + 13], TCP_ACK);
  // Offset 16 skips the mux header; 13 and 8 are the flags and the acknowledgement number in the
  // TCP header. The FIN takes one sequence number of its own, hence 5 + 1.
  EXPECT_EQ(get32(last.data() + 16 + 8), phone_seq + 5 + 1);
  log();
}

// One error completion on the IN pipe (a stall, a completion during an abort) is read past and
// the stream goes on; only errors in a row end it.
TEST_F(Mux, ErrorCompletionsAreReadPastUntilTooManyInARow) {
  mux_tcp* c = connect();
  ASSERT_NE(c, nullptr);
  TestPhone::Conn& pc = *phone.conn(LOCKDOWN_PORT);
  mux_stream s;
  s.conn = c;
  char buf[16];
  phone.in_errors = 1;
  phone.send(pc, Bytes{'o', 'n', 'e'}, false);
  EXPECT_EQ(stream_read_some(&s, buf, sizeof buf, 2000), 3);
  EXPECT_EQ(std::string(buf, 3), "one");
  // Five in a row are still read past. Together with the earlier one they make six, so this passes
  // only if a good transfer sets the count back to zero.
  phone.in_errors = 5;
  phone.send(pc, Bytes{'t', 'w', 'o'}, false);
  EXPECT_EQ(stream_read_some(&s, buf, sizeof buf, 2000), 3);
  EXPECT_EQ(std::string(buf, 3), "two");
  // The sixth in a row ends the stream although a good segment is queued behind it. In the log
  // lines below, 5 is the error code EIO, not a count.
  phone.in_errors = 6;
  phone.send(pc, Bytes{'x'}, false);
  EXPECT_EQ(stream_read_some(&s, buf, sizeof buf, 2000), -1);
  std::string out = log();
  EXPECT_NE(out.find("mux: read failed (5): trying again\n"), std::string::npos) << out;
  EXPECT_NE(out.find("mux: read failed (5), 6 times in a row\n"), std::string::npos) << out;
}

TEST_F(Mux, StraySegmentsChangeNothing) {
  mux_tcp* c = connect();
  ASSERT_NE(c, nullptr);
  TestPhone::Conn& pc = *phone.conn(LOCKDOWN_PORT);
  const uint32_t seq = c->seq, ack = c->ack;
  const size_t sent = phone.out.size();
  // The data cases carry the connection's current sequence numbers, so only the wrong port can be
  // the reason to drop them.
  struct Case {
    const char* what;
    Bytes segment;
  } cases[] = {
      {"for a port of no slot", tcpSegment(LOCKDOWN_PORT, 999, pc.seq, pc.ack, TCP_ACK, {1, 2, 3})},
      {"from another remote port", tcpSegment(1234, c->local_port, pc.seq, pc.ack, TCP_ACK, {1, 2, 3})},
      {"a SYN+ACK of an open connection", tcpSegment(LOCKDOWN_PORT, c->local_port, 77, 0, TCP_SYN | TCP_ACK)},
      {"a reset from another remote port", tcpSegment(1234, c->local_port, 0, 0, TCP_RST)},
  };
  for (const Case& k : cases) {
    phone.queue(muxFrame(6, k.segment));
    // 1 says a frame was read, even though it was then dropped.
    EXPECT_EQ(tcp_poll(1000), 1) << k.what;
    EXPECT_EQ(c->seq, seq) << k.what;
    EXPECT_EQ(c->ack, ack) << k.what;
    EXPECT_EQ(c->rx_n, 0u) << k.what;
    EXPECT_EQ(c->closed, TCP_OPEN_OR_CONNECTING) << k.what;
    // Nothing may go back to the phone either, neither an ACK nor a reset.
    EXPECT_EQ(phone.out.size(), sent) << k.what << ": answered";
  }
  log();
}

TEST_F(Mux, AResetMidStreamEndsTheStream) {
  mux_tcp* c = connect();
  ASSERT_NE(c, nullptr);
  phone.reset(*phone.conn(LOCKDOWN_PORT));
  mux_stream s;
  s.conn = c;
  char buf[8];
  EXPECT_EQ(stream_read_some(&s, buf, sizeof buf, 1000), -1);
  EXPECT_EQ(c->closed, TCP_FAILED);
  EXPECT_NE(log().find("tcp 62078: reset by the iPhone\n"), std::string::npos);
}

TEST_F(Mux, MoreThan128KUnreadClosesTheConnection) {
  mux_tcp* c = connect();
  ASSERT_NE(c, nullptr);
  // One byte more than the buffer holds, and nothing in this test reads, so the last segment can't
  // fit.
  phone.send(*phone.conn(LOCKDOWN_PORT), Bytes(TCP_RX_BUFFER + 1, 0x5A));
  // Each poll must find a frame until the connection closes; the bound of 20 ends the loop if it
  // never does.
  for (int i = 0; i < 20 && c->closed == TCP_OPEN_OR_CONNECTING; ++i) ASSERT_EQ(tcp_poll(1000), 1);
  EXPECT_EQ(c->closed, TCP_FAILED);
  EXPECT_NE(log().find("tcp 62078: receive buffer full\n"), std::string::npos);
}

TEST_F(Mux, TakeWaitsForExactlyTheBytesAsked) {
  mux_tcp* c = connect();
  ASSERT_NE(c, nullptr);
  TestPhone::Conn& pc = *phone.conn(LOCKDOWN_PORT);
  phone.send(pc, Bytes{1, 2, 3});
  phone.send(pc, Bytes{4, 5, 6, 7});
  uint8_t out[5];
  // The first segment has only three of the five bytes, so the call must go on to the second. Of
  // the 3 + 4 = 7 bytes, two stay unread for the next call.
  ASSERT_EQ(tcp_take(c, 5, out, 2000), 0);
  EXPECT_EQ(Bytes(out, out + 5), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(c->rx_n, 2u);
  EXPECT_EQ(tcp_take(c, 5, out, 300), -1);  // only two more come
  log();
}

}  // namespace
