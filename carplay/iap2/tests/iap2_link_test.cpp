// The link and the control session against the in-process iPhone, on the iPhone's clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cp_iap2.h"
#include "cp_util.h"
#include "iap2_test_env.h"
#include "sandbox_runner.h"
#include "temp_dir.h"

namespace iap2test {
namespace {

// Splits captured output into lines and strips the ten-character time prefix, recognised by a dot
// at index 5 and a space at index 9. For example, "12345.678 iap2: link up" becomes "iap2: link
// up". A line without that prefix, or with nothing after it, is kept with a "!" in front, so an
// exact comparison fails on it instead of passing unnoticed. A trailing newline adds no empty
// entry.
std::vector<std::string> log_lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    std::string l = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    lines.push_back(l.size() > 10 && l[5] == '.' && l[9] == ' ' ? l.substr(10) : "!" + l);
  }
  return lines;
}

// Counts lines that contain the text anywhere, so a text that occurs twice in one line counts
// once. Pass enough of the line to tell it from others: "authentication succeeded" alone would
// also match the closing summary line.
int lines_with(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// Each test gets its own directory and its own Peer, whose clock the session reads through
// g_iap2_env. Time passes only when the session reads and finds nothing queued, so limits of a
// minute or more cost no real waiting.
class Iap2Session : public ::testing::Test {
 protected:
  // These values come back in what the session sends: the address, MAC and key in the 0x4301
  // message, and the interface number inside parameter 16 of the identification.
  void SetUp() override {
    use_test_env(dir.path(), &peer);
    info.address = "fe80::1";
    info.mac = "02:11:22:33:44:55";
    info.public_key = "ab01";
    info.ncm_interface = 3;
  }
  // The whole session; its log lines without their times.
  int run() {
    // Runs until the session itself gives up or the peer's read returns -1. In the tests here the
    // result is 0 where authentication succeeded and -1 where it did not, even when the
    // identification was accepted.
    testing::internal::CaptureStdout();
    iap2_stream s = stream_of(peer);
    int r = iap2_run(&s, &info);
    fflush(stdout);
    lines = log_lines(testing::internal::GetCapturedStdout());
    return r;
  }
  // The iPhone answers the accessory's SYN at once and asks for the identification.
  void greet(uint64_t at_ms = 0) {
    // Peer::at takes an absolute time on the peer's clock, hence the addition of peer.now. The SYN
    // has to be queued ahead of the message because the message's sequence number follows on from
    // it.
    peer.at(peer.now + at_ms, [](Peer& p) {
      p.send_syn();
      p.send_message(0x1D00, {});
    });
  }
  // Joins the lines again so that a failed expectation can print the whole session.
  std::string log() const {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
  }
  vyn::test::TempDir dir{"vyn-iap2"};
  Peer peer;
  carplay_start_info info;
  std::vector<std::string> lines;
};

TEST_F(Iap2Session, MarkerThenSynThenLinkUp) {
  greet();
  // Without an end_at the peer would keep the stream open for 200000 ms of its own time.
  peer.end_at = peer.now + 3000;
  EXPECT_EQ(run(), -1);
  EXPECT_TRUE(peer.marker_first);
  ASSERT_GE(peer.packets.size(), 2u);
  // packets holds everything the peer parsed after the marker, including SYNs and bare ACKs, so
  // the index is the order on the wire.
  const Packet& syn = peer.packets[0];
  EXPECT_EQ(syn.control, 0x80);
  EXPECT_EQ(syn.seq, 99);
  EXPECT_EQ(syn.session, 0);
  // The layout is the one Peer::send_syn uses in the other direction: the maximum packet size is
  // in bytes 2 and 3 (here 0xFFFF), and the three-byte session entries start at byte 10. The first
  // entry names session 10, the only one on which the peer accepts data.
  EXPECT_EQ(syn.payload, (Bytes{0x01, 0x04, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A,
                                0x00, 0x02, 0x0B, 0x02, 0x01, 0x0C, 0x01, 0x02}));
  // The iPhone's SYN gets a bare ACK with our current number and its own as acknowledgement.
  EXPECT_EQ(peer.packets[1].control, 0x40);
  EXPECT_TRUE(peer.packets[1].payload.empty());
  // A bare ACK does not use up a sequence number, so it repeats the SYN's 99 and the first data
  // packet is 100.
  EXPECT_EQ(peer.packets[1].seq, 99);
  EXPECT_EQ(peer.packets[1].ack, 0);
  EXPECT_EQ(lines_with(lines, "iap2: link up"), 1);
  EXPECT_EQ(lines_with(lines, "iap2: the carkit connection ended"), 1);
  // The streamed operand is evaluated only when the expectation fails, so faults[0] is not touched
  // while the list is empty.
  EXPECT_TRUE(peer.faults.empty()) << peer.faults[0];
  // The identification went out as the first data packet, sequence 100.
  ASSERT_NE(peer.first(0x1D01), nullptr);
  // The index is in range because the 0x1D01 found above must have come in a packet after the SYN
  // and the bare ACK.
  EXPECT_EQ(peer.packets[2].seq, 100);
}

// Drives link_packet and csm_send directly, without iap2_run, so the test has to do by hand what
// the start of a session does: reset the link state, write the marker and send a SYN.
TEST_F(Iap2Session, LongMessageGoesOutInConsecutivePackets) {
  iap2_stream s = stream_of(peer);
  g_iap2 = iap2_link();
  g_iap2.stream = &s;
  g_iap2.phone_max = 1000;
  // The peer reports a fault for any data packet over this size, so it has to agree with the
  // phone_max given to the link.
  peer.max_packet = 1000;
  peer.send_raw({});
  // The peer expects a marker first.
  const uint8_t marker[6] = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};
  // Peer::parse takes the first six bytes as the marker whatever they are. Without this write it
  // would swallow the beginning of the SYN.
  s.write(s.ctx, marker, 6);
  link_packet(0x80, 99, 0, nullptr, 0);  // the peer learns our first number
  // 2994 bytes of parameters and the 6-byte message header make exactly 3000.
  Bytes big(2994);
  // The pattern repeats only every 256 bytes and 990 is not a multiple of that, so pieces that
  // were swapped, lost or sent twice would change the reassembled message.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  testing::internal::CaptureStdout();
  ASSERT_EQ(csm_send(0x1234, big.data(), static_cast<unsigned>(big.size())), 0);
  EXPECT_EQ(log_lines(testing::internal::GetCapturedStdout()),
            std::vector<std::string>{"iap2: -> 1234 (3000 bytes)"});
  // Of each 1000-byte packet, 9 bytes are header and 1 is the payload checksum, which leaves 990
  // for data: 3 x 990 = 2970, and 30 remain.
  ASSERT_EQ(peer.packets.size(), 5u);  // the SYN, then 990 + 990 + 990 + 30
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(peer.packets[i].seq, 99 + i);
    EXPECT_EQ(peer.packets[i].control, 0x40);
    EXPECT_EQ(peer.packets[i].session, 10);
  }
  EXPECT_EQ(peer.packets[4].payload.size(), 30u);
  // The peer joins the four payloads back into one message, so this also shows that only the first
  // piece carries the message header.
  ASSERT_EQ(peer.messages.size(), 1u);
  EXPECT_EQ(peer.messages[0].params, big);
  EXPECT_TRUE(peer.faults.empty()) << peer.faults[0];
  // The sequence number wraps after 255.
  g_iap2.seq = 254;
  // A SYN makes the peer take over the number it carries. Without it the peer would still expect
  // 104 and report 255 as a sequence fault.
  link_packet(0x80, 254, 0, nullptr, 0);
  // Drops the SYN from the record so that index 0 is the first data packet.
  peer.packets.clear();
  ASSERT_EQ(csm_send(0x0001, nullptr, 0), 0);
  ASSERT_EQ(csm_send(0x0002, nullptr, 0), 0);
  ASSERT_EQ(peer.packets.size(), 2u);
  EXPECT_EQ(peer.packets[0].seq, 255);
  EXPECT_EQ(peer.packets[1].seq, 0);
  // Without a known maximum the pieces are 1000 bytes.
  g_iap2.phone_max = 10;
  // A 1000-byte piece makes a 1010-byte packet, which the earlier limit of 1000 would report as a
  // fault. A phone_max of 10 leaves no room for data at all, since header and checksum alone take
  // 10 bytes.
  peer.max_packet = 65535;
  peer.packets.clear();
  testing::internal::CaptureStdout();
  csm_send(0x1234, big.data(), static_cast<unsigned>(big.size()));
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(peer.packets.size(), 3u);
  EXPECT_EQ(peer.packets[0].payload.size(), 1000u);
  EXPECT_TRUE(peer.faults.empty()) << peer.faults[0];
}

// How the link copes with what the iPhone sends: each case gives the bytes after the SYN and how
// many identifications (answers to 0x1D00) and bare ACKs for data come back.
TEST_F(Iap2Session, IncomingPacketFaults) {
  // Uses a throwaway Peer as a packet builder: send_packet queues the framed 0x1D00 message and
  // read hands back its 16 bytes. The temporary also takes over g_peer and clears it when
  // destroyed, so these calls must come before the loop sets up the peer that supplies the clock.
  auto msg = [](uint8_t seq) {
    Peer p;
    p.send_packet(0x40, seq, 10, {0x40, 0x40, 0x00, 0x06, 0x1D, 0x00});
    Bytes out(64);
    int n = p.read(out.data(), 64, 0);
    out.resize(static_cast<size_t>(n));
    return out;
  };
  // The peer's SYN carries sequence number 0, so a packet numbered 1 is the next in order, a
  // second 1 is a duplicate and a 2 leaves a gap.
  struct Case {
    const char* what;
    Bytes bytes;
    // Sent to the accessory as byte 9 of the iPhone's SYN. With 0 the link is expected to send no
    // bare ACKs for data, only the one for the SYN.
    uint8_t ack_setting;
    int identifications;
    int data_acks;
    const char* line;  // a line the case must log, or ""
  };
  Bytes bad = msg(1);
  // The last byte of the packet is the payload checksum; flipping one bit leaves the header valid,
  // so the link still knows the packet's length and number.
  bad[bad.size() - 1] ^= 1;
  Bytes bad_header = msg(1);
  // Byte 8 is the header checksum. With that wrong the length cannot be relied on, and the link is
  // expected to search on for the next packet start without logging.
  bad_header[8] ^= 1;
  // Duplicates and out-of-order packets are acknowledged but not delivered: a duplicate gives two
  // ACKs and one identification, a gap gives one ACK and none. After a damaged packet 1 the good
  // packet 1 must still be accepted, which shows that the damaged one did not advance the expected
  // number.
  const std::vector<Case> cases = {
      {"one message", msg(1), 1, 1, 1, ""},
      {"duplicate", cat({msg(1), msg(1)}), 1, 1, 2, ""},
      {"duplicate, no ACKs asked", cat({msg(1), msg(1)}), 0, 1, 0, ""},
      {"out of order", msg(2), 1, 0, 1, ""},
      {"garbage first", cat({{0x00, 0xFF, 0x13, 0x5A, 0x40, 0x40}, msg(1)}), 1, 1, 1, ""},
      {"the iPhone's marker", cat({{0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10}, msg(1)}), 1, 1, 1, ""},
      {"bad payload checksum", cat({bad, msg(1)}), 1, 1, 1,
       "iap2: packet 1 with a bad payload checksum (ignored)"},  // dropped without an ACK
      {"bad header checksum", cat({bad_header, msg(1)}), 1, 1, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer p;
    // Makes this case's peer the source of the clock and points the environment at the fixture's
    // directory again.
    use_test_env(dir.path(), &p);
    p.ack_setting = c.ack_setting;
    // The bytes follow the SYN in the same queue, so the session may receive both in one read and
    // has to find the packet boundaries itself.
    p.at(p.now, [&](Peer& q) {
      q.send_syn();
      q.send_raw(c.bytes);
    });
    p.end_at = p.now + 1000;
    testing::internal::CaptureStdout();
    iap2_stream s = stream_of(p);
    EXPECT_EQ(iap2_run(&s, &info), -1);
    std::vector<std::string> got = log_lines(testing::internal::GetCapturedStdout());
    EXPECT_EQ(p.count(0x1D01), c.identifications);
    EXPECT_EQ(p.bare_acks - 1, c.data_acks);  // the first answers the SYN
    EXPECT_TRUE(p.faults.empty()) << p.faults[0];
    // Nothing but these lines: skipped bytes leave none.
    std::vector<std::string> expect = {"iap2: link up"};
    if (*c.line) expect.push_back(c.line);
    if (c.identifications) {
      expect.push_back("iap2: <- 1d00 (6 bytes)");
      expect.push_back("iap2: identification with route guidance");
      // The logged size covers the 6-byte message header, which Message::params leaves out.
      expect.push_back("iap2: -> 1d01 (" + std::to_string(p.first(0x1D01)->params.size() + 6) + " bytes)");
    }
    expect.push_back("iap2: the carkit connection ended");
    expect.push_back("iap2: over (identification not accepted, authentication not succeeded, 0 CarPlay start(s))");
    // Compares the whole log, so an extra line fails the case as much as a missing one.
    EXPECT_EQ(got, expect);
  }
}

// A caller's hooks see the iPhone's marker, its SYN and in-order data on another session (which is
// acknowledged, not delivered), and take the control messages instead of the session's handler.
std::vector<std::string> g_hooked;
TEST_F(Iap2Session, HooksSeeMarkerSynOtherSessionsAndTakeTheMessages) {
  g_hooked.clear();  // a repeated run starts with nothing seen
  // The hooks are lambdas without captures, which is why they record into a vector outside the
  // test. m[5] is the last marker byte, 0x10, hence "marker 16" below.
  g_iap2_hooks.marker = [](const uint8_t* m) { g_hooked.push_back("marker " + std::to_string(m[5])); };
  g_iap2_hooks.syn = [](const uint8_t*, unsigned n) { g_hooked.push_back("syn " + std::to_string(n)); };
  g_iap2_hooks.other_session = [](unsigned n, uint8_t session) {
    g_hooked.push_back("session " + std::to_string(session) + ": " + std::to_string(n));
  };
  // n counts only the parameters: the bare 0x1D00 (7424 in decimal) arrives with 0, although its
  // message is 6 bytes long.
  g_iap2_hooks.message = [](uint16_t id, const uint8_t*, unsigned n) {
    g_hooked.push_back("message " + std::to_string(id) + ": " + std::to_string(n));
  };
  peer.at(peer.now, [](Peer& p) {
    p.send_raw({0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10});
    p.send_syn();
    // Packets 1 and 2 are numbered in order across different sessions, because the sequence
    // belongs to the link and not to a session.
    p.send_packet(0x40, 1, 11, Bytes(20, 0x33));
    p.send_packet(0x40, 2, 10, {0x40, 0x40, 0x00, 0x06, 0x1D, 0x00});
  });
  peer.end_at = peer.now + 1000;
  run();
  // g_iap2_hooks is global. Left in place, the hooks would take the control messages of later
  // tests in this process, and their sessions would not answer.
  g_iap2_hooks = iap2_hooks();
  EXPECT_EQ(g_hooked, (std::vector<std::string>{"marker 16", "syn 13",
                                                "session 11: 20", "message 7424: 0"}))
      << log();
  EXPECT_EQ(peer.count(0x1D01), 0);  // the session's own handler never saw the 0x1D00
  EXPECT_EQ(peer.bare_acks, 3);      // the SYN, the session-11 packet and the message
}

TEST_F(Iap2Session, ResetEndsTheSession) {
  peer.at(peer.now, [](Peer& p) {
    p.send_syn();
    p.send_packet(0x10, 1, 0, {});
  });
  // No end_at is set, so finishing within a second of peer time shows that the reset ended the
  // session and not the stream.
  const uint64_t start = peer.now;
  EXPECT_EQ(run(), -1);
  EXPECT_EQ(lines_with(lines, "iap2: the iPhone reset the link"), 1);
  EXPECT_LT(peer.now - start, 1000u);
}

// The iPhone stays silent in the first half: nothing is queued, so each read only moves the clock
// on by its timeout. The 300 ms allowed above each limit is room for the session to notice the
// time at its next read.
TEST_F(Iap2Session, SynAgainAfter5sAndNoIdentificationWithin60s) {
  const uint64_t start = peer.now;
  EXPECT_EQ(run(), -1);
  // Two SYNs in the whole 60 seconds: the repeat happens once, not every 5 seconds.
  ASSERT_EQ(peer.syn_times.size(), 2u);
  EXPECT_GE(peer.syn_times[1] - peer.syn_times[0], 5000u);
  EXPECT_LT(peer.syn_times[1] - peer.syn_times[0], 5300u);
  EXPECT_EQ(peer.packets[1].seq, 99);  // the same SYN, our current number
  EXPECT_EQ(peer.packets[1].payload, peer.packets[0].payload);
  EXPECT_EQ(lines_with(lines, "iap2: SYN again"), 1);
  EXPECT_EQ(lines_with(lines, "iap2: no identification within 60 s"), 1);
  EXPECT_GE(peer.now - start, 60000u);
  EXPECT_LT(peer.now - start, 60300u);
  // An accepted identification lifts the limit: the session runs until the stream ends.
  Peer p;
  use_test_env(dir.path(), &p);
  p.at(p.now, [](Peer& q) {
    q.send_syn();
    q.send_message(0x1D02, {});
  });
  // 90 seconds lies well past the 60-second limit, so a limit still in force would end the session
  // before end_at.
  p.end_at = p.now + 90000;
  testing::internal::CaptureStdout();
  iap2_stream s = stream_of(p);
  iap2_run(&s, &info);
  std::vector<std::string> l = log_lines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(lines_with(l, "within 60 s"), 0);
  EXPECT_EQ(lines_with(l, "SYN again"), 0);
  EXPECT_GE(p.now, p.end_at);
}

// The identification as the table gives it, built here from the table.
Bytes expected_identification(bool guidance, uint8_t ncm) {
  // Packs the ids as big-endian 16-bit values into one parameter, so the order in the braces is
  // part of what is compared.
  auto list = [](uint16_t id, std::vector<uint16_t> v) {
    Bytes d;
    for (uint16_t x : v) d.insert(d.end(), {static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)});
    return P(id, d);
  };
  std::vector<uint16_t> takes = {0xEA00, 0xEA01, 0x5001, 0x5201, 0x5202, 0xAE01, 0x4158, 0x4155, 0x4300, 0x6801};
  // Route guidance changes two things only: this extra id and parameter 30 below. The other 0x52xx
  // ids stay in both lists even when it is off.
  if (guidance) takes.push_back(0x5204);
  Bytes b = cat({PS(0, "ZEM VYN"), PS(1, "VYN"), PS(2, "ZEM"), PS(3, "corvane"), PS(4, "1.0"), PS(5, "1.0"),
                 list(6, {0x5000, 0x5002, 0x5200, 0x5203, 0xAE00, 0xAE02, 0x4157, 0x4159, 0x4154, 0x4156,
                          0xAE03, 0x4301, 0x6800, 0x6802, 0x6803}),
                 list(7, takes), P8(8, 2), P16(9, 20),
                 P(10, cat({P8(0, 1), PS(1, "com.vynaa.carplay"), P8(2, 0)})), PS(12, "en"), PS(13, "en"),
                 P(16, cat({P16(0, 0), PS(1, "USBHostTransport"), P(2, {}), P8(3, ncm), P(4, {})})),
                 P(18, cat({P16(0, 0), PS(1, "Media Playback Remote"), P8(2, 1)}))});
  if (guidance)
    b = cat({b, P(30, cat({P16(0, 1), PS(1, "Cluster"), P16(2, 64), P16(3, 64), P16(4, 64), P16(5, 128),
                           P16(6, 10), P16(7, 64), P16(8, 8)}))});
  return b;
}

TEST_F(Iap2Session, IdentificationWithAndWithoutRouteGuidance) {
  // The files are created empty, so their presence alone switches route guidance off.
  struct Case {
    const char* file;  // a file that switches route guidance off, or ""
    bool guidance;
  } cases[] = {{"", true}, {"carplay.nav.off", false}, {"vyn-carplay-nav.rejected", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Peer p;
    use_test_env(dir.path(), &p);
    // The cases share the fixture's directory, so a file from the previous case would still be in
    // force in this one.
    unlink(dir.file("carplay.nav.off").c_str());
    unlink(dir.file("vyn-carplay-nav.rejected").c_str());
    if (*c.file) {
      ASSERT_TRUE(vyn::test::writeFile(dir.file(c.file), ""));
    }
    p.at(p.now, [](Peer& q) {
      q.send_syn();
      q.send_message(0x1D00, {});
    });
    p.end_at = p.now + 600;
    testing::internal::CaptureStdout();
    iap2_stream s = stream_of(p);
    iap2_run(&s, &info);
    std::vector<std::string> l = log_lines(testing::internal::GetCapturedStdout());
    // Has to be an ASSERT, since first() returns null when no identification was sent.
    ASSERT_EQ(p.count(0x1D01), 1);
    EXPECT_EQ(p.first(0x1D01)->params, expected_identification(c.guidance, 3));
    EXPECT_EQ(lines_with(l, std::string("iap2: identification ") + (c.guidance ? "with" : "without") +
                                " route guidance"), 1);
  }
}

TEST_F(Iap2Session, RejectionDropsRouteGuidanceOnceThenEnds) {
  // Every identification is rejected, the second one too. That way the test sees both the one
  // retry and the end after it, and a session that kept retrying would fail the count.
  peer.on_message = [](Peer& p, const Message& m) {
    if (m.id == 0x1D01) p.send_message(0x1D03, cat({P(30, {}), P(7, {})}));
  };
  greet();
  const uint64_t start = peer.now;
  EXPECT_EQ(run(), -1);
  ASSERT_EQ(peer.count(0x1D01), 2);
  EXPECT_EQ(peer.messages[0].params, expected_identification(true, 3));
  EXPECT_EQ(peer.messages[1].params, expected_identification(false, 3));
  // The file outlives the session. It is the same one that the test above uses to have the
  // identification sent without route guidance from the start.
  EXPECT_TRUE(exists(dir.file("vyn-carplay-nav.rejected")));
  EXPECT_EQ(lines_with(lines, "iap2: identification REJECTED"), 2);
  EXPECT_EQ(lines_with(lines, "iap2:   parameter 30"), 2);
  EXPECT_EQ(lines_with(lines, "iap2:   parameter 7"), 2);
  EXPECT_EQ(lines_with(lines, "iap2: route guidance switched off, identification again without it"), 1);
  EXPECT_LT(peer.now - start, 1000u);  // the second rejection ended it
}

// The iPhone's side of authentication and CarPlay start, in either order of identification and
// authentication.
void authenticating_phone(Peer& p, const Message& m, bool auth_first, std::vector<Bytes>* sigs) {
  const Bytes challenge = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  switch (m.id) {
    case 0x1D01:
      if (auth_first)
        p.send_message(0xAA00, {});
      else
        p.send_message(0x1D02, {});
      if (!auth_first) p.send_message(0xAA00, {});
      break;
    case 0xAA01:
      p.send_message(0xAA02, P(0, challenge));
      break;
    case 0xAA03:
      sigs->push_back(params(m.params).at(0).second);
      // Sent twice on purpose: both are logged, but the subscriptions must go out only once.
      p.send_message(0xAA05, {});
      p.send_message(0xAA05, {});
      if (auth_first) p.send_message(0x1D02, {});
      // The first 0x4300 says that CarPlay is available, the second carries no parameters. Each is
      // expected to bring a 0x4301, which makes the two starts.
      p.send_message(0x4300, P(0, P8(0, 1)));
      p.send_message(0x4300, {});
      break;
    default:
      break;
  }
}

TEST_F(Iap2Session, AuthenticationSubscriptionsAndTwoStarts) {
  for (bool auth_first : {true, false}) {
    SCOPED_TRACE(auth_first ? "authentication first" : "identification first");
    Peer p;
    use_test_env(dir.path(), &p);
    std::vector<Bytes> sigs;
    p.on_message = [&](Peer& q, const Message& m) { authenticating_phone(q, m, auth_first, &sigs); };
    p.at(p.now, [](Peer& q) {
      q.send_syn();
      q.send_message(0x1D00, {});
    });
    // Ends before the 3000 ms after which 0x5200 would be repeated, so the id appears once in the
    // order checked below.
    p.end_at = p.now + 2000;
    testing::internal::CaptureStdout();
    iap2_stream s = stream_of(p);
    EXPECT_EQ(iap2_run(&s, &info), 0);
    std::vector<std::string> l = log_lines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(sigs.size(), 1u);
    // fake_sign returns the challenge reversed, so this shows that the challenge reached the chip
    // whole and that its answer was sent on unchanged.
    EXPECT_EQ(sigs[0], (Bytes{20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(params(p.first(0xAA01)->params).at(0).second, (Bytes{0x30, 0x82, 0x01, 0x02, 0xAA, 0xBB}));
    // The subscriptions once, in their order, StartRouteGuidanceUpdates where it comes.
    std::vector<uint16_t> after;
    bool seen = false;
    // Collects what follows the signature. The 0x4301 answers are left out because they are
    // counted separately below.
    for (const Message& m : p.messages) {
      if (m.id == 0xAA03) seen = true;
      else if (seen && m.id != 0x4301) after.push_back(m.id);
    }
    // 0x5200 needs both authentication and an accepted identification. With authentication first
    // the acceptance arrives last, so 0x5200 comes after all the others; otherwise it takes its
    // place behind 0x5000.
    const std::vector<uint16_t> order = auth_first
        ? std::vector<uint16_t>{0xAE03, 0x5000, 0xAE00, 0x4157, 0x4154, 0x6800, 0x5200}
        : std::vector<uint16_t>{0xAE03, 0x5000, 0x5200, 0xAE00, 0x4157, 0x4154, 0x6800};
    EXPECT_EQ(after, order);
    EXPECT_EQ(p.first(0xAE03)->params, cat({P16(0, 1000), P8(1, 1)}));
    EXPECT_EQ(p.first(0x5000)->params,
              cat({P(0, cat({P(1, {}), P(4, {}), P(6, {}), P(12, {}), P(26, {})})),
                   P(1, cat({P(0, {}), P(1, {}), P(2, {}), P(3, {}), P(7, {})}))}));
    EXPECT_EQ(p.first(0x5200)->params, cat({P16(0, 1), P(1, {}), P(2, {}), P(3, {})}));
    EXPECT_EQ(p.first(0xAE00)->params, cat({P(4, {}), P(5, {}), P(6, {})}));
    EXPECT_EQ(p.first(0x4157)->params, cat({P(0, {}), P(4, {}), P(5, {})}));
    EXPECT_EQ(p.first(0x4154)->params, cat({P(0, {}), P(1, {}), P(2, {}), P(3, {}), P(4, {}), P(11, {})}));
    EXPECT_EQ(p.first(0x6800)->params,
              cat({P16(0, 0), P16(1, 2), P16(2, 1),
                   P(4, {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x04,
                         0x09, 0xB0, 0x09, 0xB1, 0x09, 0xB5, 0x09, 0xB6, 0x81, 0x02, 0x75, 0x04, 0x95, 0x01,
                         0x81, 0x03, 0xC0})}));
    ASSERT_EQ(p.count(0x4301), 2);
    // The address is nested one level deeper than the other values, and the port is a 32-bit
    // parameter.
    EXPECT_EQ(p.first(0x4301)->params,
              cat({P(0, PS(0, "fe80::1")), P32(2, 7000), PS(3, "02:11:22:33:44:55"), PS(4, "ab01"),
                   PS(5, "950.7.1")}));
    EXPECT_EQ(lines_with(l, "iap2: CarPlay available over USB: yes"), 1);
    EXPECT_EQ(lines_with(l, "iap2: CarPlayStartSession: [fe80::1]:7000, 02:11:22:33:44:55"), 2);
    // The "iap2: " in front keeps the summary line, which also contains "authentication
    // succeeded", out of the count.
    EXPECT_EQ(lines_with(l, "iap2: authentication succeeded"), 2);
    EXPECT_EQ(lines_with(l, "iap2: over (identification accepted, authentication succeeded, 2 CarPlay start(s))"), 1);
    EXPECT_TRUE(p.faults.empty()) << p.faults[0];
  }
}

// StartRouteGuidanceUpdates goes out again 3000 ms apart while no guidance comes, three in all,
// in either order of identification and authentication.
TEST_F(Iap2Session, RouteGuidanceStartIsRepeatedThreeTimes) {
  for (bool auth_first : {true, false}) {
    SCOPED_TRACE(auth_first ? "authentication first" : "identification first");
    Peer p;
    use_test_env(dir.path(), &p);
    std::vector<Bytes> sigs;
    p.on_message = [&](Peer& q, const Message& m) { authenticating_phone(q, m, auth_first, &sigs); };
    p.at(p.now, [](Peer& q) {
      q.send_syn();
      q.send_message(0x1D00, {});
    });
    // Leaves time for several more repeats after the third, so a session that did not stop at
    // three would fail the count.
    p.end_at = p.now + 20000;
    testing::internal::CaptureStdout();
    iap2_stream s = stream_of(p);
    EXPECT_EQ(iap2_run(&s, &info), 0);
    testing::internal::GetCapturedStdout();
    // message_times runs parallel to messages, so the same index gives the time at which a message
    // was received.
    std::vector<uint64_t> at;
    for (size_t i = 0; i < p.messages.size(); ++i)
      if (p.messages[i].id == 0x5200) at.push_back(p.message_times[i]);
    ASSERT_EQ(at.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
      EXPECT_GE(at[i] - at[i - 1], 3000u);
      EXPECT_LT(at[i] - at[i - 1], 3300u);
    }
  }
}

// As iPhones do it: the certificate first, the identification asked for only after
// AuthenticationSucceeded. Route guidance is not stopped on the way; it starts from the acceptance.
TEST_F(Iap2Session, AuthenticationBeforeTheIdentificationIsAsked) {
  // No 0x5201 or 0x5202 is ever sent here, so the session goes through all its repeats of 0x5200.
  peer.on_message = [](Peer& p, const Message& m) {
    if (m.id == 0xAA01) p.send_message(0xAA02, P(0, Bytes(20, 7)));
    if (m.id == 0xAA03) {
      p.send_message(0xAA05, {});
      p.send_message(0x1D00, {});
    }
    if (m.id == 0x1D01) p.send_message(0x1D02, {});
  };
  peer.at(peer.now, [](Peer& p) {
    p.send_syn();
    p.send_message(0xAA00, {});
  });
  peer.end_at = peer.now + 20000;
  // Returns 0 although no CarPlay start was asked for.
  EXPECT_EQ(run(), 0);
  std::vector<uint16_t> ids;
  std::vector<uint64_t> starts;
  for (size_t i = 0; i < peer.messages.size(); ++i) {
    ids.push_back(peer.messages[i].id);
    if (peer.messages[i].id == 0x5200) {
      starts.push_back(peer.message_times[i]);
      EXPECT_EQ(peer.messages[i].params, cat({P16(0, 1), P(1, {}), P(2, {}), P(3, {})}));
    }
  }
  // The full list in order: the six other subscriptions wait for authentication alone and go out
  // before the identification is even asked for, while 0x5200 waits for the acceptance.
  EXPECT_EQ(ids, (std::vector<uint16_t>{0xAA01, 0xAA03, 0xAE03, 0x5000, 0xAE00, 0x4157, 0x4154, 0x6800,
                                        0x1D01, 0x5200, 0x5200, 0x5200}));
  ASSERT_EQ(starts.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], 3000u);
    EXPECT_LT(starts[i] - starts[i - 1], 3300u);
  }
  EXPECT_EQ(peer.first(0x1D01)->params, expected_identification(true, 3));
}

// The session's files: what an earlier session left goes at the start, the iPhone's guidance and
// titles are there while it runs, and everything goes at the end.
TEST_F(Iap2Session, FilesLiveWithTheSession) {
  const std::string nav = dir.file("nav.state"), np = dir.file("vyn-aa-nowplaying"),
                    media = dir.file("vyn-aa-media");
  // Leftovers with recognisable contents: a session that carried on from the old file would not
  // arrive at seq=2 below.
  ASSERT_TRUE(vyn::test::writeFile(nav, "seq=9\nstatus=1\n"));
  ASSERT_TRUE(vyn::test::writeFile(np, "Old\nSong\n"));
  std::string nav_at_start = "?", np_at_start = "?", nav_running, np_running, media_running;
  const uint64_t t0 = peer.now;
  // Runs at the session's first read, so the leftovers must have been removed before the session
  // starts reading.
  peer.at(t0, [&](Peer& p) {
    nav_at_start = std::to_string(access(nav.c_str(), F_OK));
    np_at_start = std::to_string(access(np.c_str(), F_OK));
    p.send_syn();
    p.send_message(0x1D02, {});
    p.send_message(0x5202, cat({P16(1, 0), P8(3, 2), PS(4, "A 66 Frankfurt")}));
    p.send_message(0x5201, cat({P8(1, 1), P32(10, 800), PS(11, "800 m"), P(13, {0, 0})}));
    p.send_message(0x5001, cat({P(0, cat({PS(1, "Title\nTwo"), PS(12, "Artist")})), P(1, P8(0, 1))}));
  });
  // A second later the queued messages have been handled and the session is still running, so the
  // files can be read before the end removes them.
  peer.at(t0 + 1000, [&](Peer&) {
    nav_running = vyn::test::readFile(nav);
    np_running = vyn::test::readFile(np);
    media_running = vyn::test::readFile(media);
  });
  peer.end_at = t0 + 2000;
  EXPECT_EQ(run(), -1);
  EXPECT_EQ(nav_at_start, "-1");
  EXPECT_EQ(np_at_start, "-1");
  // seq is 2 after the two guidance messages, and the one file combines them: the road comes from
  // 0x5202, the distance from 0x5201.
  EXPECT_EQ(nav_running,
            "seq=2\nstatus=1\ntype=8\nangle=0\nhas_angle=0\ndist_m=800\ndist_text=800\nunit=1\n"
            "road=A 66 Frankfurt\ntype2=-1\nroad2=\nlanes=\nturn_deg=90\nsrc=carplay\n");
  // The line break inside the title is dropped, because the file holds the title and the artist on
  // a line each.
  EXPECT_EQ(np_running, "TitleTwo\nArtist\n");
  EXPECT_EQ(media_running, "2\n");
  EXPECT_FALSE(exists(nav));
  EXPECT_FALSE(exists(np));
  EXPECT_FALSE(exists(media));
  EXPECT_EQ(lines_with(lines, "iap2: <- 5202 (") , 1);  // only as the first guidance message
  EXPECT_EQ(lines_with(lines, "first route guidance message"), 1);
}

// The failure arrives without any certificate exchange before it. No end_at is set, so it is the
// session itself that has to stop.
TEST_F(Iap2Session, FailedAuthenticationEndsWithMinusOne) {
  peer.on_message = [](Peer& p, const Message& m) {
    if (m.id == 0x1D01) p.send_message(0xAA04, {});
  };
  greet();
  EXPECT_EQ(run(), -1);
  EXPECT_EQ(lines_with(lines, "iap2: authentication FAILED"), 1);
  EXPECT_EQ(lines_with(lines, "authentication not succeeded, 0 CarPlay start(s)"), 1);
}

}  // namespace
}  // namespace iap2test
