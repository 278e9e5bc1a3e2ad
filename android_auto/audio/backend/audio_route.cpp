/*
 * Turns requests to build, remove or list car audio connections into shell commands and runs them
 * on detached worker threads. Each job is stamped with the route's current generation, spawn hands
 * it to routeWorker, and runGuarded executes it once the process-wide slot is free. Raising the
 * generation makes older jobs stale, which workers notice before a run and between retries.
 * Workers reach the route through the shared link alone, so disarm can end the callbacks before
 * the route's memory goes.
 */
#include "audio_route.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "vyn_clock.h"
#include "vyn_number.h"

namespace vyn {

// Process-wide exec slot: at most one program of any route runs at a time.
static int32_t g_execRunning = 0;
static pthread_mutex_t g_execLock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Raised in spawn before the thread exists and lowered as the worker's last act, so zero means no
// job is left, not even one about to start.
std::atomic<int> g_workers{0};
constexpr int kSlotWaits = 150;
constexpr int kPollMs = 100;

void sleepMs(int ms) {
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  // On EINTR nanosleep has written the time still to go back into ts, so the next pass sleeps only
  // the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// A whole number from the environment; `fallback` when unset, empty or not a number.
long long envWhole(const char* name, long long min, long long max, long long fallback) {
  long long n = 0;
  VynNumResult r = vyn_number(getenv(name), kVynNumWhole, min, max, &n);
  return r == kVynNumOk || r == kVynNumClamped ? n : fallback;
}

bool executable(const char* p) { return p != nullptr && *p != '\0' && access(p, X_OK) == 0; }

}  // namespace

RouteLink::RouteLink() { pthread_mutex_init(&lock, nullptr); }
RouteLink::~RouteLink() { pthread_mutex_destroy(&lock); }

AudioRoute::AudioRoute() : link_(std::make_shared<RouteLink>()) {
  pthread_mutex_init(&lock, nullptr);
  link_->route = this;
}

AudioRoute::~AudioRoute() {
  disarm();
  pthread_mutex_destroy(&lock);
}

void AudioRoute::disarm() {
  // Taking the link lock waits out a callback or staleness check in progress. The generation is
  // saved before the route pointer is cleared, because jobStale judges the remaining jobs by it; a
  // second call finds the pointer null and keeps the saved value. A job's callback must not call
  // this: its worker already holds the link lock.
  pthread_mutex_lock(&link_->lock);
  if (link_->route != nullptr) {
    pthread_mutex_lock(&lock);
    link_->finalGeneration = generation;
    pthread_mutex_unlock(&lock);
    link_->route = nullptr;
  }
  pthread_mutex_unlock(&link_->lock);
}

bool AudioRoute::configure() {
  path.clear();
  suffix.clear();
  if (const char* s = getenv("VYN_SNDLINK_SUFFIX")) suffix = s;
  const char* candidates[] = {getenv("VYN_SNDLINK"), "/fs/sda0/opt/mm/bin/sndlink",
                              "/opt/mm/bin/sndlink"};
  for (const char* c : candidates) {
    if (executable(c)) {
      path = c;
      break;
    }
  }
  if (path.empty()) {
    printf("[AudioRoute] sndlink not found; automatic routing disabled.\n");
    return false;
  }
  printf("[AudioRoute] using %s\n", path.c_str());
  return true;
}

bool AudioRoute::build(uint32_t connection, void (*onSuccess)(void*), void* arg, int delayMs) {
  return run('b', connection, 0, false, onSuccess, arg, delayMs);
}

bool AudioRoute::remove(uint32_t connection, void (*onDone)(void*), void* arg) {
  return run('r', connection, 0, false, onDone, arg, 0);
}

bool AudioRoute::buildFocus(uint32_t connection, uint32_t second, void (*onSuccess)(void*),
                            void* arg, int delayMs) {
  return run('b', connection, second, true, onSuccess, arg, delayMs);
}

bool AudioRoute::removeFocus(uint32_t connection, uint32_t second, void (*onDone)(void*),
                             void* arg) {
  return run('r', connection, second, true, onDone, arg, 0);
}

bool AudioRoute::listConnections(const char* reason, int delayMs) {
  if (path.empty()) return false;
  printf("[AudioRoute] connection snapshot in %d ms (%s)\n", delayMs, reason);
  RouteJob* job = new RouteJob;
  job->command = path + " -l" + suffix + " 2>&1";
  job->maxLines = 40;
  job->delayMs = delayMs > 0 ? delayMs : 0;
  job->owner = this;
  job->link = link_;
  pthread_mutex_lock(&lock);
  job->generation = generation;
  pthread_mutex_unlock(&lock);
  return spawn(job);
}

bool AudioRoute::run(char kind, uint32_t connection, uint32_t second, bool withSecond,
                     void (*callback)(void*), void* arg, int delayMs) {
  if (path.empty() || connection == 0) return false;
  char args[96];
  if (withSecond)
    snprintf(args, sizeof args, " -%c 0x%x 0x%x", kind, connection, second);
  else
    snprintf(args, sizeof args, " -%c 0x%x", kind, connection);
  RouteJob* job = new RouteJob;
  job->command = path + args + suffix + " 2>&1";
  job->maxLines = 20;
  job->delayMs = delayMs > 0 ? delayMs : 0;
  job->owner = this;
  job->link = link_;
  // Anything but a build gets a single attempt, and its callback goes in onDone, which runs
  // whatever the exit status was. A build reports through onSuccess, after status 0 only.
  if (kind != 'b') {
    job->retries = 0;
    job->onDone = callback;
    job->doneArg = arg;
    pthread_mutex_lock(&lock);
    job->generation = generation;
    pthread_mutex_unlock(&lock);
    return spawn(job);
  }
  job->retries = sndlinkRetries();
  job->onSuccess = callback;
  job->successArg = arg;
  pthread_mutex_lock(&lock);
  job->generation = generation;
  // One build is recorded as pending. A record from an older generation is replaced: with
  // pendingGeneration 3 and generation 4 the new job takes it over, and the old job's
  // buildFinished(3) no longer matches. A build with a different command still runs while one is
  // pending, but untracked, so its end does not clear the other's record.
  if (!buildPending || pendingGeneration != generation) {
    buildPending = true;
    pendingGeneration = generation;
    pendingCommand = job->command;
    job->tracked = true;
  } else if (pendingCommand == job->command) {
    pthread_mutex_unlock(&lock);
    printf("[AudioRoute] build already pending: not starting another sndlink%s\n", args);
    delete job;
    return true;
  }
  // Copied out first: once spawn is called the job belongs to the worker or has been deleted, and
  // may not be read.
  bool tracked = job->tracked;
  uint32_t g = job->generation;
  pthread_mutex_unlock(&lock);
  if (!spawn(job)) {
    if (tracked) buildFinished(g);
    return false;
  }
  return true;
}

bool AudioRoute::spawn(RouteJob* job) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  g_workers.fetch_add(1);
  int rc = pthread_create(&thread, &attr, &routeWorker, job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    g_workers.fetch_sub(1);
    delete job;
    return false;
  }
  return true;
}

// Jobs stamped earlier no longer match, and sleeping ones notice within about 100 ms; a program
// already running is left to finish. A job queued afterwards carries the new generation, so a
// remove that must survive has to be queued after the cancel.
void AudioRoute::cancelPending() {
  pthread_mutex_lock(&lock);
  ++generation;
  bool pending = buildPending;
  pthread_mutex_unlock(&lock);
  if (pending) printf("[AudioRoute] session ended: cancelling the pending sndlink request\n");
}

void AudioRoute::buildFinished(uint32_t g) {
  pthread_mutex_lock(&lock);
  if (buildPending && g == pendingGeneration) buildPending = false;
  pthread_mutex_unlock(&lock);
}

bool AudioRoute::stale(uint32_t g) {
  pthread_mutex_lock(&lock);
  bool s = generation != g;
  pthread_mutex_unlock(&lock);
  return s;
}

bool jobStale(RouteJob* job) {
  if (!job->link) return false;
  pthread_mutex_lock(&job->link->lock);
  // After disarm the saved generation replaces the live one: if the route ended at 4, a build
  // stamped 3 is stale while a remove stamped 4 still runs.
  bool s = job->link->route != nullptr ? job->link->route->stale(job->generation)
                                       : job->link->finalGeneration != job->generation;
  pthread_mutex_unlock(&job->link->lock);
  return s;
}

bool sleepUnlessStale(RouteJob* job, int ms) {
  for (int slept = 0; slept < ms; slept += kPollMs) {
    if (jobStale(job)) return false;
    sleepMs(ms - slept < kPollMs ? ms - slept : kPollMs);
  }
  return !jobStale(job);
}

int sndlinkRetryDelaySec(int attempt) {
  int base = int(envWhole("VYN_SNDLINK_RETRY_S", 1, INT_MAX / 4, 5));
  int cap = base > 12 ? base : 12;
  // With the default base 5 the waits are 5, 7, 9, 11 and then 12 s; with base 20 the cap is 20
  // too, so each wait is 20 s.
  long long d = base + 2LL * (attempt - 1);
  return d > cap ? cap : int(d);
}

int sndlinkRetries() { return int(envWhole("VYN_SNDLINK_RETRIES", 0, 20, 6)); }

double routeUpSec() { return double(vyn_clock_us()) / 1e6; }

int runGuarded(RouteJob* job, int maxLines) {
  bool slot = false;
  for (int i = 0; i < kSlotWaits && !slot; ++i) {
    if (jobStale(job)) return -2;
    pthread_mutex_lock(&g_execLock);
    if (g_execRunning <= 0) {
      ++g_execRunning;
      slot = true;
    }
    pthread_mutex_unlock(&g_execLock);
    if (!slot) sleepMs(kPollMs);
  }
  if (!slot) {
    printf("[AudioRoute] another sndlink still running after 15 s: skipping this one\n");
    return -2;
  }
  printf("[AudioRoute] [%9.3f] exec: %s\n", routeUpSec(), job->command.c_str());
  fflush(stdout);
  int status = -1;
  // "e": the pipe is close-on-exec, so no other program started meanwhile inherits it.
  FILE* p = popen(job->command.c_str(), "re");
  if (p == nullptr) {
    printf("[AudioRoute] popen failed\n");
  } else {
    char line[256];
    int logged = 0;
    while (fgets(line, sizeof line, p) != nullptr) {
      // Lines past the limit are still read and thrown away, or the program could block on a full
      // pipe and pclose would not return.
      if (logged >= maxLines) continue;
      size_t n = strlen(line);
      while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
      if (n == 0) continue;
      printf("[AudioRoute]   | %s\n", line);
      ++logged;
    }
    status = pclose(p);
    printf("[AudioRoute] [%9.3f] exit status %d\n", routeUpSec(), status);
  }
  pthread_mutex_lock(&g_execLock);
  if (g_execRunning > 0) --g_execRunning;
  pthread_mutex_unlock(&g_execLock);
  return status;
}

void* routeWorker(void* arg) {
  RouteJob* job = static_cast<RouteJob*>(arg);
  bool cancelled = false;
  if (job->delayMs > 0 && !sleepUnlessStale(job, job->delayMs)) cancelled = true;
  if (!cancelled) {
    int status = runGuarded(job, job->maxLines);
    cancelled = status == -2 && jobStale(job);
    int attempt = 1;
    while (!cancelled) {
      // retries counts the runs after the first: with 6, attempts 1 to 6 may each be followed by
      // another run and attempt 7 gives up; with 0 the first result is final.
      if (status == 0 || job->retries < attempt) {
        if (status != 0 && job->retries > 0)
          printf("[AudioRoute] request still failing after %d retries: select Bluetooth audio in "
                 "Kivo manually\n", job->retries);
        if (status == 0 && job->onSuccess != nullptr) {
          if (attempt > 1) printf("[AudioRoute] request granted on attempt %d\n", attempt);
          fflush(stdout);
          pthread_mutex_lock(&job->link->lock);
          // The link lock keeps disarm from returning while the callback uses its argument. The
          // generation is not checked here: a build cancelled while its program ran can still
          // report success, so the callback has to judge by its own state.
          if (job->link->route != nullptr) job->onSuccess(job->successArg);
          pthread_mutex_unlock(&job->link->lock);
        }
        break;
      }
      int d = sndlinkRetryDelaySec(attempt);
      printf("[AudioRoute] request failed: retry %d/%d in %d s\n", attempt, job->retries, d);
      fflush(stdout);
      if (!sleepUnlessStale(job, d * 1000)) {
        cancelled = true;
        break;
      }
      status = runGuarded(job, 20);
      cancelled = status == -2 && jobStale(job);
      ++attempt;
    }
  }
  if (cancelled)
    printf("[AudioRoute] %s cancelled (the session that asked for it ended)\n",
           job->command.c_str());
  fflush(stdout);
  pthread_mutex_lock(&job->link->lock);
  if (job->link->route != nullptr) {
    // Reached after success, failure and cancellation alike, so the pending record is cleared and
    // a remove's owner hears back however the job ended.
    if (job->tracked) job->link->route->buildFinished(job->generation);
    if (job->onDone != nullptr) job->onDone(job->doneArg);
  }
  pthread_mutex_unlock(&job->link->lock);
  // Deleted after the unlock, since this job may hold the last reference to the link, whose
  // destructor destroys that mutex.
  delete job;
  g_workers.fetch_sub(1);
  return nullptr;
}

int routeWorkersRunning() { return g_workers.load(); }

}  // namespace vyn
