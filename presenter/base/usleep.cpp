// The program's own usleep: it takes the place of the C library's for the whole process, the
// multimedia, KD and window libraries included. With fast wait on, short sleeps spin.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "presenter.h"

namespace {

int sleep_whole(const struct timespec* ts) { return nanosleep(ts, nullptr); }

UsleepOps g_usleep_ops = {sleep_whole, sched_yield};

}  // namespace

UsleepOps usleep_default_ops() { return {sleep_whole, sched_yield}; }
void usleep_set_ops(UsleepOps ops) { g_usleep_ops = ops; }

extern "C" __attribute__((visibility("default"))) int usleep(useconds_t us) {
  bool is_short = us >= 1 && us <= 100;
  if (is_short) {
    ++g_usleep_short;
  } else {
    ++g_usleep_long;
  }
  if (is_short && g_opts.fast_wait) {
    for (int i = 0; i < 2000; ++i) __builtin_ia32_pause();
    g_usleep_ops.yield();
    return 0;
  }
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(us / 1000000);
  ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
  return g_usleep_ops.sleep(&ts);
}
