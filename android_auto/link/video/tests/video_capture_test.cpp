#include "video_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;

void count_acks(void* session, uint32_t n) { *static_cast<uint32_t*>(session) += n; }

Bytes config_unit() { return {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 0, 0, 0, 1, 0x68, 0xce}; }
Bytes idr_frame(size_t size = 64) {
  Bytes b(size, 0x11);
  b[0] = 0; b[1] = 0; b[2] = 0; b[3] = 1; b[4] = 0x65;
  return b;
}
Bytes p_frame(size_t size = 64) {
  Bytes b(size, 0x22);
  b[0] = 0; b[1] = 0; b[2] = 0; b[3] = 1; b[4] = 0x41;
  return b;
}
// A live capture on `fd` with no padding and the default frame limit, whatever the environment.
void live_on(vyn::Capture& c, int fd) {
  c.live = true;
  c.video = fd;
  c.nextLog = 1LL << 62;  // no depth lines
  c.pad = 0;
  c.frameLimit = vyn::kLiveQueueFrameDefault;
}
void stop_writer(vyn::Capture& c, std::thread& writer) {
  {
    std::lock_guard<std::mutex> lock(c.queue.mutex);
    c.queue.stop = true;
    c.queue.cv.notify_all();
  }
  writer.join();
}
int nal_type(const Bytes& unit) {
  size_t i = unit[2] == 1 ? 3 : 4;
  return unit[i] & 0x1F;
}

struct LiveFixture : ::testing::Test {
  void SetUp() override {
    unsetenv("VYN_AA_LIVE_FRAMES");
    unsetenv("VYN_AA_PAD");
    c.live = true;
    c.maxFrames = 0xFFFFFFFF;
    c.consumed = count_acks;
    c.session = &acks;
    c.nextLog = 1LL << 62;  // no depth lines
  }
  // Settings are read from the environment once per capture: none of them outlives the test.
  void TearDown() override {
    unsetenv("VYN_AA_LIVE_FRAMES");
    unsetenv("VYN_AA_PAD");
  }
  void push(const Bytes& u, bool config) {
    std::lock_guard<std::mutex> lock(c.mutex);
    vyn::live_enqueue(c, u.data(), static_cast<uint32_t>(u.size()), config, 0);
  }
  vyn::Capture c;
  uint32_t acks = 0;
};

TEST(Trailer, PaddingAndDelimiter) {
  struct Case {
    long pad;
    size_t length;
    size_t total;  // frame plus trailer
  } cases[] = {
      {0, 100, 106}, {8192, 8185, 8192}, {8192, 8186, 8186}, {8192, 9000, 9000},
      {8192, 100, 8192}, {7, 1, 1}, {7, 0, 7},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.pad) + "/" + std::to_string(k.length));
    Bytes unit(k.length, 0x33);
    vyn::append_trailer(unit, k.pad, k.length);
    ASSERT_EQ(unit.size(), k.total);
    EXPECT_EQ(vyn::trailer_size(k.pad, k.length), k.total - k.length);
    if (k.pad == 0) {
      EXPECT_EQ(Bytes(unit.end() - 6, unit.end()), (Bytes{0, 0, 0, 1, 0x09, 0xF0}));
    } else if (k.total > k.length) {
      EXPECT_EQ(Bytes(unit.begin() + k.length, unit.begin() + k.length + 5),
                (Bytes{0, 0, 0, 1, 0x0C}));
      for (size_t i = k.length + 5; i + 1 < unit.size(); ++i) ASSERT_EQ(unit[i], 0xFF);
      EXPECT_EQ(unit.back(), 0x80);
    }
  }
}

TEST(Settings, FrameLimitAndPadWords) {
  struct {
    const char* v;
    long frames;
    long pad;
  } cases[] = {
      {nullptr, 45, 0}, {"", 45, 0},       {"0", 0, 0},         {"20000", 45, 20000},
      {"-5", 45, 0},    {"abc", 0, 0},     {"12fps", 12, 12},   {"+30", 30, 30},
      {"10000", 10000, 10000},              {"65536", 45, 65536}, {"65537", 45, 0},
      {"8192", 8192, 8192},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.v ? k.v : "<unset>");
    EXPECT_EQ(vyn::live_max_frames(k.v), k.frames);
    EXPECT_EQ(vyn::pad_from(k.v), k.pad);
  }
}

TEST_F(LiveFixture, FullQueueDropsUntilKeyFrameAndKeepsTheConfiguration) {
  push(config_unit(), true);
  push(idr_frame(), false);
  for (int i = 0; i < 43; ++i) push(p_frame(), false);  // 45 units queued
  ASSERT_EQ(c.queue.units.size(), 45u);
  EXPECT_EQ(acks, 0u);

  push(p_frame(), false);  // starts a drop run
  push(p_frame(), false);
  EXPECT_TRUE(c.queue.dropping);
  EXPECT_EQ(c.queue.dropRuns, 1u);
  EXPECT_EQ(c.queue.dropped, 2u);
  EXPECT_EQ(acks, 2u);

  push(idr_frame(), false);  // ends it: every queued frame goes, the configuration stays in front
  EXPECT_FALSE(c.queue.dropping);
  EXPECT_EQ(c.queue.dropRuns, 1u);
  ASSERT_EQ(c.queue.units.size(), 2u);
  EXPECT_EQ(nal_type(c.queue.units[0]), 7);  // SPS first
  EXPECT_FALSE(c.queue.ackFlags[0]);
  EXPECT_EQ(nal_type(c.queue.units[1]), 5);
  EXPECT_EQ(acks, 2u + 44u);  // each frame the phone sent so far is acknowledged exactly once
  EXPECT_EQ(c.queue.dropped, 2u + 44u);
  EXPECT_EQ(c.queue.queuedBytes, config_unit().size() + idr_frame().size() + 6);

  push(p_frame(), false);  // queued normally again
  EXPECT_EQ(c.queue.units.size(), 3u);
}

// A configuration at a full queue: evicting from the front would drop the only parameter sets
// while the frames that need them stay. Instead the queued frames go, the new configuration
// replaces the queued one, and the frames after it are dropped until a key frame (they may refer
// to the evicted ones). Each frame is acknowledged exactly once.
TEST_F(LiveFixture, ConfigurationAtAFullQueueNeverLeavesFramesWithoutTheirParameterSets) {
  push(config_unit(), true);
  push(idr_frame(), false);
  for (int i = 0; i < 43; ++i) push(p_frame(), false);  // 45 units queued
  Bytes cfg2 = config_unit();
  cfg2.push_back(0x99);  // another picture size
  push(cfg2, true);
  ASSERT_EQ(c.queue.units.size(), 1u);
  EXPECT_EQ(c.queue.units[0], cfg2);
  EXPECT_FALSE(c.queue.ackFlags[0]);
  EXPECT_EQ(acks, 44u);
  EXPECT_EQ(c.queue.dropped, 45u);  // 44 frames and the superseded configuration
  EXPECT_EQ(c.queue.queuedBytes, cfg2.size());
  EXPECT_TRUE(c.queue.dropping);
  EXPECT_EQ(c.queue.dropRuns, 1u);

  push(p_frame(), false);  // refers to evicted pictures: dropped and acknowledged
  EXPECT_EQ(c.queue.units.size(), 1u);
  EXPECT_EQ(acks, 45u);
  push(idr_frame(), false);  // a new chain: the run ends, queued behind its configuration
  EXPECT_FALSE(c.queue.dropping);
  ASSERT_EQ(c.queue.units.size(), 2u);
  EXPECT_EQ(c.queue.units[0], cfg2);
  EXPECT_EQ(nal_type(c.queue.units[1]), 5);
  EXPECT_EQ(acks, 45u);
}

TEST_F(LiveFixture, ConfigurationAtAFullQueueOfConfigurationsOnlyDropsNoFrame) {
  setenv("VYN_AA_LIVE_FRAMES", "2", 1);
  push(config_unit(), true);
  push(config_unit(), true);
  push(config_unit(), true);  // full: the queued ones are superseded, no drop run
  EXPECT_EQ(c.queue.units.size(), 1u);
  EXPECT_FALSE(c.queue.dropping);
  EXPECT_EQ(c.queue.dropRuns, 0u);
  push(p_frame(), false);
  EXPECT_EQ(c.queue.units.size(), 2u);
}

// Each queued frame is held in one buffer of exactly its size with the trailer: the trailer
// never makes the queue copy the frame a second time. Frames are queued whole, key frame or not.
TEST_F(LiveFixture, QueuedFramesAreCopiedOnceWithRoomForTheirTrailer) {
  struct Case {
    const char* pad;
    size_t length;
    size_t total;
  } cases[] = {{"0", 5000, 5006}, {"8192", 100, 8192}, {"8192", 9000, 9000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.pad) + "/" + std::to_string(k.length));
    vyn::Capture fresh;
    fresh.live = true;
    fresh.maxFrames = 0xFFFFFFFF;
    fresh.nextLog = 1LL << 62;
    setenv("VYN_AA_PAD", k.pad, 1);
    for (const Bytes& f : {idr_frame(k.length), p_frame(k.length)}) {
      std::lock_guard<std::mutex> lock(fresh.mutex);
      vyn::live_enqueue(fresh, f.data(), static_cast<uint32_t>(f.size()), false, 0);
    }
    ASSERT_EQ(fresh.queue.units.size(), 2u);
    for (const Bytes& u : fresh.queue.units) {
      EXPECT_EQ(u.size(), k.total);
      EXPECT_EQ(u.capacity(), k.total);
    }
    EXPECT_EQ(nal_type(fresh.queue.units[0]), 5);
    EXPECT_EQ(nal_type(fresh.queue.units[1]), 1);
    EXPECT_EQ(fresh.queue.queuedBytes, 2 * k.total);
  }
}

TEST_F(LiveFixture, ByteLimitAloneWhenFrameLimitIsZero) {
  setenv("VYN_AA_LIVE_FRAMES", "0", 1);
  push(config_unit(), true);
  push(idr_frame(), false);
  for (int i = 0; i < 100; ++i) push(p_frame(1000), false);
  EXPECT_EQ(c.queue.units.size(), 102u);
  EXPECT_FALSE(c.queue.dropping);
  // 1 MiB frames: the fourth one no longer fits in 3 MiB.
  push(p_frame(1 << 20), false);
  push(p_frame(1 << 20), false);
  push(p_frame(1 << 20), false);
  EXPECT_TRUE(c.queue.dropping);
  EXPECT_LE(c.queue.queuedBytes, vyn::kLiveQueueByteLimit);
}

TEST_F(LiveFixture, ConfigurationIsNeverPaddedNorAcknowledged) {
  setenv("VYN_AA_PAD", "8192", 1);
  push(config_unit(), true);
  push(idr_frame(100), false);
  ASSERT_EQ(c.queue.units.size(), 2u);
  EXPECT_EQ(c.queue.units[0], config_unit());
  EXPECT_EQ(c.queue.units[1].size(), 8192u);
}

TEST(Save, UnitChecks) {
  struct Case {
    Bytes unit;
    bool accepted;
  } cases[] = {
      {{0, 0, 0, 1}, true},
      {{0, 0, 1, 0x65}, true},
      {{0, 0, 2, 0x65, 1}, false},
      {{0, 0, 1}, false},
      {Bytes(vyn::kLargestUnit + 1, 0), false},
  };
  cases[4].unit[3] = 1;
  for (const Case& k : cases) {
    vyn::Capture c;
    c.live = true;
    c.maxFrames = 0xFFFFFFFF;
    c.nextLog = 1LL << 62;
    vyn::save(c, k.unit.data(), static_cast<uint32_t>(k.unit.size()), 0, false, 0);
    EXPECT_EQ(c.invalid, k.accepted ? 0 : 1) << k.unit.size();
    EXPECT_EQ(c.queue.units.size(), k.accepted ? 1u : 0u);
  }
}

TEST(Save, FileModeWritesUnitsAndList) {
  vyn::test::TempDir dir("vyn-capture");
  std::string h264 = dir.file("cap.h264"), csv = dir.file("cap.csv");
  vyn::Capture c;
  c.video = open(h264.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  c.list = open(csv.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(c.video, 0);
  Bytes cfg = config_unit(), f1 = idr_frame(100), f2 = p_frame(50);
  vyn::save(c, cfg.data(), static_cast<uint32_t>(cfg.size()), 77, true, 0);
  vyn::save(c, f1.data(), static_cast<uint32_t>(f1.size()), 1000, false, 0);
  vyn::save(c, f2.data(), static_cast<uint32_t>(f2.size()), 2000, false, 0);
  close(c.video);
  close(c.list);
  EXPECT_EQ(c.frames, 2u);
  EXPECT_EQ(c.configs, 1u);
  EXPECT_EQ(c.bytes, cfg.size() + f1.size() + f2.size());
  FILE* f = fopen(csv.c_str(), "r");
  char text[512] = {};
  ASSERT_GT(fread(text, 1, sizeof text - 1, f), 0u);
  fclose(f);
  EXPECT_STREQ(text, "config,0,0,0,14\nframe,0,1000,14,100\nframe,1,2000,114,50\n");
  f = fopen(h264.c_str(), "rb");
  Bytes all(300);
  all.resize(fread(all.data(), 1, all.size(), f));
  fclose(f);
  Bytes expect = cfg;
  expect.insert(expect.end(), f1.begin(), f1.end());
  expect.insert(expect.end(), f2.begin(), f2.end());
  EXPECT_EQ(all, expect);
}

TEST(Save, FileModeByteLimitAndFrameLimit) {
  vyn::Capture c;
  c.video = open("/dev/null", O_WRONLY);
  c.list = open("/dev/null", O_WRONLY);
  c.maxFrames = 5;
  Bytes big = idr_frame(vyn::kLargestUnit);
  for (int i = 0; i < 4; ++i) vyn::save(c, big.data(), static_cast<uint32_t>(big.size()), 0, false, 0);
  EXPECT_EQ(c.frames, 4u);  // exactly 8 MiB
  EXPECT_EQ(c.invalid, 0);
  Bytes small = p_frame(8);
  vyn::save(c, small.data(), 8, 0, false, 0);
  EXPECT_EQ(c.invalid, 1);  // one byte more than 8 MiB
  close(c.video);
  close(c.list);
}

TEST(Writer, WritesInOrderAndAcknowledgesAfterWriting) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  fcntl(p[1], F_SETFL, O_NONBLOCK);
  vyn::Capture c;
  uint32_t acks = 0;
  c.live = true;
  c.video = p[1];
  c.consumed = count_acks;
  c.session = &acks;
  c.nextLog = 1LL << 62;
  c.pad = 0;  // whatever the environment holds
  c.frameLimit = vyn::kLiveQueueFrameDefault;
  std::thread writer([&] { vyn::live_writer(c); });
  // Larger than the pipe even at its largest: EAGAIN and waits.
  Bytes cfg = config_unit(), f = idr_frame(vyn::kFifoPipeMax + 100000);
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    vyn::live_enqueue(c, cfg.data(), static_cast<uint32_t>(cfg.size()), true, 0);
    vyn::live_enqueue(c, f.data(), static_cast<uint32_t>(f.size()), false, 0);
  }
  Bytes got;
  uint8_t buf[4096];
  bool timed_out = false;
  while (got.size() < cfg.size() + f.size() + 6) {
    struct pollfd w = {p[0], POLLIN, 0};
    if (poll(&w, 1, 10000) != 1) {  // only a hang guard: the writer never stalls this long
      timed_out = true;
      break;
    }
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  Bytes expect = cfg;
  expect.insert(expect.end(), f.begin(), f.end());
  expect.insert(expect.end(), vyn::aud, vyn::aud + 6);
  EXPECT_EQ(got, expect);
  for (int i = 0; i < 200 && __atomic_load_n(&acks, __ATOMIC_SEQ_CST) == 0; ++i) usleep(5000);
  stop_writer(c, writer);
  ASSERT_FALSE(timed_out) << "the writer stopped short: " << got.size() << " bytes";
  EXPECT_EQ(acks, 1u);  // the frame, not the configuration
  // What the FIFO was handed whole is counted for the end line.
  EXPECT_EQ(c.frames, 1u);
  EXPECT_EQ(c.configs, 1u);
  EXPECT_EQ(c.bytes, expect.size());
  close(p[0]);
  close(p[1]);
}

// The pipe grows to take a whole unit in one write, never past its bound and never back.
TEST(Writer, PipeGrowsToHoldTheLargestUnitUpToItsBound) {
  struct Step {
    size_t unit, size;  // the unit written, the pipe's size after it
  };
  const Step steps[] = {{40000, 65536},   {65536, 65536},           {65537, 131072},
                        {100000, 131072}, {40000, 131072},          {200000, 262144},
                        {vyn::kFifoPipeMax + 1, vyn::kFifoPipeMax}, {5, vyn::kFifoPipeMax}};
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(p[1], F_GETPIPE_SZ), 65536) << "the system's default pipe";
  size_t have = 65536;
  for (const Step& s : steps) {
    have = vyn::fit_pipe(p[1], s.unit, have);
    EXPECT_EQ(have, s.size) << "after a unit of " << s.unit;
    EXPECT_EQ(static_cast<size_t>(fcntl(p[1], F_GETPIPE_SZ)), s.size) << s.unit;
  }
  EXPECT_EQ(vyn::fit_pipe(-1, 100000, 0), 0u) << "no pipe: nothing to grow";
  close(p[0]);
  close(p[1]);

  // The writer grows the FIFO before it writes: a unit the default pipe cannot hold lands whole.
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  fcntl(p[1], F_SETFL, O_NONBLOCK);
  vyn::Capture c;
  live_on(c, p[1]);
  std::thread writer([&] { vyn::live_writer(c); });
  Bytes f = idr_frame(150000);
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    vyn::live_enqueue(c, f.data(), static_cast<uint32_t>(f.size()), false, 0);
  }
  // Once the writer counted the unit it is in the pipe, which nobody read yet.
  EXPECT_TRUE(vyn::test::waitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(c.mutex);
        return c.frames == 1;
      },
      20000));
  int queued = 0;
  ASSERT_EQ(ioctl(p[0], FIONREAD, &queued), 0);
  EXPECT_EQ(static_cast<size_t>(queued), f.size() + 6);
  EXPECT_EQ(fcntl(p[1], F_GETPIPE_SZ), 262144);
  stop_writer(c, writer);
  close(p[0]);
  close(p[1]);
}

TEST(Writer, ReusedBuffersCarryNothingOfEarlierUnits) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  vyn::Capture c;
  live_on(c, p[1]);
  std::thread writer([&] { vyn::live_writer(c); });
  // One unit at a time, each read back before the next goes in, so later units land in the
  // buffers of earlier ones: larger, smaller and larger again, each with its own filling.
  const size_t sizes[] = {9000, 40, 3000, 12000, 5, 700, 9000, 64};
  bool timed_out = false;
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0] && !timed_out; ++i) {
    Bytes f = p_frame(sizes[i] < 5 ? 5 : sizes[i]);
    for (size_t k = 5; k < f.size(); ++k) f[k] = static_cast<uint8_t>(i * 31 + k);
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      vyn::live_enqueue(c, f.data(), static_cast<uint32_t>(f.size()), false, 0);
    }
    Bytes expect = f, got;
    expect.insert(expect.end(), vyn::aud, vyn::aud + 6);
    uint8_t buf[4096];
    while (got.size() < expect.size()) {
      struct pollfd w = {p[0], POLLIN, 0};
      if (poll(&w, 1, 10000) != 1) {  // only a hang guard
        timed_out = true;
        break;
      }
      ssize_t n = read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, expect) << "unit " << i;
  }
  stop_writer(c, writer);
  ASSERT_FALSE(timed_out);
  EXPECT_LE(c.queue.spares.size(), vyn::kLiveQueueSpares);
  close(p[0]);
  close(p[1]);
}

TEST(Writer, ReaderGoneEndsTheWriterAndMarksInvalid) {
  signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  close(p[0]);
  vyn::Capture c;
  live_on(c, p[1]);
  Bytes f = idr_frame();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    vyn::live_enqueue(c, f.data(), static_cast<uint32_t>(f.size()), false, 0);
  }
  testing::internal::CaptureStdout();
  vyn::live_writer(c);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.invalid, 1);
  EXPECT_NE(out.find("AA_LIVE_WRITER_FAILED errno=32\n"), std::string::npos) << out;
  EXPECT_EQ(c.frames, 0u);  // a unit not written whole is not counted
  close(p[1]);
}

}  // namespace
