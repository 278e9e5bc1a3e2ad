// The stack's operating-system port: mailbox bounds, timed waits on the monotonic clock, and the
// per-thread semaphores of detached threads.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "cp_net_lwip.h"
#include "cp_port.h"
#include "lwip/sys.h"
#include "wait_until.h"

namespace {

uint64_t mono_ms() { return static_cast<uint64_t>(vyn::test::monoMs()); }

void* entry(uintptr_t n) { return reinterpret_cast<void*>(n); }

TEST(CpPort, MailboxOfSizeZeroHolds32AndThe33rdPostWaitsForAFetch) {
  sys_mbox_t box;
  ASSERT_EQ(sys_mbox_new(&box, 0), ERR_OK);
  for (uintptr_t i = 1; i <= 32; ++i) ASSERT_EQ(sys_mbox_trypost(&box, entry(i)), ERR_OK);
  EXPECT_EQ(sys_mbox_trypost(&box, entry(99)), ERR_MEM);
  EXPECT_EQ(sys_mbox_trypost_fromisr(&box, entry(99)), ERR_MEM);

  std::atomic<bool> posted{false};
  std::thread poster([&] {
    sys_mbox_post(&box, entry(33));
    posted = true;
  });
  // A post into a full mailbox must not get through on its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(posted.load());

  void* got = nullptr;
  ASSERT_NE(sys_arch_mbox_fetch(&box, &got, 0), SYS_ARCH_TIMEOUT);
  EXPECT_EQ(got, entry(1));
  poster.join();
  EXPECT_TRUE(posted.load());
  // Oldest first across the wrap of the ring.
  for (uintptr_t i = 2; i <= 33; ++i) {
    ASSERT_EQ(sys_arch_mbox_tryfetch(&box, &got), 0u);
    EXPECT_EQ(got, entry(i));
  }
  EXPECT_EQ(sys_arch_mbox_tryfetch(&box, &got), SYS_MBOX_EMPTY);
  sys_mbox_free(&box);
}

TEST(CpPort, SemaphoreSignalledDuringATimedWaitGivesTheTimeWaited) {
  sys_sem_t sem;
  ASSERT_EQ(sys_sem_new(&sem, 0), ERR_OK);
  std::promise<void> waiting;
  uint64_t outer = 0;
  u32_t result = 0;
  std::thread waiter([&] {
    waiting.set_value();
    uint64_t t0 = mono_ms();
    result = sys_arch_sem_wait(&sem, 60000);
    outer = mono_ms() - t0;
  });
  waiting.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  sys_sem_signal(&sem);
  waiter.join();
  ASSERT_NE(result, SYS_ARCH_TIMEOUT);
  EXPECT_LE(result, outer + 1);
  sys_sem_free(&sem);
}

TEST(CpPort, CountsAreTakenOneByOne) {
  sys_sem_t sem;
  ASSERT_EQ(sys_sem_new(&sem, 2), ERR_OK);
  EXPECT_NE(sys_arch_sem_wait(&sem, 10), SYS_ARCH_TIMEOUT);
  EXPECT_NE(sys_arch_sem_wait(&sem, 10), SYS_ARCH_TIMEOUT);
  EXPECT_EQ(sys_arch_sem_wait(&sem, 10), SYS_ARCH_TIMEOUT);
  sys_sem_free(&sem);
}

// The wall clock read by the port is an hour behind the kernel's: a port that measured its
// deadlines on it would see them long past and end every wait at once.
int wall_clock_an_hour_back(clockid_t id, struct timespec* ts) {
  int rc = clock_gettime(id, ts);
  if (id == CLOCK_REALTIME) ts->tv_sec -= 3600;
  return rc;
}

TEST(CpPort, AStepOfTheWallClockChangesNoTimeOut) {
  cp_port_set_gettime(wall_clock_an_hour_back);
  sys_sem_t sem;
  ASSERT_EQ(sys_sem_new(&sem, 0), ERR_OK);
  sys_mbox_t box;
  ASSERT_EQ(sys_mbox_new(&box, 4), ERR_OK);

  uint64_t t0 = mono_ms();
  EXPECT_EQ(sys_arch_sem_wait(&sem, 150), SYS_ARCH_TIMEOUT);
  EXPECT_GE(mono_ms() - t0, 150u);

  void* got = entry(7);
  t0 = mono_ms();
  EXPECT_EQ(sys_arch_mbox_fetch(&box, &got, 150), SYS_ARCH_TIMEOUT);
  EXPECT_GE(mono_ms() - t0, 150u);
  EXPECT_EQ(got, entry(7));  // nothing stored on a time-out

  // A socket's receive time-out waits on the same clock.
  net_init();
  uint16_t port = 0;
  int s = net_udp(0, &port);
  ASSERT_GE(s, 0);
  char buf[8];
  t0 = mono_ms();
  EXPECT_EQ(net_recvfrom(s, buf, sizeof buf, 150, nullptr), -2);
  EXPECT_GE(mono_ms() - t0, 150u);
  net_close(s);

  sys_mbox_free(&box);
  sys_sem_free(&sem);
  cp_port_set_gettime(nullptr);
}

TEST(CpPort, ADetachedThreadsSemaphoreIsFreedWhenItEnds) {
  int before = cp_port_sems_alive();
  std::promise<std::pair<bool, int>> seen;
  sys_thread_new(
      "sem-user",
      [](void* arg) {
        sys_sem_t* a = cp_thread_sem();
        sys_sem_t* b = cp_thread_sem();
        static_cast<std::promise<std::pair<bool, int>>*>(arg)->set_value(
            {a == b && sys_sem_valid(a), cp_port_sems_alive()});
      },
      &seen, 0, 0);
  std::pair<bool, int> inside = seen.get_future().get();
  EXPECT_TRUE(inside.first);
  EXPECT_EQ(inside.second, before + 1);
  // The thread ends right after its answer; its semaphore goes with it.
  uint64_t give_up = mono_ms() + 20000;
  while (cp_port_sems_alive() != before && mono_ms() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(cp_port_sems_alive(), before);
}

}  // namespace
