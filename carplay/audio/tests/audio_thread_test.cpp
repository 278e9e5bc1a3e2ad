// The main audio thread with nothing to play: it makes no call into the audio library, how long
// it may wait on the test's clock (the media rule and the counters keep their times), and what
// ends the wait early.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cp_audio.h"
#include "cp_audio_kit.h"
#include "cp_audio_net.h"
#include "sandbox_runner.h"
#include "stdout_capture.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

using vyn::test::StdoutCapture;

// The main output the turns feed (the program's is audio_start's own).
audio_output g_out = {"main", "", 0, {0, 0, 0}, 0, 0, 0, false, 48000, 4096, 0.0, 0};

// A library that hands out buffers at once and counts every call.
std::atomic<unsigned> g_calls{0};
int16_t g_buffer[2048];
int countNotify(A2iHandle) {
  ++g_calls;
  return 0;
}
int countGet(A2iHandle, void** b, uint32_t* n) {
  ++g_calls;
  *b = g_buffer;
  *n = sizeof g_buffer;
  return 0;
}
int countWrite(A2iHandle, void*, uint32_t, uint32_t) {
  ++g_calls;
  return 0;
}

// Frames in a queue as a stream left them.
void hold(int queue, int frames, bool waiting, uint64_t at = 0) {
  pthread_mutex_lock(&g_audio_lock);
  for (int i = 0; i < frames; ++i) q_put(&g_q[queue], 1000, 1000);
  g_q[queue].waiting = waiting;
  g_q[queue].last_fill = g_q[queue].last_sound = at;
  pthread_mutex_unlock(&g_audio_lock);
}

// A prompt of `frames` frames over nothing else, mixed and run out (one frame more): the media
// gain is left at 1 - frames / 2400 (plus the one frame's way back), the prompts queue waiting.
void duck(int frames) {
  hold(Q_PROMPTS, frames, false);
  std::vector<int16_t> out(size_t(2 * (frames + 1)));
  mix_main(out.data(), unsigned(frames + 1), 1000);
}

bool wantMedia() {
  return route_state().want_media;
}

// The media of one stream, 480-frame packets at `now`.
void mediaPackets(audio_stream* s, int packets, uint64_t now, uint64_t* counter) {
  for (int k = 0; k < packets; ++k, ++*counter) {
    auto p = cp_test::sealPacket(std::vector<int16_t>(960, 3000), uint32_t(480 * *counter),
                                 *counter);
    ASSERT_EQ(stream_packet(s, p.data(), unsigned(p.size()), now), 0);
  }
}

class MainThread : public ::testing::Test {
 protected:
  void SetUp() override {
    cp_test::resetAudio();
    a2i_table counting{};
    counting.notification = countNotify;
    counting.get_buffer = countGet;
    counting.out_write = countWrite;
    audio_set_a2i(&counting);
    mainOutput();
    g_media_conn = g_prompt_conn = 0;
    g_calls = 0;
    out_ = std::make_unique<StdoutCapture>(dir_.file("out.txt"));
  }
  void TearDown() override {
    out_->restore();
    if (HasFailure()) fprintf(stderr, "--- output ---\n%s", out_->text().c_str());
    audio_stream_close(-1);
    audio_set_net(nullptr);
    audio_set_a2i(nullptr);
    g_out.handle = 0;
    g_media_conn = g_prompt_conn = 0;
    cp_test::resetAudio();
  }
  // The main output as out_open leaves it, past its first two buffers.
  static void mainOutput() {
    g_out.handle = 1;
    g_out.mono = false;
    g_out.packets = 2;
    g_out.last_write = 0;
    g_out.packet_ms = 21;
    g_out.buffer_bytes = 4096;
  }
  vyn::test::TempDir dir_{"vyn-cp-main"};
  std::unique_ptr<StdoutCapture> out_;
};

// Whether a turn feeds the output or waits, for each state the queues and the routing can be in.
TEST_F(MainThread, FeedsOnlyWhatCanSound) {
  struct Case {
    const char* what;
    std::function<void()> set;
    bool feeds;
  };
  const Case cases[] = {
      {"nothing held", [] {}, false},
      {"media below its start threshold", [] { hold(Q_MEDIA, 4799, true); }, false},
      {"media at its start threshold", [] { hold(Q_MEDIA, 4800, true); }, true},
      {"media run empty, not yet noticed", [] { g_q[Q_MEDIA].waiting = false; }, true},
      {"a closed stream's rest below the threshold", [] { hold(Q_MEDIA, 10, false); }, true},
      {"the gain still coming back", [] { duck(24); }, true},
      {"the output's first buffers", [] { g_out.packets = 1; }, true},
      {"prompts for the main output", [] { hold(Q_PROMPTS, 10, false); }, true},
      {"prompts on the prompt output",
       [] {
         hold(Q_PROMPTS, 10, false);
         g_elsewhere = true;
       },
       false},
      {"alternate on the prompt output",
       [] {
         hold(Q_ALTERNATE, 10, false);
         g_elsewhere = true;
       },
       false},
      {"alternate into the music, prompts elsewhere",
       [] {
         hold(Q_ALTERNATE, 10, false);
         g_elsewhere = true;
         g_alt_main = true;
       },
       true},
      {"alternate into the music, without prompts elsewhere",
       [] {
         hold(Q_ALTERNATE, 3000, true);
         g_alt_main = true;
       },
       true},
      {"the output closed",
       [] {
         hold(Q_MEDIA, 6000, false);
         g_out.handle = 0;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cp_test::resetAudio();
    mainOutput();
    c.set();
    uint32_t before = g_out.packets;
    g_calls = 0;
    main_clock clock{1000, 1000};
    unsigned wait = main_turn(&clock, &g_out, 1000);
    if (c.feeds) {
      EXPECT_EQ(wait, 0u);
      EXPECT_EQ(g_out.packets, before + 1);
    } else {
      EXPECT_GT(wait, 0u);
      EXPECT_LE(wait, 1000u);
      EXPECT_EQ(g_calls.load(), 0u) << "the library was asked while nothing could sound";
      EXPECT_EQ(g_out.packets, before);
    }
  }
}

// A queue the mixer emptied is marked dry by one more buffer before the thread waits, so the next
// sound again waits for the start threshold; the gain comes all the way back before the wait.
TEST_F(MainThread, RunsEmptyThenWaits) {
  duck(1200);  // a prompt just ended: the gain at about 0.5
  ASSERT_NEAR(mix_state().gain, 0.5, 0.001);
  hold(Q_MEDIA, 1500, false);
  main_clock clock{1000, 1000};
  uint64_t now = 1000;
  unsigned buffers = 0;
  while (main_turn(&clock, &g_out, now) == 0 && buffers < 100) {
    ++buffers;
    now += 21;
  }
  // 0.5 back to 1 takes 12000 frames: 12 buffers of 1024 frames
  EXPECT_EQ(buffers, 12u);
  EXPECT_DOUBLE_EQ(mix_state().gain, 1.0);
  EXPECT_EQ(g_q[Q_MEDIA].dry, 1u);
  EXPECT_TRUE(g_q[Q_MEDIA].waiting);
  audio_stream s;
  cp_test::bareStream(&s, 100, Q_MEDIA, 48000, 2);
  uint64_t counter = 0;
  mediaPackets(&s, 9, now, &counter);  // 4320 frames: below the threshold
  g_calls = 0;
  EXPECT_GT(main_turn(&clock, &g_out, now), 0u);
  EXPECT_EQ(g_calls.load(), 0u);
  mediaPackets(&s, 1, now, &counter);  // 4800
  EXPECT_EQ(main_turn(&clock, &g_out, now), 0u);
  EXPECT_EQ(g_q[Q_MEDIA].out, 1500u + 1024u);
}

// Driven on the test's clock as the thread drives itself: the media stays wanted while it counts
// as playing (checked every 100 ms), is let go 10 s after it was last heard, and the counters come
// every 30 s, while the idle thread turns about once a second and never calls the library.
TEST_F(MainThread, IdleKeepsTheMediaRuleAndTheCounters) {
  g_media_conn = 0xb9;
  audio_stream s;
  cp_test::bareStream(&s, 100, Q_MEDIA, 48000, 2);
  const uint64_t t0 = 500000;
  uint64_t counter = 0;
  mediaPackets(&s, 10, t0, &counter);  // 4800 frames at t0
  main_clock clock{0, t0};
  uint64_t now = t0, releasedAt = 0, reportAt = 0, heardLast = 0;
  unsigned feeding = 0, idle = 0, callsIdle = 0, longest = 0;
  bool wanted = false;
  while (now < t0 + 45000) {
    unsigned before = g_calls.load();
    size_t reports = out_->count("audio: media: in 4800 out 4800 queued 0 dry 1 dropped 0 frames");
    unsigned wait = main_turn(&clock, &g_out, now);
    if (out_->count("audio: media: in 4800 out 4800 queued 0 dry 1 dropped 0 frames") > reports &&
        reportAt == 0)
      reportAt = now;
    if (wantMedia()) {
      wanted = true;
      heardLast = mix_state().media_heard;
    } else if (wanted && releasedAt == 0) {
      releasedAt = now;
    }
    if (wait == 0) {
      ++feeding;
      now += 21;
    } else {
      ++idle;
      callsIdle += g_calls.load() - before;
      longest = wait > longest ? wait : longest;
      now += wait;
    }
  }
  EXPECT_EQ(feeding, 5u);  // 4800 frames: four buffers and one that runs the queue dry
  EXPECT_EQ(callsIdle, 0u);
  EXPECT_LE(longest, 1000u);
  EXPECT_TRUE(out_->has("audio: the iPhone plays: media connection 0xb9"));
  // the last packet came at t0: the checks within its 300 ms counted it as playing
  EXPECT_GE(heardLast, t0 + 200);
  EXPECT_LT(heardLast, t0 + 300);
  EXPECT_EQ(releasedAt, heardLast + 10000);
  EXPECT_EQ(reportAt, t0 + 30001);
  EXPECT_LE(idle, 60u) << "turns of an idle thread in 45 s";
}

// A thread in the idle wait (up to ten minutes): it returns as soon as something can sound.
class Waiter {
 public:
  Waiter() : state_(std::make_shared<State>()) {
    std::shared_ptr<State> st = state_;
    thread_ = std::thread([st] {
      st->tid = int(syscall(SYS_gettid));
      st->result = main_wait(&g_out, 600000);
      st->done = true;
    });
  }
  ~Waiter() {
    if (state_->done)
      thread_.join();
    else
      thread_.detach();  // left waiting: the test has failed already
  }
  // True once the thread sleeps (in the wait: nothing else in it blocks).
  bool sleeping() const {
    int tid = state_->tid.load();
    if (tid == 0) return false;
    std::string stat = vyn::test::readFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
  }
  bool done() const { return state_->done; }
  int result() const { return state_->result; }

 private:
  struct State {
    std::atomic<int> tid{0};
    std::atomic<bool> done{false};
    std::atomic<int> result{-1};
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

TEST_F(MainThread, WaitEndsWhenSomethingCanSound) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::function<void()> fire;
  };
  static audio_stream bare;
  static uint64_t counter;
  const uint64_t t = 700000;
  const Case cases[] = {
      {"a packet",
       [] {
         cp_test::bareStream(&bare, 100, Q_MEDIA, 48000, 2);
         counter = 0;
       },
       [] { mediaPackets(&bare, 10, 1000, &counter); }},
      {"a closed stream's rest",
       [] {
         audio_set_net(&cp_test::kPairNet);
         uint16_t data = 0, control = 0;
         ASSERT_EQ(audio_stream_open(101, "default", 0x8000, 1, cp_test::streamKey(), &data,
                                     &control),
                   0);
         auto p = cp_test::sealPacket(std::vector<int16_t>(2000, 3000), 0, 0);
         ASSERT_EQ(send(cp_test::peerOf(data), p.data(), p.size(), 0), ssize_t(p.size()));
         ASSERT_TRUE(vyn::test::waitUntil(
             [] {
               pthread_mutex_lock(&g_audio_lock);
               uint32_t fill = g_q[Q_ALTERNATE].fill;
               pthread_mutex_unlock(&g_audio_lock);
               return fill == 1000;
             },
             30000));
       },
       [] { audio_stream_close(101); }},
      {"the prompts back on the main output",
       [t] {
         g_media_conn = 0xb9;
         g_prompt_conn = 0xb8;  // the prompt connection is never granted here
         prompt_check(t);       // quiet: the prompts would go to the prompt output
         ASSERT_TRUE(g_elsewhere);
         hold(Q_PROMPTS, 4800, false, t + 50);
         prompt_check(t + 50);
         hold(Q_PROMPTS, 100, false, t + 2600);
       },
       [t] {
         prompt_check(t + 2600);  // not built within 2.5 s
         EXPECT_FALSE(g_elsewhere);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cp_test::resetAudio();
    mainOutput();
    c.prepare();
    if (HasFatalFailure()) return;
    pthread_mutex_lock(&g_audio_lock);
    bool quiet = main_quiet_locked(&g_out);
    pthread_mutex_unlock(&g_audio_lock);
    ASSERT_TRUE(quiet);
    auto w = std::make_unique<Waiter>();
    ASSERT_TRUE(vyn::test::waitUntil([&w] { return w->sleeping(); }, 30000));
    c.fire();
    ASSERT_TRUE(vyn::test::waitUntil([&w] { return w->done(); }, 30000)) << "still waiting";
    EXPECT_EQ(w->result(), 1);
    pthread_mutex_lock(&g_audio_lock);
    quiet = main_quiet_locked(&g_out);
    pthread_mutex_unlock(&g_audio_lock);
    EXPECT_FALSE(quiet);
    g_media_conn = g_prompt_conn = 0;
  }
  // nothing to play: the wait runs out
  cp_test::resetAudio();
  EXPECT_EQ(main_wait(&g_out, 1), 0);
}

}  // namespace
