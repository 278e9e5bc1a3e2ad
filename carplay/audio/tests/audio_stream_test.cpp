// The audio streams and their queues in the process: format bits, the conversion to 48000 Hz
// stereo, the queue rules, /feedback and the dump files, with the iPhone's packets sealed here and
// delivered through datagram socket pairs (no network).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cp_audio_kit.h"
#include "cp_audio.h"
#include "shell_command.h"
#include "stdout_capture.h"
#include "sandbox_runner.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "cp_audio_net.h"

namespace {

using cp_test::sealPacket;
using vyn::test::StdoutCapture;
using vyn::test::TempDir;

// An opened stream takes its packets on a thread of its own, so a test that has sent something
// polls for the effect instead of reading a counter straight after the send.
bool waitUntil(const std::function<bool()>& done) { return vyn::test::waitUntil(done, 20000, 2); }

// The count starts over with each open of a type, which is why the reopen test can wait for
// exactly 1 each time.
uint64_t packetsOf(int type) { return audio_stream_state(type).packets; }

// Reads the fill under g_audio_lock, because a stream's thread may be putting frames in at that
// moment. Call it without the lock held.
uint32_t fillOf(int q) {
  pthread_mutex_lock(&g_audio_lock);
  uint32_t n = g_q[q].fill;
  pthread_mutex_unlock(&g_audio_lock);
  return n;
}

// Runs each test on the process-wide queues and stream slots, reset first, with the socket-pair
// net in place before anything opens. Two kinds of test share it: some hand packets to
// stream_packet on the test's own thread and read results at once, others open a real stream and
// send through open() and send().
class AudioStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    cp_test::resetAudio();
    audio_set_net(&cp_test::kPairNet);
    g_opt.audio_dump.clear();
    out_ = std::make_unique<StdoutCapture>(dir_.file("out.txt"));
  }
  void TearDown() override {
    // -1 closes every open stream. This comes before the net is taken away because the receiving
    // threads work through it.
    audio_stream_close(-1);
    audio_set_net(nullptr);
    g_opt.audio_dump.clear();
    out_->restore();
    if (HasFailure()) fprintf(stderr, "--- output ---\n%s", out_->text().c_str());
  }
  // Opens `type` with the test key; the test's end of its data socket.
  int open(int type, const char* audioType, uint64_t format, uint64_t id = 7) {
    // Starts both ports at 0, so an open that filled in neither would fail the check below that
    // they differ.
    uint16_t data = 0, control = 0;
    EXPECT_EQ(audio_stream_open(type, audioType, format, id, cp_test::streamKey(), &data, &control),
              0);
    EXPECT_NE(data, control);
    return cp_test::peerOf(data);
  }
  // Returns void because ASSERT_EQ needs it. A failed send ends only this helper, and the test
  // goes on to its next wait or check.
  static void send(int fd, const std::vector<uint8_t>& p) {
    ASSERT_EQ(::send(fd, p.data(), p.size(), 0), ssize_t(p.size()));
  }
  // Declared before out_, so it is destroyed after it: the captured output's file lies in this
  // directory.
  TempDir dir_{"vyn-cp-audio"};
  std::unique_ptr<StdoutCapture> out_;
};

// Masks with several bits set are covered too: 0x14 is 0x10 and 0x04 together and gives 8000, not
// the 16000 of 0x10 alone, and 0x1800 still gives 44100 stereo although 0x1000 alone is refused.
TEST(AudioRate, FormatBits) {
  struct Row {
    uint64_t format;
    uint32_t rate, channels;
  } rows[] = {
      {0x8000, 48000, 2}, {0x4000, 48000, 1}, {0x800, 44100, 2}, {0x400, 44100, 1},
      {0x1000, 0, 0},     {0x3000, 0, 0},     {0x0C, 8000, 1},   {0x14, 8000, 1},
      {0x10, 16000, 1},   {0x20, 16000, 2},   {0x40, 24000, 1},  {0x200, 32000, 2},
      {0x2, 0, 0},        {0, 0, 0},          {0x10000, 0, 0},   {0x1800, 44100, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.format);
    // 99 is no valid answer, so the check also proves that a refused format sets the channels to 0
    // rather than leaving them untouched.
    uint32_t ch = 99;
    EXPECT_EQ(audio_rate(r.format, &ch), r.rate);
    EXPECT_EQ(ch, r.channels);
  }
}

// Each input frame is converted as prev + (cur - prev) x phase / 48000: at 48 kHz the queue gets
// the frame before (the first one silence), at 24 kHz every sample twice on both channels.
TEST_F(AudioStreams, ConversionCounts) {
  audio_stream s;
  cp_test::bareStream(&s, 100, Q_MEDIA, 48000, 2);
  std::vector<int16_t> a, b;
  // Left runs from 1 to 480 and right is its negative, so a 0 in the result can only be the
  // silence before the first frame, and swapped channels would show.
  for (int f = 0; f < 480; ++f) {
    a.push_back(int16_t(f + 1));
    a.push_back(int16_t(-f - 1));
    b.push_back(int16_t(1000 + f));
    b.push_back(int16_t(-1000 - f));
  }
  ASSERT_EQ(stream_packet(&s, sealPacket(a, 0, 0).data(), unsigned(sealPacket(a, 0, 0).size()), 5),
            0);
  // 480 stereo frames make 960 samples. They are far below the 4800 frames media needs to start,
  // yet the drain returns them all.
  std::vector<int16_t> got = cp_test::drain(&g_q[Q_MEDIA]);
  ASSERT_EQ(got.size(), 960u);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 0);
  EXPECT_EQ(got[2], 1);
  // The right side of output frame 479 is input frame 478, so -479. Input frame 479 (480, -480) is
  // held back as the starting point for the next packet.
  EXPECT_EQ(got[959], -479);
  // The second argument moves on by the frames of the packet before (480) and the third by one per
  // packet.
  auto pb = sealPacket(b, 480, 1);
  ASSERT_EQ(stream_packet(&s, pb.data(), unsigned(pb.size()), 6), 0);
  got = cp_test::drain(&g_q[Q_MEDIA]);
  ASSERT_EQ(got.size(), 960u);
  EXPECT_EQ(got[0], 480);  // the last frame of the packet before
  EXPECT_EQ(got[1], -480);
  EXPECT_EQ(got[2], 1000);

  audio_stream m;
  cp_test::bareStream(&m, 101, Q_ALTERNATE, 24000, 1);
  std::vector<int16_t> mono(240, 0);
  for (int i = 0; i < 240; ++i) mono[size_t(i)] = int16_t(200 * (i + 1));
  auto pm = sealPacket(mono, 0, 0);
  ASSERT_EQ(stream_packet(&m, pm.data(), unsigned(pm.size()), 7), 0);
  got = cp_test::drain(&g_q[Q_ALTERNATE]);
  ASSERT_EQ(got.size(), 960u);
  for (size_t f = 0; f < 480; ++f) EXPECT_EQ(got[2 * f], got[2 * f + 1]) << f;
  // The first input step goes from 0 to 200: phase 0 gives 0, phase 24000 gives 200 x 24000 /
  // 48000 = 100. The next goes from 200 to 400 and gives 200 and 300.
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[2], 100);  // halfway from silence to 200
  EXPECT_EQ(got[4], 200);
  EXPECT_EQ(got[6], 300);
  // The queue counts frames after conversion: 240 mono samples at 24 kHz became 480.
  EXPECT_EQ(g_q[Q_ALTERNATE].in, 480u);
}

// The empty packet counts as opened and refreshes the last fill; a quiet one (all within +-64)
// refreshes the last fill but not the last sound; a short one is not taken.
TEST_F(AudioStreams, EmptyQuietAndShortPackets) {
  audio_stream s;
  cp_test::bareStream(&s, 100, Q_MEDIA, 48000, 2);
  auto empty = sealPacket({}, 0, 0);
  // 36 bytes is what a packet weighs without any samples, so it is also the shortest length that
  // is taken.
  ASSERT_EQ(empty.size(), 36u);
  EXPECT_EQ(stream_packet(&s, empty.data(), 36, 1000), 0);
  EXPECT_EQ(s.packets, 1u);
  EXPECT_EQ(g_q[Q_MEDIA].fill, 0u);
  EXPECT_EQ(g_q[Q_MEDIA].last_fill, 1000u);
  EXPECT_EQ(g_q[Q_MEDIA].last_sound, 0u);
  // Holds both ends of the quiet range, 64 and -64, so the limit itself still counts as quiet. The
  // 65 in the next packet is the first value beyond it, and one such sample is enough.
  auto quiet = sealPacket({64, -64, 10, -3}, 0, 1);
  EXPECT_EQ(stream_packet(&s, quiet.data(), unsigned(quiet.size()), 2000), 0);
  EXPECT_EQ(g_q[Q_MEDIA].last_fill, 2000u);
  EXPECT_EQ(g_q[Q_MEDIA].last_sound, 0u);
  auto loud = sealPacket({65, 0}, 0, 2);
  EXPECT_EQ(stream_packet(&s, loud.data(), unsigned(loud.size()), 3000), 0);
  EXPECT_EQ(g_q[Q_MEDIA].last_sound, 3000u);
  // The same packet passed one byte short is refused before it touches anything: the count stays
  // at the three taken so far and the last fill at 3000.
  EXPECT_EQ(stream_packet(&s, empty.data(), 35, 4000), -1);
  EXPECT_EQ(s.packets, 3u);
  EXPECT_EQ(g_q[Q_MEDIA].last_fill, 3000u);
}

TEST_F(AudioStreams, NotAuthenticIsCountedAndLoggedOnce) {
  audio_stream s;
  cp_test::bareStream(&s, 102, Q_PROMPTS, 48000, 2);
  // Twelve samples are 24 bytes, so the packet is 60 bytes long and index 40 lies behind the
  // ciphertext. A change in the unencrypted head must fail as well, since it is authenticated too.
  for (size_t flip : {size_t(12), size_t(5), size_t(40)}) {  // ciphertext, head, tag
    auto p = sealPacket({1000, 1000, 2000, 2000, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0);
    p[flip] ^= 0x01;
    EXPECT_EQ(stream_packet(&s, p.data(), unsigned(p.size()), 1), -1);
  }
  auto tail = sealPacket({1000, 1000}, 0, 9);
  tail[tail.size() - 1] ^= 0x80;  // the nonce
  EXPECT_EQ(stream_packet(&s, tail.data(), unsigned(tail.size()), 1), -1);
  // All four changed packets are counted, but none reaches the queue or the packet count, and the
  // log below has one line for the lot.
  EXPECT_EQ(s.not_authentic, 4u);
  EXPECT_EQ(s.packets, 0u);
  EXPECT_EQ(g_q[Q_PROMPTS].in, 0u);
  EXPECT_EQ(out_->count("audio: audio 102: packet not authentic"), 1u);
}

TEST_F(AudioStreams, FullQueueDropsTheOldest) {
  audio_stream s;
  cp_test::bareStream(&s, 100, Q_MEDIA, 48000, 2);
  pthread_mutex_lock(&g_audio_lock);
  // Fills media to 10 frames short of its 96000. The left value is the frame's index for the first
  // thousand, so the value taken later tells which frame is now the oldest.
  for (int i = 0; i < 95990; ++i) q_put(&g_q[Q_MEDIA], int16_t(i % 1000), 0);
  pthread_mutex_unlock(&g_audio_lock);
  // 40 samples are 20 stereo frames: 95990 + 20 = 96010, which is 10 more than fits.
  std::vector<int16_t> pcm(40, 7);
  auto p = sealPacket(pcm, 0, 0);
  ASSERT_EQ(stream_packet(&s, p.data(), unsigned(p.size()), 1), 0);
  EXPECT_EQ(g_q[Q_MEDIA].dropped, 10u);
  EXPECT_EQ(g_q[Q_MEDIA].fill, 96000u);
  // Frames that push others out still count as in, so in is fill plus dropped here: 96000 + 10.
  EXPECT_EQ(g_q[Q_MEDIA].in, 96010u);
  int16_t l, r;
  pthread_mutex_lock(&g_audio_lock);
  ASSERT_EQ(q_take(&g_q[Q_MEDIA], &l, &r), 1);
  pthread_mutex_unlock(&g_audio_lock);
  EXPECT_EQ(l, 10);  // frames 0..9 went
}

TEST_F(AudioStreams, ThresholdAfterRunningDry) {
  audio_queue* q = &g_q[Q_MEDIA];
  int16_t l, r;
  // q_put and q_take are called with the lock held. The checks up to the unlock are all EXPECT,
  // which do not leave the function, so the lock is released even when one fails.
  pthread_mutex_lock(&g_audio_lock);
  // The second round shows that running dry puts the threshold back: 4799 frames again give
  // nothing, and out stays at the 4800 of the first round.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 4799; ++i) q_put(q, 1, 1);
    EXPECT_EQ(q_take(q, &l, &r), 0);
    EXPECT_EQ(q->out, round == 0 ? 0u : 4800u);
    q_put(q, 1, 1);
    int taken = 0;
    while (q_take(q, &l, &r)) ++taken;
    // Once the 4800th frame has opened the queue it plays down to the last one; the threshold does
    // not apply again until it is empty.
    EXPECT_EQ(taken, 4800);
    EXPECT_TRUE(q->waiting);
    EXPECT_EQ(q->dry, uint64_t(round + 1));
    EXPECT_EQ(q_take(q, &l, &r), 0);
    EXPECT_EQ(q->dry, uint64_t(round + 1));  // still waiting: not a new dry event
  }
  pthread_mutex_unlock(&g_audio_lock);
}

TEST_F(AudioStreams, RefusedOpens) {
  uint16_t d = 0, c = 0;
  EXPECT_EQ(audio_stream_open(99, "media", 0x8000, 1, cp_test::streamKey(), &d, &c), -1);
  // 99 and 103 are the neighbours of the accepted types 100 to 102, so both edges are checked.
  EXPECT_EQ(audio_stream_open(103, "media", 0x8000, 1, cp_test::streamKey(), &d, &c), -1);
  EXPECT_EQ(audio_stream_open(100, "media", 0x1000, 1, cp_test::streamKey(), &d, &c), -1);
  EXPECT_TRUE(out_->has("audio: audio 100 (media): format 0x1000 not taken (not LPCM)"));
  EXPECT_FALSE(audio_stream_state(100).in_use);
}

// Types and audio types pick their queue; a second open of a type replaces the first.
TEST_F(AudioStreams, QueuesByTypeAndReopen) {
  struct Row {
    int type;
    const char* audioType;
    int queue;
  } rows[] = {{100, "media", Q_MEDIA},    {100, "telephony", Q_PROMPTS}, {100, "Media", Q_PROMPTS},
              {101, "default", Q_ALTERNATE}, {102, "alert", Q_PROMPTS}, {100, "media", Q_MEDIA}};
  // The audio type is matched exactly: "Media" goes to the prompts where "media" goes to the media
  // queue. Type 100 is opened four times without a close in between, each open replacing the
  // stream before.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.audioType);
    int fd = open(r.type, r.audioType, 0x8000);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(audio_stream_state(r.type).queue, r.queue);
    uint64_t before;
    pthread_mutex_lock(&g_audio_lock);
    // The queues are not reset between rows, so the test compares the growth: 96 samples are 48
    // stereo frames.
    before = g_q[r.queue].in;
    pthread_mutex_unlock(&g_audio_lock);
    send(fd, sealPacket(std::vector<int16_t>(96, 500), 0, 0));
    EXPECT_TRUE(waitUntil([&] { return packetsOf(r.type) == 1; }));
    pthread_mutex_lock(&g_audio_lock);
    EXPECT_EQ(g_q[r.queue].in, before + 48);
    pthread_mutex_unlock(&g_audio_lock);
  }
  // The first media stream was closed when the telephony one replaced it. The one from the last
  // row is still open, so its line has not been written yet.
  EXPECT_EQ(out_->count("audio: audio 100 (media): closed after 1 packets"), 1u);
  EXPECT_TRUE(out_->has("audio: audio 100 (media): 48000 Hz, 2 channel(s) -> media, ports "));
  EXPECT_TRUE(out_->has("audio: audio 101 (default): 48000 Hz, 2 channel(s) -> alternate"));
}

// A closed stream's queue plays what it holds without waiting for the start threshold.
TEST_F(AudioStreams, ClosedStreamPlaysItsRest) {
  int fd = open(101, "default", 0x8000);
  // 400 samples are 200 stereo frames, so five packets leave 1000 in the queue, and each timestamp
  // is 200 after the one before.
  for (int i = 0; i < 5; ++i) send(fd, sealPacket(std::vector<int16_t>(400, 3000), 200u * i, i));
  ASSERT_TRUE(waitUntil([] { return fillOf(Q_ALTERNATE) == 1000; }));
  int16_t l, r;
  pthread_mutex_lock(&g_audio_lock);
  EXPECT_EQ(q_take(&g_q[Q_ALTERNATE], &l, &r), 0);  // below its 2400
  pthread_mutex_unlock(&g_audio_lock);
  audio_stream_close(101);
  EXPECT_FALSE(audio_stream_state(101).in_use);
  int taken = 0;
  pthread_mutex_lock(&g_audio_lock);
  while (q_take(&g_q[Q_ALTERNATE], &l, &r)) ++taken;
  pthread_mutex_unlock(&g_audio_lock);
  // The same 1000 frames that gave nothing before the close now all come out, because closing
  // lifts the wait.
  EXPECT_EQ(taken, 1000);
  EXPECT_TRUE(out_->has("audio: audio 101 (default): closed after 5 packets"));
}

TEST_F(AudioStreams, FeedbackWithTwoStreamsOneSilent) {
  // The id has its top bit set, so it would come back changed if it were handled as a signed
  // number anywhere on the way.
  int media = open(100, "media", 0x800, 0xFEDCBA9876543210ull);
  open(102, "alert", 0x10, 5);
  // The timestamp is above 2^31, so the sample time in the answer must be worked out as an
  // unsigned 32-bit value.
  send(media, sealPacket(std::vector<int16_t>(8, 100), 4000000000u, 0));
  ASSERT_TRUE(waitUntil([] { return packetsOf(100) == 1; }));
  bp_node* a = bp_array();
  // Taking the time of the first packet as the base and passing the current time in makes the
  // elapsed time exactly 100 s, without waiting for it.
  uint64_t first = audio_stream_state(100).first_ms;
  audio_feedback(a, 0x1122334455667788ull, first + 100000);
  ASSERT_EQ(a->count, 2u);
  bp_node* d0 = a->items[0];
  bp_node* d1 = a->items[1];
  EXPECT_EQ(bp_num_or(d0, "type", -1), 100);
  EXPECT_EQ(bp_num_or(d0, "sampleRate", -1), 44100);
  uint64_t v = 0;
  ASSERT_EQ(bp_num(bp_get(d0, "streamConnectionID"), &v), 0);
  EXPECT_EQ(v, 0xFEDCBA9876543210ull);
  ASSERT_EQ(bp_num(bp_get(d0, "timestamp"), &v), 0);
  EXPECT_EQ(v, 0x1122334455667788ull);
  ASSERT_EQ(bp_num(bp_get(d0, "timestampRawNs"), &v), 0);
  EXPECT_EQ(v, (first + 100000) * 1000000ull);
  ASSERT_EQ(bp_num(bp_get(d0, "sampleTime"), &v), 0);
  // 100000 ms at the stream's own 44100 Hz are 4410000 samples, so 4004410000. The rate after
  // conversion, 48000, plays no part.
  EXPECT_EQ(v, uint32_t(4000000000ull + 100000ull * 44100 / 1000));  // modulo 2^32
  EXPECT_EQ(bp_num_or(d1, "type", -1), 102);
  EXPECT_EQ(bp_num_or(d1, "sampleRate", -1), 16000);
  EXPECT_EQ(bp_get(d1, "sampleTime"), nullptr);
  EXPECT_EQ(bp_get(d1, "streamConnectionID"), nullptr);
  // A stream that has had no packet reports its type and sample rate and nothing else.
  EXPECT_EQ(d1->count, 2u);
  bp_free(a);
}

// A receive error ends the thread with one line; the slot stays open until it is closed.
int failingRecv(int, void*, unsigned, int, net_addr*) { return -1; }

TEST_F(AudioStreams, ReceiveErrorEndsTheThreadWithOneLine) {
  // Only the receive call is replaced. Opening still goes through the socket pairs and succeeds,
  // so the failure comes from the running thread.
  audio_net failing = cp_test::kPairNet;
  failing.recvfrom = failingRecv;
  audio_set_net(&failing);
  uint16_t d = 0, c = 0;
  ASSERT_EQ(audio_stream_open(101, "default", 0x8000, 1, cp_test::streamKey(), &d, &c), 0);
  ASSERT_TRUE(out_->waitFor("audio: audio 101: receive failed"));
  EXPECT_TRUE(audio_stream_state(101).in_use);
  audio_stream_close(101);
  // Counted after the close, so a second line written on the way out would be noticed.
  EXPECT_EQ(out_->count("audio: audio 101: receive failed"), 1u);
  EXPECT_TRUE(out_->has("audio: audio 101 (default): closed after 0 packets"));
}

// --audio-dump: one WAV per stream at its own rate and channels, 0600, in the folder whatever the
// iPhone calls its audio type.
TEST_F(AudioStreams, DumpFilesPerStream) {
  TempDir dumps("vyn-cp-dump");
  g_opt.audio_dump = dumps.path();
  // With this mask a file created with the usual mode would be 0644, so finding 0600 shows that
  // the mode is set on purpose.
  umask(022);
  int media = open(100, "media", 0x800);
  // The slashes and dots must become underscores: "../../x" turns into six underscores and an x,
  // and the file stays in the dump folder.
  int nav = open(101, "../../x", 0x10);
  std::vector<int16_t> stereo, mono;
  for (int i = 0; i < 441; ++i) {
    stereo.push_back(int16_t(i));
    stereo.push_back(int16_t(-i));
  }
  for (int i = 0; i < 160; ++i) mono.push_back(int16_t(7 * i));
  for (uint32_t k = 0; k < 3; ++k) send(media, sealPacket(stereo, 441 * k, k));
  for (uint32_t k = 0; k < 2; ++k) send(nav, sealPacket(mono, 160 * k, k));
  ASSERT_TRUE(waitUntil([] { return packetsOf(100) == 3 && packetsOf(101) == 2; }));
  // Both streams are closed before the files are looked at, so nothing is still being written to
  // them.
  audio_stream_close(-1);
  std::string list = vyn::test::runShell("cd '" + dumps.path() + "' && ls");
  std::vector<std::string> files;
  // Splits the listing at its line ends. ls sorts by name, so the file of type 100 comes first and
  // matches the first row of expected values.
  for (size_t at = 0, nl; (nl = list.find('\n', at)) != std::string::npos; at = nl + 1)
    files.push_back(list.substr(at, nl - at));
  ASSERT_EQ(files.size(), 2u) << list;
  EXPECT_EQ(files[0].rfind("carplay-100-media-", 0), 0u) << files[0];
  EXPECT_EQ(files[1].rfind("carplay-101-______x-", 0), 0u) << files[1];
  struct Expect {
    const char* rate;
    const char* channels;
    const char* samples;
  } expect[] = {{"44100", "2", "1323"}, {"16000", "1", "320"}};
  // The sample counts are per channel: 3 x 441 = 1323 for the stereo stream and 2 x 160 = 320 for
  // the mono one. That is the input as sent, not converted to 48000 Hz.
  for (size_t i = 0; i < 2; ++i) {
    std::string path = dumps.file(files[i]);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto soxi = [&](const char* flag) {
      std::string o = vyn::test::runShell(std::string("soxi ") + flag + " '" + path + "'");
      while (!o.empty() && (o.back() == '\n' || o.back() == ' ')) o.pop_back();
      return o;
    };
    EXPECT_EQ(soxi("-r"), expect[i].rate);
    EXPECT_EQ(soxi("-c"), expect[i].channels);
    EXPECT_EQ(soxi("-s"), expect[i].samples);
    EXPECT_EQ(soxi("-b"), "16");
  }
  // The samples in little-endian host order, as sent.
  std::string media_wav = vyn::test::readFile(dumps.file(files[0]));
  ASSERT_GE(media_wav.size(), 48u);
  // The samples start after a 44-byte header and a stereo frame takes 4 bytes, so frame 1 has its
  // left sample at 48 and its right at 50. The low byte comes first, hence 1 here.
  EXPECT_EQ(uint8_t(media_wav[44 + 4]), 1u);     // left of frame 1
  EXPECT_EQ(uint8_t(media_wav[44 + 6]), 0xFFu);  // right of frame 1: -1
}

// The stand-in takes the records the platform takes and refuses the others.
TEST(AudioStandIn, RecordsTakenAndRefused) {
  TempDir sim("vyn-cp-a2i");
  // Set before the library is loaded, and removed at the end so that it does not reach other tests
  // in the process.
  setenv("SIM_DIR", sim.path().c_str(), 1);
  void* lib = dlopen(VYN_A2I_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto open = reinterpret_cast<A2iOpenFn>(dlsym(lib, "A2I_Client_Open"));
  auto close = reinterpret_cast<A2iCloseFn>(dlsym(lib, "A2I_Client_Close"));
  ASSERT_NE(open, nullptr);
  struct Row {
    const char* name;
    uint32_t direction, packages, bytes, channels, rate, word13, word14;
    const char* endpoint;
    int result;
  } rows[] = {
      {"stereo", 0, 3, 4096, 2, 48000, 0x05555555, 2000, "input_stereo_1", 0},
      {"mono legacy", 0, 4, 1024, 1, 44100, 0x05555555, 2000, "input_mono_0", 0},
      {"mono factory", 0, 4, 1024, 1, 44100, 0x0ABABABA, 2000, "input_mono_0", 0},
      {"stereo factory", 0, 3, 4096, 2, 48000, 0x0ABABABA, 2000, "input_stereo_1", 22},
      {"mono other cookie", 0, 4, 1024, 1, 44100, 0x0ABABABB, 2000, "input_mono_0", 22},
      {"capture 132", 1, 8, 2048, 4, 22050, 0x0ABABABA, 132, "/output_multich_0", 0},
      {"capture 2000", 1, 8, 2048, 4, 22050, 0x0ABABABA, 2000, "/output_multich_0", 0},
      {"capture 133", 1, 8, 2048, 4, 22050, 0x0ABABABA, 133, "/output_multich_0", 22},
      {"capture legacy cookie", 1, 8, 2048, 4, 22050, 0x05555555, 2000, "/output_multich_0", 22},
  };
  // Each refused row differs from a taken one in a single field. With direction 0, mono takes two
  // values of word13 but stereo only 0x05555555; with direction 1 it must be 0x0ABABABA, and
  // word14 may be 132 or 2000 but not 133.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    A2iOpenRecord rec;
    // Clears the whole record, so the fields not set below are 0 and not leftovers from the row
    // before.
    memset(&rec, 0, sizeof rec);
    rec.format = A2I_RECORD_FORMAT;
    rec.direction = r.direction;
    rec.word2 = 1;
    rec.packages = r.packages;
    rec.packageBytes = r.bytes;
    rec.channels = r.channels;
    rec.sampleFormat = 2;
    rec.rate = r.rate;
    rec.endpoint = r.endpoint;
    rec.word10 = 1;
    rec.word13 = r.word13;
    rec.word14 = r.word14;
    A2iHandle h = 0;
    EXPECT_EQ(open(&h, &rec), r.result);
    // A refused open is expected to leave no handle, so only a handle that was really given out is
    // closed.
    if (h != 0) close(&h);
  }
  unsetenv("SIM_DIR");
}

}  // namespace
