// NTB-16 blocks both ways: link_output's transfers through a recording send function, and
// ncm_input's frames through a recording input function; the capture file.
#include "cp_ncm.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "cp_net_lwip.h"
#include "cp_util.h"
#include "iphone_ncm.h"
#include "lwip/pbuf.h"
#include "sandbox_runner.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every transfer out, in sequence order: the stack's own (neighbour discovery, multicast
// reports) and the tests'. The stack's thread sends too, hence the lock.
std::mutex g_sent_lock;
// Unfiltered on purpose: the sequence numbers are shared by all senders, so only this full list
// shows them without gaps.
std::vector<Bytes> g_all_sent;
// What record_send returns. It stores the bytes first, so a send that is made to fail still shows
// up in g_all_sent.
std::atomic<int> g_send_result{0};
// Filled by record_input without a lock: the tests read it as soon as ncm_input returns, so they
// count on delivery happening inside that call.
std::vector<Bytes> g_frames;

// A locally administered unicast address. test_sent tells the tests' frames from the stack's own
// by these six bytes alone.
const uint8_t kTestDest[6] = {0x02, 0, 0, 0, 0, 1};

int record_send(void*, const uint8_t* bytes, unsigned n) {
  std::lock_guard<std::mutex> hold(g_sent_lock);
  // Copies the bytes, so the record does not depend on how long the caller keeps its buffer.
  g_all_sent.emplace_back(bytes, bytes + n);
  return g_send_result.load();
}

// The transfers of the test's own frames (sent to kTestDest).
std::vector<Bytes> test_sent() {
  std::lock_guard<std::mutex> hold(g_sent_lock);
  std::vector<Bytes> out;
  for (const Bytes& t : g_all_sent) {
    // The frame starts at 28, behind the 12-byte block header and a 16-byte NDP, and opens with
    // its destination. A transfer below 28 + 6 = 34 bytes is passed over so that the compare stays
    // inside it.
    if (t.size() >= 34 && memcmp(&t[28], kTestDest, 6) == 0) out.push_back(t);
  }
  return out;
}

void clear_sent() {
  std::lock_guard<std::mutex> hold(g_sent_lock);
  g_all_sent.clear();
}

// Stands in for the stack's input function and so owns the pbuf: having returned ERR_OK it must
// free it, or each frame received would leak one.
int8_t record_input(struct pbuf* p, struct netif*) {
  Bytes frame(p->tot_len);
  // Gathers the whole chain, so the copy is right even if the frame is spread over several pbufs.
  pbuf_copy_partial(p, frame.data(), p->tot_len, 0);
  g_frames.push_back(frame);
  pbuf_free(p);
  return ERR_OK;
}

// An Ethernet frame of n bytes whose bytes after the header all equal `tag`.
Bytes frame(unsigned n, uint8_t tag) {
  Bytes f(n, tag);
  uint8_t head[14] = {0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 2, 0x86, 0xdd};
  memcpy(head, kTestDest, 6);
  // Below 14 bytes the header itself is cut, which lets the 13-byte entries of the tests be built
  // without writing past the end.
  memcpy(f.data(), head, n < 14 ? n : 14);
  return f;
}

// One datagram of a test block; `len` is the whole Ethernet frame, its 14-byte header included.
struct Entry {
  unsigned len;
  uint8_t tag;
};

// A received block: the datagrams of every NDP one after another behind the 12-byte header,
// then the NDPs (each terminated by a zero entry) chained in order. `sig` per NDP.
Bytes block(const std::vector<std::vector<Entry>>& ndps, const char* sig = "NCM0") {
  // The header is left zero here and filled in last, because the block length and the first NDP's
  // offset are known only once everything is appended.
  Bytes b(12, 0);
  // Offset and length of each datagram, grouped by the NDP that will list it.
  std::vector<std::vector<std::pair<unsigned, unsigned>>> where;
  for (const auto& ndp : ndps) {
    where.emplace_back();
    for (const Entry& e : ndp) {
      where.back().push_back({static_cast<unsigned>(b.size()), e.len});
      Bytes f = frame(e.len, e.tag);
      b.insert(b.end(), f.begin(), f.end());
    }
  }
  std::vector<unsigned> at;
  for (size_t i = 0; i < ndps.size(); ++i) {
    at.push_back(static_cast<unsigned>(b.size()));
    // 8 bytes of NDP head and 4 per entry, the closing zero entry included: one datagram gives 8 +
    // 4 * 2 = 16 bytes, two give 20.
    unsigned len = 8 + 4 * static_cast<unsigned>(ndps[i].size() + 1);
    // The new bytes are zero, which already makes the closing entry and a "next" offset of 0; only
    // what differs is written below.
    b.resize(b.size() + len, 0);
    // `sig` goes to the first, third and later odd NDPs; the ones between get NCM1, so a block
    // with two NDPs covers both signatures.
    memcpy(&b[at[i]], i % 2 == 0 ? sig : "NCM1", 4);
    put16le(&b[at[i] + 4], static_cast<uint16_t>(len));
    for (size_t k = 0; k < where[i].size(); ++k) {
      put16le(&b[at[i] + 8 + 4 * k], static_cast<uint16_t>(where[i][k].first));
      put16le(&b[at[i] + 10 + 4 * k], static_cast<uint16_t>(where[i][k].second));
    }
  }
  // Each NDP but the last points to the one behind it. The last keeps its 0, which ends the chain.
  for (size_t i = 0; i + 1 < at.size(); ++i) put16le(&b[at[i] + 6], static_cast<uint16_t>(at[i + 1]));
  memcpy(b.data(), "NCMH", 4);
  put16le(&b[4], 12);
  put16le(&b[6], 0);
  put16le(&b[8], static_cast<uint16_t>(b.size()));
  put16le(&b[10], at.empty() ? 0 : static_cast<uint16_t>(at[0]));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Lines of a captured log without their time stamps.
std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> got;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    // Output may end without a newline; its last line then runs to the end of the text.
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    // The stamp takes ten characters. A line no longer than that is kept whole, so an unexpected
    // short line still shows in a failed comparison.
    got.push_back(line.size() > 10 ? line.substr(10) : line);
    at = end + 1;
  }
  return got;
}

// Builds the expected frames from the same length and tag pairs that block() takes, so a case
// states input and expectation in one notation.
std::vector<Bytes> frames(std::initializer_list<Entry> list) {
  std::vector<Bytes> out;
  for (const Entry& e : list) out.push_back(frame(e.len, e.tag));
  return out;
}

// PBUF_RAM gives one contiguous buffer of the frame's exact size. The caller holds the only
// reference and must free it.
struct pbuf* as_pbuf(const Bytes& f) {
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(f.size()), PBUF_RAM);
  pbuf_take(p, f.data(), static_cast<u16_t>(f.size()));
  return p;
}

// Frees the pbuf whatever link_output returned: the output function only borrows it, and the
// reference stays with the sender.
int8_t send_frame(const Bytes& f) {
  struct pbuf* p = as_pbuf(f);
  int8_t rc = link_output(nullptr, p);
  pbuf_free(p);
  return rc;
}

// The interface is started once for the whole suite, so the sequence number, the counters and the
// logged-once lines carry over from test to test. Tests therefore compare differences, not
// absolute counts.
class CpNcm : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_init();
    ncm_set_input(record_input);
    // The expected address follows from this MAC: the 0x02 bit of the first byte is flipped,
    // giving 00, and ff:fe goes into the middle. That makes 0011:22ff:fe33:4455, printed as
    // fe80::11:22ff:fe33:4455.
    uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // Capturing begins before ncm_start, or the "interface up" line would be missed.
    testing::internal::CaptureStdout();
    ASSERT_EQ(ncm_start(mac, record_send, nullptr), 0);
    // The first frame each way is logged, once.
    send_frame(frame(60, 1));
    // A second frame of the same size: if the line were written per frame, first_out would come to
    // 2.
    send_frame(frame(60, 2));
    Bytes b = block({{{60, 3}}});
    ncm_input(b.data(), static_cast<unsigned>(b.size()));
    std::vector<std::string> got = lines(testing::internal::GetCapturedStdout());
    // The stack's own first frame may go out before the interface is reported up.
    std::vector<std::string> want = {
        "ncm: interface up, MAC 02:11:22:33:44:55, address fe80::11:22ff:fe33:4455",
        "ncm: first frame in (60 bytes, from 02:00:00:00:00:02, type 86dd)"};
    std::vector<std::string> rest;
    int first_out = 0;
    for (const std::string& line : got) {
      // Matched by its beginning only, since its size and addresses belong to whichever frame went
      // first, the stack's or the test's.
      if (line.rfind("ncm: first frame out (", 0) == 0) {
        first_out++;
      } else {
        rest.push_back(line);
      }
    }
    EXPECT_EQ(first_out, 1);
    EXPECT_EQ(rest, want);
    EXPECT_STREQ(ncm_address(), "fe80::11:22ff:fe33:4455");
  }
  // Drops what the suite's start and earlier tests recorded, and undoes the -1 that the
  // failed-send test leaves in g_send_result.
  void SetUp() override {
    clear_sent();
    g_frames.clear();
    g_send_result = 0;
  }
};

// Each transfer is one ncm_input call, so the cuts between the elements of `transfers` are what
// exercises reassembly.
struct InputCase {
  const char* name;
  std::vector<Bytes> transfers;
  std::vector<Bytes> frames;       // delivered, in order
  std::vector<std::string> lines;  // logged, in order
};

// Nothing empties the receive buffer between the cases, so bytes left behind by one would turn up
// as frames or log lines of the next.
TEST_F(CpNcm, ReceivedBlocks) {
  Bytes b512 = block({{{484, 1}}});
  // 12 header + 484 frame + 16 NDP = 512, the size after which a transfer carries an extra zero
  // byte. The first two cases put that byte at the end of one transfer and at the start of the
  // next.
  ASSERT_EQ(b512.size(), 512u);
  Bytes b2 = block({{{100, 2}}});
  // 4590 bytes: 12 + 3 * 1514 of datagrams, then NDPs of 20 and 16 bytes. The cut at 1000 in the
  // last case falls inside the first datagram.
  Bytes big = block({{{1514, 5}, {1514, 6}}, {{1514, 7}}});
  Bytes reset = block({{{60, 9}}});
  // One less than the 12-byte header, the largest length that cannot be a block.
  put16le(&reset[8], 11);
  Bytes too_long = block({{{60, 9}}});
  put16le(&too_long[8], 20000);
  Bytes past_end = block({{{60, 1}, {60, 2}}});
  // The first entry's length runs one byte past the block's end.
  put16le(&past_end[past_end.size() - 20 + 10], static_cast<uint16_t>(past_end.size() - 12 + 1));
  Bytes cycle = block({{{60, 4}}});
  // The block has 88 bytes and its only NDP is the last 16, so the "next" field at +6 is set to
  // 72, the NDP's own offset.
  put16le(&cycle[cycle.size() - 16 + 6], static_cast<uint16_t>(cycle.size() - 16));  // next: itself

  // The garbage cases show that four bytes are kept for a signature still arriving: of 20 bytes 16
  // are skipped, and of 10 garbage bytes plus "NCM" 9 are. The one garbage byte left is skipped
  // once the rest of the block has come.
  const InputCase cases[] = {
      {"a 512-byte block, its zero and the next block", {cat({b512, {0}, b2})},
       frames({{484, 1}, {100, 2}}), {}},
      {"the zero at the start of the next transfer", {b512, cat({{0}, b2})},
       frames({{484, 1}, {100, 2}}), {}},
      {"three bytes outside a block", {cat({{7, 8, 9}, b2})}, frames({{100, 2}}),
       {"ncm: 3 bytes outside a block skipped"}},
      {"garbage without a signature keeps its last bytes", {Bytes(20, 0xEE), cat({b2})},
       frames({{100, 2}}), {"ncm: 16 bytes outside a block skipped",
                             "ncm: 4 bytes outside a block skipped"}},
      {"a signature cut between transfers behind garbage",
       {cat({Bytes(10, 0xEE), Bytes(b2.begin(), b2.begin() + 3)}), Bytes(b2.begin() + 3, b2.end())},
       frames({{100, 2}}), {"ncm: 9 bytes outside a block skipped",
                            "ncm: 1 bytes outside a block skipped"}},
      {"length 11 resets", {reset, b2}, frames({{100, 2}}), {"ncm: block length 11: buffer reset"}},
      {"a length above the input size resets", {too_long, b2}, frames({{100, 2}}),
       {"ncm: block length 20000: buffer reset"}},
      {"a block split over two transfers", {Bytes(b2.begin(), b2.begin() + 40),
                                            Bytes(b2.begin() + 40, b2.end())},
       frames({{100, 2}}), {}},
      {"a header split after 5 bytes", {Bytes(b2.begin(), b2.begin() + 5),
                                        Bytes(b2.begin() + 5, b2.end())},
       frames({{100, 2}}), {}},
      {"entries of 13 and 1601 bytes are skipped", {block({{{13, 1}, {1601, 2}, {60, 3}}})},
       frames({{60, 3}}), {}},
      {"14 and 1600 bytes are taken", {block({{{14, 1}, {1600, 2}}})},
       frames({{14, 1}, {1600, 2}}), {}},
      {"a datagram running past the block is skipped", {past_end}, frames({{60, 2}}), {}},
      {"several NDPs, 16- and 32-bit signatures", {big},
       frames({{1514, 5}, {1514, 6}, {1514, 7}}), {}},
      {"an NDP chain pointing at itself ends", {cycle}, [&] {
         std::vector<Bytes> f;
         // The walk ends after 16 NDPs, so the single 60-byte datagram is delivered 16 times.
         for (int i = 0; i < 16; ++i) f.push_back(frame(60, 4));
         return f;
       }(), {}},
      {"two blocks in one transfer, then one split", {cat({b2, b2}),
                                                      Bytes(big.begin(), big.begin() + 1000),
                                                      Bytes(big.begin() + 1000, big.end())},
       frames({{100, 2}, {100, 2}, {1514, 5}, {1514, 6}, {1514, 7}}), {}},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_frames.clear();
    testing::internal::CaptureStdout();
    for (const Bytes& t : c.transfers) ncm_input(t.data(), static_cast<unsigned>(t.size()));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_frames, c.frames);
    EXPECT_EQ(out.empty() ? std::vector<std::string>{} : lines(out), c.lines);
  }
}

TEST_F(CpNcm, OverflowEmptiesTheBuffer) {
  Bytes head = block({{{60, 1}}});
  // Unlike the 20000 of the case above this length is accepted, so the 88 bytes stay in the buffer
  // and deliver nothing yet.
  put16le(&head[8], 16000);  // a block that waits for more
  testing::internal::CaptureStdout();
  ncm_input(head.data(), static_cast<unsigned>(head.size()));
  // Bytes that never make the block: the buffer fills up and is emptied.
  Bytes junk(NCM_RX_BUFFER + 1, 0x42);
  ncm_input(junk.data(), static_cast<unsigned>(junk.size()));
  Bytes b2 = block({{{100, 2}}});
  ncm_input(b2.data(), static_cast<unsigned>(b2.size()));
  std::vector<std::string> got = lines(testing::internal::GetCapturedStdout());
  ASSERT_FALSE(got.empty());
  // The count is the 88 bytes that were waiting, not the junk. Only this first line is pinned;
  // whatever the junk logs after it is left open.
  EXPECT_EQ(got[0], "ncm: receive buffer overflow, " + std::to_string(head.size()) +
                        " bytes dropped");
  EXPECT_EQ(g_frames, frames({{100, 2}}));
}

// A transfer is the frame plus 28 bytes, and one zero byte more when that is a multiple of 512:
// 484 gives 512 and goes out as 513, 996 gives 1024 and goes out as 1025, 100 stays at 128. 1600
// is the longest frame taken; 1601 is refused before anything is sent.
TEST_F(CpNcm, OutgoingBlocks) {
  struct Case {
    unsigned n;
    int8_t result;
    unsigned transfer;  // 0: none
  } const cases[] = {
      {484, ERR_OK, 513}, {100, ERR_OK, 128}, {1600, ERR_OK, 1628}, {1601, ERR_BUF, 0},
      {996, ERR_OK, 1025}, {14, ERR_OK, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    clear_sent();
    Bytes f = frame(c.n, 0x5A);
    EXPECT_EQ(send_frame(f), c.result);
    std::vector<Bytes> sent = test_sent();
    if (c.transfer == 0) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& t = sent[0];
    ASSERT_EQ(t.size(), c.transfer);
    EXPECT_EQ(memcmp(t.data(), "NCMH", 4), 0);
    EXPECT_EQ(get16le(&t[4]), 12);
    // The block length leaves out the extra zero byte: the 513-byte transfer still says 512.
    EXPECT_EQ(get16le(&t[8]), c.n + 28);
    // Outgoing blocks have their NDP right behind the header and the datagram after it, at 12 + 16
    // = 28; block() above builds the other order.
    EXPECT_EQ(get16le(&t[10]), 12);
    EXPECT_EQ(memcmp(&t[12], "NCM0", 4), 0);
    EXPECT_EQ(get16le(&t[16]), 16);
    EXPECT_EQ(get16le(&t[18]), 0);
    EXPECT_EQ(get16le(&t[20]), 28);
    EXPECT_EQ(get16le(&t[22]), c.n);
    // The zero entry that ends the list; without it a reader would take frame bytes for more
    // entries.
    EXPECT_EQ(get32le(&t[24]), 0u);
    EXPECT_EQ(Bytes(t.begin() + 28, t.begin() + 28 + c.n), f);
    if (c.transfer > c.n + 28) {
      EXPECT_EQ(t.back(), 0);
    }
    // What goes out comes back in whole.
    g_frames.clear();
    ncm_input(t.data(), static_cast<unsigned>(t.size()));
    EXPECT_EQ(g_frames, std::vector<Bytes>{f});
  }
}

TEST_F(CpNcm, AFailedSendIsAnInterfaceError) {
  g_send_result = -1;
  EXPECT_EQ(send_frame(frame(60, 1)), ERR_IF);
  // The transfer was handed over exactly once: a failure is reported to the stack and not tried
  // again.
  EXPECT_EQ(test_sent().size(), 1u);
}

// The USB side of ncm_send: a transfer that moves this many bytes of each request.
uint32_t g_short_by = 0;
// Returns 0 even when bytes are missing, so ncm_send can notice a short transfer only by comparing
// the count.
int fake_xfer(void*, void*, uint32_t size, unsigned timeout_ms, uint32_t* transferred) {
  EXPECT_EQ(timeout_ms, 1000u);
  *transferred = size - g_short_by;
  return 0;
}
// A value that is easy to find again in the log line, as 000000ab.
uint32_t fake_status(void*) { return 0xab; }

TEST_F(CpNcm, SendsCountTheirFailuresAndLogTheFirstFive) {
  ncm_usb usb;
  usb.xfer = fake_xfer;
  usb.status = fake_status;
  ncm_set_usb(usb);
  uint8_t bytes[100] = {};
  g_short_by = 0;
  EXPECT_EQ(ncm_send(nullptr, bytes, sizeof bytes), 0);
  // Failures counted before this test are taken as the base for the difference below.
  uint64_t errors = ncm_send_errors();
  g_short_by = 1;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 7; ++i) EXPECT_EQ(ncm_send(nullptr, bytes, sizeof bytes), -1);
  std::vector<std::string> got = lines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(ncm_send_errors() - errors, 7u);
  std::vector<std::string> want;
  // The limit of five log lines is for the whole process, so earlier failures use it up: with 0
  // before, five lines are expected, with 2 before, three.
  for (uint64_t i = errors; i < 5; ++i) {
    want.push_back("ncm: send of 100 bytes: result 0, status 000000ab, 99 sent");
  }
  EXPECT_EQ(got, want);
  // Takes the fakes out again, so later tests do not send through them.
  ncm_set_usb(ncm_usb{});
}

TEST_F(CpNcm, TheSequenceNumberWraps) {
  // Four more than the 65536 values of the 16-bit number, so it passes zero wherever the earlier
  // tests left it.
  for (unsigned i = 0; i < 65540; ++i) ASSERT_EQ(send_frame(frame(60, 1)), ERR_OK);
  // Still needed after the last send, because the stack's own thread may add a transfer while the
  // list is read.
  std::lock_guard<std::mutex> hold(g_sent_lock);
  ASSERT_GE(g_all_sent.size(), 65540u);
  unsigned wraps = 0;
  for (size_t i = 1; i < g_all_sent.size(); ++i) {
    uint16_t before = get16le(&g_all_sent[i - 1][6]);
    uint16_t now = get16le(&g_all_sent[i][6]);
    // The cast makes 65535 be followed by 0; without it the sum would be the int 65536 and the
    // wrap would fail the check.
    ASSERT_EQ(now, static_cast<uint16_t>(before + 1)) << i;
    if (now == 0) wraps++;
  }
  EXPECT_EQ(wraps, 1u);
}

TEST_F(CpNcm, CountersFollowTheFrames) {
  uint64_t in0 = 0, out0 = 0, in1 = 0, out1 = 0;
  ncm_counts(&in0, &out0);
  send_frame(frame(60, 1));
  send_frame(frame(1601, 1));  // refused: not counted
  // Of the three datagrams the 13-byte one is skipped and not counted, so the input counter grows
  // by 2.
  Bytes b = block({{{60, 1}, {13, 2}, {70, 3}}});
  ncm_input(b.data(), static_cast<unsigned>(b.size()));
  ncm_counts(&in1, &out1);
  EXPECT_EQ(in1 - in0, 2u);
  EXPECT_EQ(out1 - out0, 1u);
}

TEST_F(CpNcm, CaptureFileHoldsEveryFrameWithMonotonicTimes) {
  vyn::test::TempDir dir("cp-ncm");
  std::string path = dir.file("link.pcap");
  ncm_pcap(path.c_str());
  uint64_t before = ms_now();
  Bytes out = frame(484, 0x11);
  send_frame(out);
  Bytes b = block({{{70, 0x22}}});
  ncm_input(b.data(), static_cast<unsigned>(b.size()));
  uint64_t after = ms_now();
  // Read while the capture is still running: a frame has to be in the file by the time the call
  // that carried it returns.
  std::string file = vyn::test::readFile(path);

  // 24 bytes of file header and 16 in front of each frame, 610 in all. No more than the two frames
  // may be in it.
  ASSERT_EQ(file.size(), 24u + 16 + 484 + 16 + 70);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(file.data());
  // The classic pcap header with microsecond stamps: version 2.4, at most 65535 bytes per packet,
  // link type 1 for Ethernet.
  EXPECT_EQ(get32le(p), 0xA1B2C3D4u);
  EXPECT_EQ(get16le(p + 4), 2);
  EXPECT_EQ(get16le(p + 6), 4);
  EXPECT_EQ(get32le(p + 16), 65535u);
  EXPECT_EQ(get32le(p + 20), 1u);
  const uint8_t* r = p + 24;
  const Bytes expect[] = {out, frame(70, 0x22)};
  for (const Bytes& f : expect) {
    // Seconds and microseconds put back into milliseconds, to compare with the ms_now readings
    // taken around the two frames.
    uint64_t ms = uint64_t{get32le(r)} * 1000 + get32le(r + 4) / 1000;
    EXPECT_LE(before, ms);
    EXPECT_LE(ms, after);
    EXPECT_EQ(get32le(r + 4) % 1000, 0u);
    EXPECT_EQ(get32le(r + 8), f.size());
    // Captured and original length are equal: frames are stored uncut.
    EXPECT_EQ(get32le(r + 12), f.size());
    EXPECT_EQ(Bytes(r + 16, r + 16 + f.size()), f);
    r += 16 + f.size();
  }
}

TEST_F(CpNcm, CaptureRefusesWhatIsNoRegularFile) {
  vyn::test::TempDir dir("cp-ncm");
  std::string fifo = dir.file("fifo");
  // Nobody reads this FIFO, so a plain blocking open for writing would hang the test instead of
  // failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  testing::internal::CaptureStdout();
  ncm_pcap(fifo.c_str());
  ncm_pcap(dir.file("missing/x.pcap").c_str());
  std::vector<std::string> got = lines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(got, (std::vector<std::string>{"ncm: " + fifo + " could not be written",
                                           "ncm: " + dir.file("missing/x.pcap") +
                                               " could not be written"}));
}

}  // namespace

namespace {

// The simulated iPhone's own NTB-16 writer and reader against ours: blocks of many datagrams and
// NDPs, up to a full input size, both ways.
TEST_F(CpNcm, ThePhonesBlocksAndOursAgree) {
  for (size_t perNdp : {size_t{1}, size_t{3}, size_t{0}}) {
    SCOPED_TRACE(perNdp);
    std::vector<Bytes> sent;
    // Sizes 14, 205, 350 and so on up to 1365, each with its own fill byte, so a swapped, cut or
    // repeated datagram is noticed.
    for (unsigned i = 0; i < 10; ++i) sent.push_back(frame(i == 0 ? 14 : 60 + 145 * i, uint8_t(i)));
    Bytes b = sim::IphoneNcm::block(sent, 7, perNdp);
    g_frames.clear();
    ncm_input(b.data(), static_cast<unsigned>(b.size()));
    EXPECT_EQ(g_frames, sent);
  }
  // A block of exactly 512 bytes carries its zero byte.
  Bytes b512 = sim::IphoneNcm::block({frame(484, 1)}, 0, 0);
  EXPECT_EQ(b512.size(), 513u);
  EXPECT_EQ(b512.back(), 0);

  clear_sent();
  std::vector<Bytes> out;
  // 484 and 996 go out with an extra zero byte, so the reader must get past one between blocks
  // when the transfers are strung together.
  for (unsigned n : {14u, 484u, 996u, 1514u, 100u}) {
    out.push_back(frame(n, static_cast<uint8_t>(n)));
    ASSERT_EQ(send_frame(out.back()), ERR_OK);
  }
  Bytes stream;
  for (const Bytes& t : test_sent()) stream.insert(stream.end(), t.begin(), t.end());
  uint64_t bad = 0;
  EXPECT_EQ(sim::IphoneNcm::frames(&stream, &bad), out);
  EXPECT_EQ(bad, 0u);
  // The reader takes what it has used out of the stream, so nothing may be left, the extra zero
  // bytes included.
  EXPECT_TRUE(stream.empty());
}

}  // namespace
