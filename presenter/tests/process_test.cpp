// Process helpers: guarded reads, the program's usleep, the log line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "presenter.h"

namespace {

// Does nothing; only its address matters, as the mark by which the test recognises its own signal
// action afterwards.
void marker_handler(int) {}

// Both addresses lie in the first 4096 bytes. The output must keep its 77, since a failed peek
// writes nothing.
TEST(SafePeek, LowAddressesFailWithoutTouchingMemory) {
  uint32_t v = 77;
  EXPECT_EQ(safe_peek(0, &v), -1);
  EXPECT_EQ(safe_peek(4095, &v), -1);
  EXPECT_EQ(v, 77u);
}

TEST(SafePeek, ReadsMappedAndRefusesUnmappedMemory) {
  long page = sysconf(_SC_PAGESIZE);
  // Two pages are mapped and the second is given back, which yields an address known to be
  // unmapped directly behind readable memory.
  void* m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* words = static_cast<uint32_t*>(m);
  words[1] = 0xdeadbeef;
  ASSERT_EQ(munmap(static_cast<char*>(m) + page, page), 0);

  struct sigaction mine = {}, before_segv, before_bus, after_segv, after_bus;
  mine.sa_handler = marker_handler;
  // The marker is installed before the peeks, so finding it afterwards shows that safe_peek puts
  // back whatever action its caller had.
  sigaction(SIGSEGV, &mine, &before_segv);
  sigaction(SIGBUS, &mine, &before_bus);

  uint32_t v = 0;
  EXPECT_EQ(safe_peek(reinterpret_cast<uintptr_t>(&words[1]), &v), 0);
  EXPECT_EQ(v, 0xdeadbeefu);
  v = 5;
  // The fault has to be caught inside safe_peek. If it reached the marker, that would return to
  // the same load and fault again without end.
  EXPECT_EQ(safe_peek(reinterpret_cast<uintptr_t>(m) + page, &v), -1);
  EXPECT_EQ(v, 5u);
  // Both previous actions are back.
  sigaction(SIGSEGV, &before_segv, &after_segv);
  // One call does both jobs: it restores the action from before the test and reports the one in
  // force until now.
  sigaction(SIGBUS, &before_bus, &after_bus);
  EXPECT_EQ(after_segv.sa_handler, marker_handler);
  EXPECT_EQ(after_bus.sa_handler, marker_handler);
  munmap(m, page);
}

// One thread faults on every peek while the other reads good memory. If they shared the armed
// state, one could disarm or divert the other, and a count would fall short of 200 or the process
// would die.
TEST(SafePeek, ArmedStateIsPerThread) {
  long page = sysconf(_SC_PAGESIZE);
  // PROT_NONE keeps the page reserved but unreadable, so no other allocation can land there during
  // the test.
  void* m = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  int ok_a = 0, ok_b = 0;
  std::thread a([&] {
    for (int i = 0; i < 200; ++i) ok_a += safe_peek(reinterpret_cast<uintptr_t>(m), nullptr) == -1;
  });
  std::thread b([&] {
    uint32_t v, mine = 9;
    for (int i = 0; i < 200; ++i) ok_b += safe_peek(reinterpret_cast<uintptr_t>(&mine), &v) == 0;
  });
  a.join();
  b.join();
  EXPECT_EQ(ok_a, 200);
  EXPECT_EQ(ok_b, 200);
  munmap(m, page);
}

// The waits of the program's usleep, counted instead of made.
struct CountedWaits {
  // Static, so the replacement functions need no object; the test clears them before each row.
  static int sleeps, yields;
  static long long slept_ns;
  static int sleep(const struct timespec* ts) {
    ++sleeps;
    slept_ns += static_cast<long long>(ts->tv_sec) * 1000000000LL + ts->tv_nsec;
    return 0;
  }
  static int yield() {
    ++yields;
    return 0;
  }
};
int CountedWaits::sleeps, CountedWaits::yields;
long long CountedWaits::slept_ns;

// Waits of 1 to 100 us count as short whatever the option, and 0 counts as long. Spinning also
// needs fast_wait: 50 us without it is counted short but sleeps once, for 50000 ns.
TEST(Usleep, CountsShortAndLongAndSpinsOnlyShortOnes) {
  struct Row {
    useconds_t us;
    bool fast_wait;
    bool is_short;
    bool spins;  // else it sleeps the whole time
  } rows[] = {
      {0, true, false, false},       {1, true, true, true},        {100, true, true, true},
      {101, true, false, false},     {1500000, true, false, false}, {50, false, true, false},
      {100, false, true, false},     {2000, false, false, false},
  };
  usleep_set_ops({CountedWaits::sleep, CountedWaits::yield});
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.us) + (r.fast_wait ? " us, fast wait" : " us"));
    g_opts.fast_wait = r.fast_wait;
    CountedWaits::sleeps = CountedWaits::yields = 0;
    CountedWaits::slept_ns = 0;
    // The program's counters are running totals, so each row looks at the difference.
    uint32_t s0 = g_usleep_short, l0 = g_usleep_long;
    EXPECT_EQ(usleep(r.us), 0);
    EXPECT_EQ(g_usleep_short - s0, r.is_short ? 1u : 0u);
    EXPECT_EQ(g_usleep_long - l0, r.is_short ? 0u : 1u);
    EXPECT_EQ(CountedWaits::yields, r.spins ? 1 : 0);
    EXPECT_EQ(CountedWaits::sleeps, r.spins ? 0 : 1);
    EXPECT_EQ(CountedWaits::slept_ns, r.spins ? 0 : static_cast<long long>(r.us) * 1000);
  }
  // The real waits and the option are put back, because later tests in this process share them.
  usleep_set_ops(usleep_default_ops());
  g_opts.fast_wait = false;
}

TEST(LogLine, StampTextAndLineEnd) {
  testing::internal::CaptureStdout();
  log_line("ready, waiting for %s (window %lu)", "annexb.fifo", 1024ul);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_GT(out.size(), 3u);
  size_t close = out.find("] ");
  ASSERT_NE(close, std::string::npos) << out;
  EXPECT_EQ(out[0], '[');
  // No character other than a digit may stand between the brackets.
  EXPECT_EQ(out.substr(1, close - 1).find_first_not_of("0123456789"), std::string::npos) << out;
  EXPECT_EQ(out.substr(close + 2), "ready, waiting for annexb.fifo (window 1024)\n");
}

}  // namespace
