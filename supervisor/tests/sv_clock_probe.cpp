// vyn_supervisor with the clocks its tests set.
//
// The state refresh runs on "the time the supervisor could run": the monotonic clock less the
// time its thread waited for a processor, so that a busy machine does not age the state file in
// the supervisor's eyes. Every report is noted on that clock as a line
//   "report clock: report N after M ms"
// (M: since the report before), and when the supervisor ends
//   "report clock: longest age M ms"
// (the oldest the state file was at any reading of the clock, the end included).
//
// With "--lasting" the session clock moves on by a minute at every reading, so that every session
// counts as one that lasted (the 60-second rules without waiting for them). Every other argument
// is refused; the supervisor itself is started without arguments.
#include <stdio.h>
#include <string.h>

#include "run_queue.h"
#include "sv_loop.h"
#include "sv_start.h"

namespace {

int64_t minute_per_reading(void*) {
  static int64_t t = 0;
  return t += 61000;
}

uint64_t g_seen_report = 0;
bool g_any_report = false;
uint64_t g_reports = 0;
uint64_t g_longest_age = 0;

uint64_t g_clock_before = 0;

// Read by the supervisor's loop thread only. The thread's own wait is taken (the sum over all
// threads can grow faster than time when several wait at once), and the clock never goes back.
int64_t time_it_could_run(void*) {
  uint64_t now = ms() - vyn::test::threadRunQueueUs() / 1000u;
  if (now < g_clock_before) now = g_clock_before;
  g_clock_before = now;
  // The last report's time is 0 until the first report has read the clock.
  const uint64_t last = sv_last_report_ms();
  if (last != 0) {
    if (!g_any_report || last != g_seen_report) {
      ++g_reports;
      printf("report clock: report %llu after %llu ms\n", static_cast<unsigned long long>(g_reports),
             static_cast<unsigned long long>(g_any_report ? last - g_seen_report : 0));
      g_seen_report = last;
      g_any_report = true;
    }
    if (now - last > g_longest_age) g_longest_age = now - last;
  }
  return static_cast<int64_t>(now);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--lasting") == 0) {
      sv_set_session_clock(vyn_clock{&minute_per_reading, nullptr});
    } else {
      fprintf(stderr, "usage: sv_clock_probe [--lasting]\n");
      return 2;
    }
  }
  sv_set_report_clock(vyn_clock{&time_it_could_run, nullptr});
  char* args[] = {argv[0], nullptr};
  int status = sv_run(1, args);
  time_it_could_run(nullptr);
  printf("report clock: longest age %llu ms\n", static_cast<unsigned long long>(g_longest_age));
  fflush(stdout);
  return status;
}
