// The clock module of the test builds: the host's (virtual) clock in place of the system's.
#include "hmi_clock.h"
#include "sim_hmi_clock.h"

namespace vyn::hmi {

namespace {

struct Waiter {
  std::mutex* mu;
  std::condition_variable* cv;
};

void wake(void* arg) {
  auto* w = static_cast<Waiter*>(arg);
  std::lock_guard<std::mutex> g(*w->mu);
  w->cv->notify_all();
}

}  // namespace

int64_t monoMs() { return vyn_sim_hmi_mono_ms(); }
int64_t wallMs() { return vyn_sim_hmi_wall_ms(); }

bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline_ms,
               const bool& stop) {
  Waiter w{lock.mutex(), &cv};
  // The host calls wake() with its own lock held, so the listener is (un)registered unlocked.
  lock.unlock();
  vyn_sim_hmi_listen(wake, &w);
  lock.lock();
  while (!stop && monoMs() < deadline_ms) cv.wait(lock);
  bool came = !stop;
  lock.unlock();
  vyn_sim_hmi_unlisten(wake, &w);
  lock.lock();
  return came;
}

void announceWait(const void* token, int64_t deadline_ms) { vyn_sim_hmi_expect(token, deadline_ms); }
void waitDone(const void* token) { vyn_sim_hmi_done(token); }

}  // namespace vyn::hmi
