// The screen stream: the configuration record and the frame conversion as tables, then the
// receiver over a socket pair on an injected clock writing into a FIFO the test reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "cp_screen.h"
#include "cp_util.h"
#include "hostile_files.h"
#include "screen_fixture.h"
#include "sandbox_runner.h"
#include "temp_dir.h"

using stest::Bytes;

namespace {

// Holds the parsers avcc_parse and annexb_convert to exact byte tables, then drives a running
// receiver from both ends. In the ScreenStream fixture screen_open starts the receiver, a test
// socket plays the iPhone, and a FifoReader or a dump file collects the Annex-B bytes that come
// out. Messages normally go one at a time: send() writes one and waits for the receiver's message
// counter to catch up, so the next line can check counters, marker and key-frame requests without
// racing. The clock stands still until a test calls stest::advance, which makes the 1, 3 and 5
// second rules exact to the millisecond. Options and seams have to be set before screen_open.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes annexb(const Bytes& unit) { return cat({{0, 0, 0, 1}, unit}); }

// --- configuration record ----------------------------------------------------------------------------

TEST(ScreenConfig, RecordsAsTheIphoneSendsThem) {
  const Bytes sps = {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBB};
  const Bytes pps = {0x68, 0xEB, 0xEC, 0xB2};
  // Four leading bytes and the text "avcC" put the record itself at offset 8. Its byte 4 is
  // therefore example[12], and the 16-bit SPS length is example[14] and [15], here 0x000A for the
  // ten bytes of sps. The variants below patch these offsets.
  const Bytes example = cat({{0xAA, 0xBB, 0xCC, 0xDD, 'a', 'v', 'c', 'C', 0x01, 0x64, 0x00, 0x28,
                              0xFF, 0xE1, 0x00, 0x0A},
                             sps,
                             {0x01, 0x00, 0x04},
                             pps});
  // Parameter sets come out with a four-byte start code before each: 4 + 10 for the SPS and 4 + 4
  // for the PPS give the 22 bytes checked at the end.
  const Bytes both = cat({annexb(sps), annexb(pps)});
  // A record that is refused has rc -1, and its nal_len and params are not looked at. A damaged
  // list is not a refusal: rc stays 0 and params holds what was read before the damage.
  struct Case {
    const char* what;
    Bytes payload;
    int rc;
    unsigned nal_len;
    Bytes params;
  };
  Bytes fc = example;
  // The low two bits of byte 4 plus one are the size of the length fields: 0xFF gives 4, 0xFC
  // gives 1 and 0xFE gives 3.
  fc[12] = 0xFC;
  Bytes bare(example.begin() + 8, example.end());  // no "avcC": the payload is the record
  Bytes past = example;
  // After the SPS length only 17 bytes remain (10 + 3 + 4), so a claim of 32 overruns the record.
  // The PPS is lost too, since its place is known only from the end of the SPS.
  past[14] = 0x00;
  past[15] = 0x20;  // the SPS claims 32 bytes: the lists end, nothing is kept
  Bytes three = example;
  three[12] = 0xFE;
  const Case cases[] = {
      {"the example: 4-byte lengths, 22 bytes of sets", example, 0, 4, both},
      {"byte 4 FC: 1-byte lengths", fc, 0, 1, both},
      {"byte 4 FE: 3-byte lengths", three, 0, 3, both},
      {"no avcC text", bare, 0, 4, both},
      {"a set running past the record", past, 0, 4, {}},
      {"six bytes", {0x01, 0x64, 0x00, 0x28, 0xFF, 0xE0}, -1, 0, {}},
      {"first byte not 1 (HEVC)", {0x02, 0x64, 0x00, 0x28, 0xFF, 0xE0, 0x00, 0x00}, -1, 0, {}},
      {"no sets at all", {0x01, 0x42, 0x00, 0x1E, 0xFF, 0xE0, 0x00}, 0, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    avcc_config cfg;
    ASSERT_EQ(avcc_parse(c.payload.data(), c.payload.size(), &cfg), c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(cfg.nal_len, c.nal_len);
    EXPECT_EQ(Bytes(cfg.params, cfg.params + cfg.params_n), c.params);
  }
  avcc_config cfg;
  ASSERT_EQ(avcc_parse(example.data(), example.size(), &cfg), 0);
  // Profile and level are bytes 1 and 3 of the record: 0x64 is 100 and 0x28 is 40.
  EXPECT_EQ(cfg.profile, 100u);
  EXPECT_EQ(cfg.level, 40u);
  EXPECT_EQ(cfg.params_n, 22u);
}

// The first SPS takes 4 + 3000 bytes of the 4096. The second would bring the total to 5008, so it
// is left out, but the parser still steps over its bytes to reach the PPS list, whose 6 bytes fit
// and are kept.
TEST(ScreenConfig, SetsBeyond4096BytesEndTheirListOnly) {
  Bytes big1(3000, 0x67), big2(2000, 0x67);
  const Bytes pps = {0x68, 0xCE};
  // The low five bits of 0xE2 are the number of SPS that follow, here two.
  Bytes rec = {0x01, 0x42, 0x00, 0x1E, 0xFF, 0xE2};
  for (const Bytes* s : {&big1, &big2}) {
    rec.push_back(static_cast<uint8_t>(s->size() >> 8));
    rec.push_back(static_cast<uint8_t>(s->size()));
    rec.insert(rec.end(), s->begin(), s->end());
  }
  rec.insert(rec.end(), {0x01, 0x00, 0x02});
  rec.insert(rec.end(), pps.begin(), pps.end());
  avcc_config cfg;
  ASSERT_EQ(avcc_parse(rec.data(), rec.size(), &cfg), 0);
  EXPECT_EQ(Bytes(cfg.params, cfg.params + cfg.params_n), cat({annexb(big1), annexb(pps)}));
}

// --- frame conversion ----------------------------------------------------------------------------------

TEST(ScreenConvert, LengthPrefixedUnitsToAnnexB) {
  const Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x33};
  const Bytes sei = {0x06, 0x05, 0x01, 0x80};
  const Bytes p = {0x41, 0x9A, 0x02};
  struct Case {
    const char* what;
    Bytes in;
    unsigned nal_len;
    Bytes out;
    bool key;
  };
  Bytes claims = stest::prefixed({p, sei}, 4);
  // Index 4 + 3 + 3 = 10 is the low byte of the second unit's big-endian length. The first unit is
  // already complete, so it is kept and the conversion still succeeds.
  claims[4 + p.size() + 3] = 0x09;  // the second unit claims nine bytes, four remain
  // The SEI after the zero length is well formed, yet must not appear in the output: conversion
  // stops at the zero and does not skip over it.
  Bytes zero = cat({stest::prefixed({p}, 2), {0, 0}, stest::prefixed({sei}, 2)});
  const Case cases[] = {
      {"IDR and SEI, 4-byte lengths", stest::prefixed({idr, sei}, 4), 4,
       cat({annexb(idr), annexb(sei)}), true},
      {"2-byte lengths", stest::prefixed({p, sei}, 2), 2, cat({annexb(p), annexb(sei)}), false},
      {"1-byte lengths", stest::prefixed({sei, idr}, 1), 1, cat({annexb(sei), annexb(idr)}), true},
      {"3-byte lengths", stest::prefixed({idr}, 3), 3, annexb(idr), true},
      {"a second unit claiming too much", claims, 4, annexb(p), false},
      {"a zero length ends the frame", zero, 2, annexb(p), false},
      {"fewer bytes than a length", {0x00, 0x00}, 4, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out(2 * c.in.size() + 16);
    // Starts as the opposite of the expected value, so the case passes only when annexb_convert
    // sets the flag itself, to false as well as to true.
    bool key = !c.key;
    const long n = annexb_convert(c.in.data(), c.in.size(), c.nal_len, out.data(), out.size(), &key);
    ASSERT_GE(n, 0);
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(key, c.key);
  }
}

// Start codes are four bytes whatever the length size, so short units behind short lengths grow
// the most. A hundred of them turn 200 bytes into 500, which a buffer of twice the input (400)
// cannot hold. Exactly 500 is enough, 499 is refused, and 3 is less than a single start code.
TEST(ScreenConvert, AFrameThatWouldNotFitIsRefusedWhole) {
  // 1-byte lengths of one-byte units: 2 bytes in, 5 out.
  Bytes in;
  for (int i = 0; i < 100; ++i) in.insert(in.end(), {0x01, 0x09});
  Bytes out(2 * in.size());
  bool key = false;
  EXPECT_EQ(annexb_convert(in.data(), in.size(), 1, out.data(), out.size(), &key), -1);
  out.resize(5 * 100);
  EXPECT_EQ(annexb_convert(in.data(), in.size(), 1, out.data(), out.size(), &key), 500);
  EXPECT_EQ(annexb_convert(in.data(), in.size(), 1, out.data(), 499, &key), -1);
  EXPECT_EQ(annexb_convert(in.data(), in.size(), 1, out.data(), 3, &key), -1);
}

// --- the receiver ----------------------------------------------------------------------------------------

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x01, 0x40, 0x16, 0xE8};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
// The low five bits of the first byte are the unit type: 0x65 is 5 (IDR), 0x06 is 6 (SEI), 0x41 is
// 1 (a slice of another picture). The IDR is what makes a frame a key frame.
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x21, 0x22};
const Bytes kSei = {0x06, 0x05, 0x02, 0x11, 0x22};
const Bytes kP = {0x41, 0x9A, 0x21, 0x6C};

// Each test gets its own folder, FIFO and marker path, and g_opt is put back afterwards. The
// helpers use ASSERT inside void functions, so a failure there returns from the helper only; the
// test body goes on unless the call is wrapped in ASSERT_NO_FATAL_FAILURE.
class ScreenStream : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo_ = dir_.file("annexb.fifo");
    marker_ = dir_.file("keyframe.req");
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    saved_ = g_opt;
    g_opt.video_fifo = fifo_;
    g_opt.dump.clear();
    stest::installSeams(marker_);
    c0_ = screen_count();
    for (int i = 0; i < 32; ++i) key_[i] = static_cast<uint8_t>(0xA0 + i);
  }
  // Runs after tests that have already called screen_close, so closing twice has to be harmless.
  // The receiver is stopped before g_opt goes back to its old value.
  void TearDown() override {
    screen_close();
    if (phone_ >= 0) close(phone_);
    g_opt = saved_;
  }
  // screen_open, then the iPhone connects and sends the configuration.
  void open(unsigned nal_len = 4, bool config = true) {
    uint16_t port = 0;
    ASSERT_EQ(screen_open(key_, &phoneAddr_, &port), 0);
    EXPECT_EQ(port, 49152);
    phone_ = stest::connectStream(stest::iphoneAddr());
    ASSERT_GE(phone_, 0);
    // Taken after connecting and before the first message, so base_ + sent_ is the total the
    // receiver reaches once it has handled what this connection sent.
    base_ = screen_count().messages;
    counter_ = 0;
    if (config) send(stest::message(1, stest::configPayload({kSps}, {kPps}, nal_len)));
  }
  // Sends one message and waits until the receiver has handled it.
  void send(const Bytes& m) {
    ASSERT_TRUE(stest::sendAll(phone_, m));
    // open() takes a new base_ but leaves sent_ alone. A test that opens a second stream must set
    // sent_ to 0 first, or the wait below expects messages that were never sent.
    ++sent_;
    ASSERT_TRUE(stest::waitMessages(base_ + sent_)) << "message " << sent_ << " not handled";
  }
  // The nonce counter goes up by one per sealed frame and starts at 0 for each connection, so
  // frames must be sent in the order they were sealed. nal_len has to match the one given to
  // open(), because the receiver takes the size from the configuration.
  void frame(const std::vector<Bytes>& units, unsigned nal_len = 4) {
    send(stest::sealedFrame(key_, counter_++, stest::prefixed(units, nal_len)));
  }
  Bytes params() const { return cat({annexb(kSps), annexb(kPps)}); }
  // The stream opens to `stuck`, which then stops reading; a frame far bigger than a pipe holds
  // leaves the receiver waiting for room in the FIFO.
  void stuckWriter(stest::FifoReader* stuck) {
    stuck->start();
    open();
    // Seeing the 21 bytes of sets proves that the FIFO is open on both sides before the reader
    // pauses; otherwise the big frame would be dropped for want of a reader and no stall would
    // follow.
    ASSERT_TRUE(stuck->waitBytes(params().size()));
    stuck->pause(true);
    const uint64_t stalls = screen_count().stalls;
    Bytes big(200000, 0x5A);
    // A type 1 unit, so this is an ordinary picture and no parameter sets are put before it.
    big[0] = 0x41;
    // send() would wait here for a message that cannot finish while the pipe is full. The bytes go
    // out directly and sent_ is raised by hand, so a later waitMessages(base_ + sent_) covers this
    // frame too.
    ASSERT_TRUE(stest::sendAll(phone_, stest::sealedFrame(key_, counter_++, stest::prefixed({big}, 4))));
    ++sent_;
    ASSERT_TRUE(stest::waitFor([stalls] { return screen_count().stalls > stalls; }));
  }
  // Counters since the test began.
  screen_counters since() const {
    // Only the fields subtracted here count from the start of the test. The others, such as
    // messages, stalls and key_requests, stay running totals and need a snapshot of their own.
    screen_counters c = screen_count();
    c.dropped -= c0_.dropped;
    c.opens -= c0_.opens;
    c.connections -= c0_.connections;
    c.refused -= c0_.refused;
    c.streams_ended -= c0_.streams_ended;
    c.write_calls -= c0_.write_calls;
    return c;
  }

  vyn::test::TempDir dir_{"vyn-screen"};
  std::string fifo_, marker_;
  cp_options saved_;
  uint8_t key_[32];
  int phone_ = -1;
  // base_ is the receiver's message total at connect, sent_ the messages sent since, and counter_
  // the nonce for the next sealed frame.
  uint64_t base_ = 0, sent_ = 0, counter_ = 0;
  screen_counters c0_;
  const net_addr phoneAddr_ = stest::iphoneAddr();
};

TEST_F(ScreenStream, KeyFrameGetsTheSetsItsUnitsAndTheDelimiter) {
  stest::FifoReader reader(fifo_);
  reader.start();
  open();
  frame({kIdr, kSei});
  frame({kP});
  // The sets appear twice: once when the configuration arrives and again before the IDR picture.
  // The P picture gets none. One delimiter closes each frame, after its last unit, so the SEI and
  // the IDR share one.
  const Bytes want = cat({params(), params(), annexb(kIdr), annexb(kSei), stest::kAudBytes,
                          annexb(kP), stest::kAudBytes});
  ASSERT_TRUE(reader.waitBytes(want.size()));
  EXPECT_EQ(reader.bytes(), want);
  EXPECT_EQ(stest::keyRequests(), 0u) << "the reader was there before the first bytes";
}

TEST_F(ScreenStream, ShortPayloadIsTakenAsItIsWithoutANonceStep) {
  stest::FifoReader reader(fifo_);
  reader.start();
  open();
  // 12 bytes, no tag: the plain units.
  const Bytes short_unit = {0x41, 0x9A, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  const Bytes plain = stest::prefixed({short_unit}, 4);
  ASSERT_EQ(plain.size(), 12u);
  // Goes through send() and not frame(), so counter_ stays 0 for the sealed frame that follows.
  send(stest::message(0, plain));
  frame({kP});  // sealed with counter 0: opens only when the short one did not count
  const Bytes want =
      cat({params(), annexb(short_unit), stest::kAudBytes, annexb(kP), stest::kAudBytes});
  ASSERT_TRUE(reader.waitBytes(want.size()));
  EXPECT_EQ(reader.bytes(), want);
  EXPECT_EQ(since().streams_ended, 0u);
}

TEST_F(ScreenStream, OtherMessagesAreLoggedTheOnceASecondOneOnlyOnce) {
  testing::internal::CaptureStdout();
  open(4, false);
  send(stest::message(2, Bytes(20)));
  send(stest::message(2, Bytes(20)));
  send(stest::message(7, Bytes(3)));
  send(stest::message(7, Bytes(3)));
  // Closing before the captured text is read ensures that the line about the ended stream is in
  // it.
  screen_close();
  const std::string out = testing::internal::GetCapturedStdout();
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("screen: message type 2 (20 bytes) ignored (comes every second)\n"), 1u) << out;
  EXPECT_EQ(count("screen: message type 7 (3 bytes) ignored\n"), 2u) << out;
  EXPECT_EQ(count("screen: the iPhone connected\n"), 1u) << out;
  EXPECT_EQ(count("screen: stream ended after 0 frames\n"), 1u) << out;
}

TEST_F(ScreenStream, TheDecodersMarkerVanishesAndOneKeyFrameIsAsked) {
  open();
  send(stest::message(2, Bytes(8)));
  EXPECT_EQ(stest::keyRequests(), 0u);
  ASSERT_TRUE(vyn::test::writeFile(marker_, ""));
  // An ordinary type 2 message is enough to make the receiver look for the marker; no video is
  // needed.
  send(stest::message(2, Bytes(8)));
  EXPECT_EQ(access(marker_.c_str(), F_OK), -1) << "the marker is served";
  EXPECT_EQ(stest::keyRequests(), 1u);
  send(stest::message(2, Bytes(8)));
  EXPECT_EQ(stest::keyRequests(), 1u);
}

// Whatever stands at the marker's name is a request and is taken (a link goes, not what it points
// at); a folder cannot be taken: said once while it stays, no request, and once more when it comes
// back after a marker was served.
TEST_F(ScreenStream, HostileMarkersAreTakenOrSaidOncePerStreak) {
  const std::string victim = dir_.file("victim.txt");
  ASSERT_TRUE(vyn::test::writeFile(victim, "precious\n"));
  testing::internal::CaptureStdout();
  open();
  const std::string refused = "screen: cannot take " + marker_ + ": a folder\n";
  uint64_t requests = 0;
  // Requests run 1, 2, 3, 3, 4, 4 over the six kinds: the folders add none. The clock does not
  // move in between, so requests made by a marker are not held to one in 3 seconds. The second
  // FIFO is served between the two folders, which is why the refusal is logged twice.
  for (vyn::test::Hostile kind : {vyn::test::Hostile::fifo, vyn::test::Hostile::link,
                                  vyn::test::Hostile::sparse, vyn::test::Hostile::folder,
                                  vyn::test::Hostile::fifo, vyn::test::Hostile::folder}) {
    SCOPED_TRACE(vyn::test::hostileName(kind));
    ASSERT_TRUE(vyn::test::plantHostile(kind, marker_, victim));
    send(stest::message(2, Bytes(8)));
    // The second message finds either no marker, and must not ask again, or the same folder, and
    // must not log again.
    send(stest::message(2, Bytes(8)));
    if (kind == vyn::test::Hostile::folder) {
      EXPECT_TRUE(vyn::test::hostileStillThere(kind, marker_));
    } else {
      ++requests;
      EXPECT_EQ(access(marker_.c_str(), F_OK), -1) << "the marker is served";
    }
    EXPECT_EQ(stest::keyRequests(), requests);
    if (kind == vyn::test::Hostile::folder) {
      // The receiver leaves the folder in place, so the test removes it to free the name for the
      // next kind.
      ASSERT_EQ(rmdir(marker_.c_str()), 0);
    }
  }
  screen_close();
  const std::string out = testing::internal::GetCapturedStdout();
  size_t said = 0;
  for (size_t at = out.find(refused); at != std::string::npos; at = out.find(refused, at + 1))
    ++said;
  EXPECT_EQ(said, 2u) << out;
  EXPECT_EQ(vyn::test::readFile(victim), "precious\n");
}

TEST_F(ScreenStream, StalledStreamAsksForAKeyFrameAtMostOnceIn3Seconds) {
  open();
  struct Step {
    uint64_t advance;
    bool video;
    uint64_t requests;
  };
  // From the thread's start (no video yet), then after a frame.
  const Step steps[] = {{0, false, 0},    {2999, false, 0}, {1, false, 1},  {1000, false, 1},
                        {1999, false, 1}, {1, false, 2},    {0, false, 2},  {500, true, 2},
                        {2999, false, 2}, {1, false, 3},    {1, false, 3}};
  int i = 0;
  // On the clock, requests come at 3000 and 6000 ms, each 3 seconds after the start or the last
  // request. The frame at 6500 restarts the wait: 9499 is still quiet, 9500 asks for the third
  // time, and 9501 adds nothing.
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    stest::advance(s.advance);
    if (s.video) {
      frame({kP});
    } else {
      // Makes the receiver check its clock without counting as video.
      send(stest::message(2, Bytes(4)));
    }
    EXPECT_EQ(stest::keyRequests(), s.requests);
  }
}

TEST_F(ScreenStream, FrameTooBigOnceConvertedIsDroppedWholeAndAsksOnceIn3Seconds) {
  stest::FifoReader reader(fifo_);
  reader.start();
  open(1);
  frame({kP}, 1);
  const Bytes before = cat({params(), annexb(kP), stest::kAudBytes});
  ASSERT_TRUE(reader.waitBytes(before.size()));
  // 150000 one-byte units with 1-byte lengths: 300000 bytes become 750000, more than twice the
  // working buffer.
  std::vector<Bytes> tiny(150000, Bytes{0x09});
  frame(tiny, 1);
  EXPECT_EQ(since().dropped, 1u);
  EXPECT_EQ(stest::keyRequests(), 1u);
  stest::advance(2999);
  frame(tiny, 1);
  EXPECT_EQ(since().dropped, 2u);
  EXPECT_EQ(stest::keyRequests(), 1u) << "a run of such frames is no storm of requests";
  // A good frame at 2999 ms gets through, so a drop does not end the stream. It does not restart
  // the limit either: one millisecond later, 3000 ms after the first request, the next drop asks
  // again.
  frame({kIdr}, 1);
  stest::advance(1);
  frame(tiny, 1);
  EXPECT_EQ(stest::keyRequests(), 2u);
  const Bytes want = cat({before, params(), annexb(kIdr), stest::kAudBytes});
  ASSERT_TRUE(reader.waitBytes(want.size()));
  EXPECT_EQ(reader.bytes(), want) << "nothing of a dropped frame, not even its delimiter";
  EXPECT_EQ(since().streams_ended, 0u);
}

TEST_F(ScreenStream, WithoutFifoTheDumpFileGetsTheStreamAndIsTheOwnersOnly) {
  const std::string dump = dir_.file("screen.h264");
  // An existing file with wider permissions is the harder case: its old contents must go and its
  // mode must become 0600, which the mode given when creating a file would not do for one already
  // there.
  ASSERT_TRUE(vyn::test::writeFile(dump, "old contents"));
  ASSERT_EQ(chmod(dump.c_str(), 0644), 0);
  g_opt.video_fifo.clear();
  g_opt.dump = dump;
  open();
  frame({kIdr, kSei});
  screen_close();
  struct stat st;
  ASSERT_EQ(stat(dump.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string got = vyn::test::readFile(dump);
  const Bytes want = cat({params(), params(), annexb(kIdr), annexb(kSei), stest::kAudBytes});
  EXPECT_EQ(Bytes(got.begin(), got.end()), want);
  EXPECT_EQ(since().opens, 0u) << "no FIFO is opened";
}

TEST_F(ScreenStream, WithoutReaderFramesAreDroppedAndTheOpenTriedOnceASecond) {
  testing::internal::CaptureStdout();
  open();
  const uint64_t opens = since().opens;
  // opens counts attempts, not successes: it rises here although nobody reads the FIFO.
  EXPECT_EQ(opens, 1u) << "the configuration's sets";
  for (int i = 0; i < 5; ++i) frame({kP});
  EXPECT_EQ(since().opens, 1u);
  // The tries fall at 0, 1000 and 2000 ms. At 999 ms a frame is dropped without another try.
  stest::advance(999);
  frame({kP});
  EXPECT_EQ(since().opens, 1u);
  stest::advance(1);
  frame({kP});
  EXPECT_EQ(since().opens, 2u);
  stest::advance(1000);
  frame({kP});
  EXPECT_EQ(since().opens, 3u);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string line = "screen: " + fifo_ + ": ";
  size_t n = 0;
  for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
  EXPECT_EQ(n, 1u) << "logged once after a success or at the start\n" << out;
  EXPECT_NE(out.find("(frames dropped until the decoder reads it)"), std::string::npos) << out;
  // A reader comes: the next write opens the FIFO, the sets go first and a key frame is asked.
  stest::FifoReader reader(fifo_);
  reader.start();
  stest::advance(1000);
  // The P picture about to be sent refers to pictures this reader never got, so opening the FIFO
  // must bring exactly one more request. The later IDR then carries the sets again.
  const uint64_t keys = stest::keyRequests();
  frame({kP});
  EXPECT_EQ(stest::keyRequests(), keys + 1);
  frame({kIdr});
  const Bytes want =
      cat({params(), annexb(kP), stest::kAudBytes, params(), annexb(kIdr), stest::kAudBytes});
  ASSERT_TRUE(reader.waitBytes(want.size()));
  EXPECT_EQ(reader.bytes(), want);
}

TEST_F(ScreenStream, ReaderThatStopsReadingNeitherHoldsCloseNorSpoilsTheNextStream) {
  {
    stest::FifoReader stuck(fifo_);
    ASSERT_NO_FATAL_FAILURE(stuckWriter(&stuck));
    screen_close();  // must end although nobody reads
    EXPECT_FALSE(screen_running());
    stuck.stop();
  }
  // The second open() connects a new socket and takes a new base_, so the old socket is closed
  // here and sent_ starts over.
  close(phone_);
  phone_ = -1;
  sent_ = 0;
  stest::FifoReader next(fifo_);
  next.start();
  open();
  frame({kIdr});
  // An exact match also shows that nothing of the half-written 200000-byte frame reaches the next
  // reader.
  const Bytes want = cat({params(), params(), annexb(kIdr), stest::kAudBytes});
  ASSERT_TRUE(next.waitBytes(want.size()));
  EXPECT_EQ(next.bytes(), want) << "the next reader starts with the parameter sets";
}

TEST_F(ScreenStream, ReaderTakingNothingFor5SecondsIsGivenUpAndRetried) {
  testing::internal::CaptureStdout();
  stest::FifoReader stuck(fifo_);
  ASSERT_NO_FATAL_FAILURE(stuckWriter(&stuck));
  // Nothing taken for 5 s on the clock: given up within a wait slice.
  stest::advance(5000);
  // Giving up on the reader completes the stuck frame's message, so the count reaches the total
  // that stuckWriter prepared.
  ASSERT_TRUE(stest::waitMessages(base_ + sent_));
  // The reader has to drain what is still in the pipe before it can see the end of the stream.
  stuck.pause(false);
  ASSERT_TRUE(stuck.waitEnded()) << "the FIFO was closed: the reader's stream ended";
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("screen: FIFO: nothing taken for 5 s (the decoder went away)"),
            std::string::npos)
      << out;
  // The one-second pause between tries applies after giving up as well: the frame sent at once
  // makes no attempt, the one 1000 ms later does.
  const uint64_t opens = since().opens;
  frame({kP});
  EXPECT_EQ(since().opens, opens) << "retried a second later";
  stest::advance(1000);
  frame({kP});
  EXPECT_EQ(since().opens, opens + 1);
}

TEST_F(ScreenStream, SecondSetupReplacesTheRunningStream) {
  auto reader = std::make_unique<stest::FifoReader>(fifo_);
  reader->start();
  open();
  frame({kIdr});
  frame({kP});
  // Moved out of phone_ so that TearDown does not close the same descriptor a second time.
  const int old_phone = phone_;
  phone_ = -1;
  sent_ = 0;
  // The new SETUP: the old thread is joined (its connection closed), the FIFO closed.
  uint16_t port = 0;
  ASSERT_EQ(screen_open(key_, &phoneAddr_, &port), 0);
  uint8_t b;
  EXPECT_EQ(read(old_phone, &b, 1), 0) << "the old connection is closed";
  close(old_phone);
  // The old reader must be gone before the new one starts, because two readers on one FIFO would
  // share the bytes between them.
  ASSERT_TRUE(reader->waitEnded()) << "the old FIFO descriptor is closed";
  reader->stop();
  reader = std::make_unique<stest::FifoReader>(fifo_);
  reader->start();
  // open() would call screen_open a third time, so its remaining steps are done by hand: connect,
  // take base_, send the configuration.
  phone_ = stest::connectStream(stest::iphoneAddr());
  base_ = screen_count().messages;
  send(stest::message(1, stest::configPayload({kSps}, {kPps}, 4)));
  // The nonce counter starts at 0 again on the new connection.
  counter_ = 0;
  frame({kIdr});
  const Bytes want = cat({params(), params(), annexb(kIdr), stest::kAudBytes});
  ASSERT_TRUE(reader->waitBytes(want.size()));
  EXPECT_EQ(reader->bytes(), want);
  EXPECT_EQ(since().streams_ended, 1u);
}

TEST_F(ScreenStream, OnlyTheControlConnectionsAddressMayConnect) {
  uint16_t port = 0;
  ASSERT_EQ(screen_open(key_, &phoneAddr_, &port), 0);
  const int stranger = stest::connectStream(stest::otherAddr());
  ASSERT_TRUE(stest::waitFor([this] { return since().refused == 1; }));
  uint8_t b;
  EXPECT_EQ(read(stranger, &b, 1), 0) << "closed at once";
  close(stranger);
  // Turning the stranger away must leave the listener open for the right address.
  phone_ = stest::connectStream(stest::iphoneAddr());
  ASSERT_TRUE(stest::waitFor([this] { return since().connections == 1; }));
}

TEST_F(ScreenStream, OversizedMessageAndUnauthenticFrameEndTheStream) {
  testing::internal::CaptureStdout();
  open();
  frame({kP});
  // counter_ is 1 after the good frame, so this one carries the correct nonce and fails only
  // because of the flipped bit. The log numbers frames from 0, hence "frame 1".
  Bytes bad = stest::sealedFrame(key_, counter_, stest::prefixed({kP}, 4));
  bad.back() ^= 1;
  // Uses sendAll and waits for streams_ended, since a message that ends the stream need not be
  // counted as handled.
  ASSERT_TRUE(stest::sendAll(phone_, bad));
  ASSERT_TRUE(stest::waitFor([this] { return since().streams_ended == 1; }));
  close(phone_);
  sent_ = 0;
  open();
  Bytes huge = stest::message(0, {});
  // The first four header bytes are the payload length, little-endian. 0x800001 is 8388609, one
  // more than 8 MiB. No payload follows, so the receiver has to refuse on the length alone and not
  // wait for the bytes.
  put32le(huge.data(), 0x800001);
  ASSERT_TRUE(stest::sendAll(phone_, huge));
  ASSERT_TRUE(stest::waitFor([this] { return since().streams_ended == 2; }));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("screen: frame 1 not authentic: stopping\n"), std::string::npos) << out;
  EXPECT_NE(out.find("screen: message of 8388609 bytes: stopping\n"), std::string::npos) << out;
}

}  // namespace
