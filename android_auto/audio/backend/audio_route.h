// Runner of the audio-connection program ("sndlink"), which asks the car to build or remove one of
// its audio connections on the car bus. Each request is a job on a short-lived detached worker
// thread that runs the program through the shell (one run at a time in the whole process), logs
// its output, retries a failed build with growing delays and reports through callbacks.
//
// Jobs outlive nothing they point to: every job reaches its route and its callbacks only through
// a shared link (RouteLink) whose lock is held while the route is read or a callback runs. The
// route's owner calls disarm() before it goes (the destructor does it too): from then on no job
// calls back, builds that were cancelled stay cancelled, and a queued remove still runs its
// program (nothing is reported; the supervisor removes connections left built after the session).
//
// Threads and locks:
// - configure() runs once before any job exists; path and suffix are only read afterwards.
// - `lock` guards generation and the pending-build record; RouteLink::lock guards the link's
//   route pointer and is taken before `lock` (jobStale, buildFinished through the link) and before
//   whatever a callback takes (the backend's routeLock). g_execLock guards g_execRunning and is
//   never held with another lock. No lock is held while the program runs.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <memory>
#include <string>

namespace vyn {

class AudioRoute;

// The link between a route and its jobs (see the header comment).
struct RouteLink {
  RouteLink();
  ~RouteLink();
  RouteLink(const RouteLink&) = delete;
  RouteLink& operator=(const RouteLink&) = delete;

  pthread_mutex_t lock;
  AudioRoute* route = nullptr;  // null once disarmed
  uint32_t finalGeneration = 0;  // the route's generation when it was disarmed
};

// One run of the program (and its retries), owned by its worker thread.
struct RouteJob {
  std::string command;
  int32_t retries = 0;
  int32_t delayMs = 0;
  int32_t maxLines = 20;
  void (*onSuccess)(void*) = nullptr;
  void* successArg = nullptr;
  void (*onDone)(void*) = nullptr;
  void* doneArg = nullptr;
  AudioRoute* owner = nullptr;        // never followed: the link is
  std::shared_ptr<RouteLink> link;
  uint32_t generation = 0;
  bool tracked = false;
};

class AudioRoute {
 public:
  AudioRoute();
  ~AudioRoute();  // disarm()
  AudioRoute(const AudioRoute&) = delete;
  AudioRoute& operator=(const AudioRoute&) = delete;

  // Finds the program (VYN_SNDLINK, then the head unit's own two places) and reads
  // VYN_SNDLINK_SUFFIX; false, with its line, when none is executable.
  bool configure();

  // Queue a job: true when one was queued (or an identical build is already pending), false when
  // nothing will run (no program, connection 0, no thread).
  bool build(uint32_t connection, void (*onSuccess)(void*), void* arg, int delayMs);
  bool remove(uint32_t connection, void (*onDone)(void*), void* arg);
  bool buildFocus(uint32_t connection, uint32_t second, void (*onSuccess)(void*), void* arg,
                  int delayMs);
  bool removeFocus(uint32_t connection, uint32_t second, void (*onDone)(void*), void* arg);
  bool listConnections(const char* reason, int delayMs);
  bool run(char kind, uint32_t connection, uint32_t second, bool withSecond,
           void (*callback)(void*), void* arg, int delayMs);

  // Makes every queued and waiting job of this route stale.
  void cancelPending();
  void buildFinished(uint32_t generation);
  bool stale(uint32_t generation);
  // From now on no job of this route calls back (idempotent).
  void disarm();

  std::string path;    // empty: routing disabled
  std::string suffix;  // VYN_SNDLINK_SUFFIX, appended to every command
  pthread_mutex_t lock;
  uint32_t generation = 0;
  bool buildPending = false;
  uint32_t pendingGeneration = 0;
  std::string pendingCommand;

 private:
  bool spawn(RouteJob* job);
  std::shared_ptr<RouteLink> link_;
};

// Worker threads alive now in the whole process (tests wait for 0 before they end).
int routeWorkersRunning();

// The worker thread's body (takes ownership of the RouteJob passed as its argument).
void* routeWorker(void* job);
// Waits for the exec slot (up to 150 x 100 ms), runs the command and logs up to maxLines lines of
// its output; the wait status, -1 when it could not be started, -2 when the job went stale or the
// slot did not come free.
int runGuarded(RouteJob* job, int maxLines);
bool jobStale(RouteJob* job);
// Sleeps up to `ms` in 100 ms steps; false as soon as the job is stale.
bool sleepUnlessStale(RouteJob* job, int ms);
// The wait before retry `attempt` (from 1): VYN_SNDLINK_RETRY_S (at least 1, default 5), 2 s more
// per attempt, at most the larger of that base and 12.
int sndlinkRetryDelaySec(int attempt);
// VYN_SNDLINK_RETRIES: 0..20, default 6.
int sndlinkRetries();
// Seconds of the monotonic clock (log time stamps).
double routeUpSec();

}  // namespace vyn
