// Prompt routing and the car audio connections: when the media and the prompt connections are
// wanted, the audio-connection program that builds and removes them, and where the prompts play.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "cp_audio.h"
#include "cp_audio_internal.h"
#include "cp_util.h"
#include "vyn_files.h"

// Decides where the prompts play and keeps two car audio connections built or removed to match.
// Callers record a wish with route_want; route_step compares the wishes with the built flags and
// runs the external program, one operation a call. prompt_check reads the car's current source and
// the queues' activity, chooses between the main mix and the separate prompt output, and asks for
// the prompt connection through prompt_request, which goes by way of route_step or a marker file.
// g_rm guards the wishes, g_audio_lock the routing flags and queues, and g_env_lock the child's
// environment.
extern char** environ;

pthread_mutex_t g_rm = PTHREAD_MUTEX_INITIALIZER;
unsigned long g_media_conn = 0, g_prompt_conn = 0;
bool g_media_keep = false;
bool g_route_quit = false;

namespace {

bool g_want_media = false, g_want_prompt = false;                  // under g_rm
std::atomic<bool> g_media_built{false}, g_prompt_built{false};  // written by the route thread only

// The audio-connection program's environment, built before the threads that run it.
std::mutex g_env_lock;
// g_envp holds pointers into these strings, so the two change together under g_env_lock; a change
// to g_env alone would leave g_envp dangling.
std::vector<std::string> g_env;
std::vector<char*> g_envp;

// Far enough below zero that the first attempt is not held back even at time 0: 0 + 100000 is past
// either retry delay.
int64_t g_prompt_failed = -100000, g_media_failed = -100000;  // route thread only

// Prompt thread locals.
struct PromptState {
  // True from the request for b8 until its release; meanwhile the routing choice is frozen.
  bool requested = false;
  uint64_t request_at = 0;
  uint64_t last_activity = 0;
  // Set when b8 came too late; it keeps the rest of this prompt on the main output until a long
  // enough silence clears it.
  bool fallback = false;
  long source = -1;
  bool ours = true;
  bool source_refused = false;  // the source file was there but could not be read (said once)
};
PromptState g_p;

// Returns the source as a number read from hexadecimal text ("1a" gives 26), -2 for "none", and -1
// when the file is absent, empty or unreadable.
long read_source() {
  char buf[16];
  ssize_t n = vyn_read_small_file(kSourceFile, buf, sizeof buf);
  const bool refused = n < 0 && errno != ENOENT;
  if (refused && !g_p.source_refused)
    say("audio: %s cannot be read (%s): the car's source is taken as unknown", kSourceFile,
        vyn_shared_file_error(errno));
  g_p.source_refused = refused;
  if (n <= 0) return -1;
  if (strncmp(buf, "none", 4) == 0) return -2;
  return strtol(buf, nullptr, 16);
}

// A stamp of 0 means "never". The test now >= at comes first because the subtraction is unsigned:
// a stamp later than now would wrap to a huge age.
bool recent(uint64_t at, uint64_t now, uint64_t within) {
  return at != 0 && now >= at && now - at < within;
}

// Whether the prompt connection (or the navigation channel) is there, and what follows from it.
void prompt_built_step(uint64_t now) {
  // With a connection number route_step's own flag tells; without one, a marker file does.
  bool built = g_prompt_conn != 0 ? g_prompt_built.load() : vyn_marker_exists(kPromptReady);
  pthread_mutex_lock(&g_audio_lock);
  if (built) {
    if (!g_ready)
      say("audio: b8 built after %lld ms", static_cast<long long>(now - g_p.request_at));
    // A built connection is not enough: g_ready also needs an open prompt output.
    g_ready = g_prompt.handle != 0;
  } else {
    g_ready = false;
    // Clearing g_elsewhere gives the prompts back to the main mix. The next prompt_check then
    // finds keep false and withdraws the request.
    if (now - g_p.request_at > 2500 && !g_p.fallback) {
      g_elsewhere = false;
      say("audio: b8 not built within 2.5 s: prompts on the main output");
      g_p.fallback = true;
      audio_wake_locked();
    }
  }
  pthread_mutex_unlock(&g_audio_lock);
}

// Copies this process's environment with the library folder put first in LD_LIBRARY_PATH; a
// non-null prompt_conn replaces any inherited VYN_PROMPT_CONN. The caller holds g_env_lock.
void build_env_locked(const char* prompt_conn) {
  g_env.clear();
  bool lib_seen = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string v = *e;
    if (v.compare(0, 16, "LD_LIBRARY_PATH=") == 0) {
      std::string old = v.substr(16);
      // An old value "/a" gives "/opt/sys/lib:/a"; an empty one gives the folder alone, without a
      // trailing colon.
      v = "LD_LIBRARY_PATH=/opt/sys/lib" + (old.empty() ? std::string() : ":" + old);
      lib_seen = true;
    } else if (prompt_conn != nullptr && v.compare(0, 16, "VYN_PROMPT_CONN=") == 0) {
      continue;
    }
    g_env.push_back(v);
  }
  if (!lib_seen) g_env.push_back("LD_LIBRARY_PATH=/opt/sys/lib");
  if (prompt_conn != nullptr) g_env.push_back(std::string("VYN_PROMPT_CONN=") + prompt_conn);
  g_envp.clear();
  // Pointers are taken only after the last push_back, since growth of g_env would move the
  // strings.
  for (std::string& v : g_env) g_envp.push_back(&v[0]);
  // posix_spawn needs the closing null. It also makes g_envp non-empty, which run_sndlink takes as
  // "already built".
  g_envp.push_back(nullptr);
}

// Runs the program; its exit status, or -1 when it could not run.
int run_sndlink(const char* path, const char* operation, unsigned long connection) {
  char conn[24];
  snprintf(conn, sizeof conn, "0x%lx", connection);
  char* argv[] = {const_cast<char*>(path), const_cast<char*>(operation), conn, nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&fa) != 0) return -1;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return -1;
  }
  // Its output goes to the end of our log; never through a link, never waiting on a FIFO.
  posix_spawn_file_actions_addopen(&fa, 1, kSndlinkLog,
                                   O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  sigset_t none, defaults;
  // A child inherits blocked and ignored signals, so it gets an empty mask and default handling of
  // these three; otherwise it might not react to SIGTERM.
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc;
  {
    // Held across the spawn so that sndlink_prepare cannot replace the strings while they are
    // being read, but released before the wait below.
    std::lock_guard<std::mutex> lock(g_env_lock);
    if (g_envp.empty()) build_env_locked(nullptr);
    rc = posix_spawn(&pid, path, &fa, &attr, argv, g_envp.data());
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // Also when its log cannot be opened: never through a link, never onto a FIFO or a folder.
    say("audio: %s cannot be started with its log %s (%s)", path, kSndlinkLog,
        vyn_shared_file_error(rc));
    return -1;
  }
  int status = 0;
  // Blocks until the program ends; a signal arriving here only restarts the wait.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void sndlink_prepare(const char* prompt_conn) {
  std::lock_guard<std::mutex> lock(g_env_lock);
  build_env_locked(prompt_conn);
}

// Returns 0 only when the program ran and exited with 0, otherwise -1. It blocks for the whole
// run, so callers must not hold g_rm or g_audio_lock.
int sndlink(const char* operation, unsigned long connection) {
  const char* path = getenv("VYN_SNDLINK");
  if (path == nullptr || *path == '\0' || connection == 0) return -1;
  int status = executable_file(path) ? run_sndlink(path, operation, connection) : -1;
  const char* what = strcmp(operation, "-b") == 0 ? "build" : "remove";
  say("audio: sndlink %s 0x%lx: %s", what, connection,
      status == 0 ? "granted" : "refused / no answer");
  return status == 0 ? 0 : -1;
}

// Only records the wish; the connection changes when route_step next runs.
void route_want(int which, bool on) {
  pthread_mutex_lock(&g_rm);
  (which == ROUTE_MEDIA ? g_want_media : g_want_prompt) = on;
  pthread_mutex_unlock(&g_rm);
}

void prompt_request(bool on) {
  if (g_prompt_conn != 0) {
    route_want(ROUTE_PROMPT, on);
  } else if (!on) {
    vyn_marker_remove(kPromptFlag);
  } else if (!vyn_marker_create(kPromptFlag)) {
    say("audio: the prompt flag %s cannot be set (%s)", kPromptFlag, vyn_shared_file_error(errno));
  }
}

// Runs at most one build or removal and returns 1 if it did, 0 if there was nothing to do. The
// prompt connection is looked at first, so it goes ahead of the media one. g_rm is released before
// the program runs, so route_want never waits for it.
int route_step(uint64_t now) {
  int64_t t = static_cast<int64_t>(now);
  pthread_mutex_lock(&g_rm);
  if (g_prompt_conn != 0) {
    // A failed build is retried after 3 s: refused at 10000, it is tried again from 13000. The
    // media connection below waits 5 s.
    if (g_want_prompt && !g_prompt_built.load() && t - g_prompt_failed >= 3000) {
      pthread_mutex_unlock(&g_rm);
      if (sndlink("-b", g_prompt_conn) == 0)
        g_prompt_built.store(true);
      else
        g_prompt_failed = t;
      return 1;
    }
    if (!g_want_prompt && g_prompt_built.load()) {
      pthread_mutex_unlock(&g_rm);
      sndlink("-r", g_prompt_conn);
      // Cleared whatever the program answered, so a refused removal is not repeated.
      g_prompt_built.store(false);
      return 1;
    }
  }
  if (g_media_conn != 0) {
    if (g_want_media && !g_media_built.load() && t - g_media_failed > 4999) {
      pthread_mutex_unlock(&g_rm);
      if (sndlink("-b", g_media_conn) == 0)
        g_media_built.store(true);
      else
        g_media_failed = t;
      return 1;
    }
    if (!g_want_media && g_media_built.load() && !g_media_keep) {
      pthread_mutex_unlock(&g_rm);
      sndlink("-r", g_media_conn);
      g_media_built.store(false);
      return 1;
    }
  }
  pthread_mutex_unlock(&g_rm);
  return 0;
}

// Builds and removes the prompt connection once, leaving the built flags untouched.
void route_warm_up() {
  if (g_prompt_conn == 0 || getenv("VYN_CP_PROMPT_CONN") == nullptr) return;
  say("audio: warm-up of connection 0x%lx", g_prompt_conn);
  if (sndlink("-b", g_prompt_conn) == 0) sndlink("-r", g_prompt_conn);
}

void route_release() {
  if (g_prompt_built.load()) {
    sndlink("-r", g_prompt_conn);
    g_prompt_built.store(false);
  }
  if (g_media_built.load() && !g_media_keep) {
    sndlink("-r", g_media_conn);
    g_media_built.store(false);
  }
}

// The wishes are one consistent pair; the built flags are read after the lock is released and may
// be slightly newer.
route_flags route_state() {
  route_flags f;
  pthread_mutex_lock(&g_rm);
  f.want_media = g_want_media;
  f.want_prompt = g_want_prompt;
  pthread_mutex_unlock(&g_rm);
  f.media_built = g_media_built.load();
  f.prompt_built = g_prompt_built.load();
  return f;
}

// Forgets the state without running the program, so connections still built are not removed;
// route_release does that. The emptied environment is built again at the next run.
void route_reset() {
  pthread_mutex_lock(&g_rm);
  g_want_media = g_want_prompt = false;
  g_route_quit = false;
  pthread_mutex_unlock(&g_rm);
  g_media_built.store(false);
  g_prompt_built.store(false);
  g_prompt_failed = g_media_failed = -100000;
  g_p = PromptState();
  pthread_mutex_lock(&g_audio_lock);
  g_elsewhere = g_ready = g_alt_main = false;
  pthread_mutex_unlock(&g_audio_lock);
  std::lock_guard<std::mutex> lock(g_env_lock);
  g_env.clear();
  g_envp.clear();
}

void prompt_check(uint64_t now) {
  g_p.source = read_source();
  // An unknown source counts as ours, which keeps prompts on the main output. With a prompt
  // connection this is always false, so prompts go to b8.
  g_p.ours = g_prompt_conn == 0 && (g_p.source == -1 || g_p.source == long(g_opt.aux_source));
  pthread_mutex_lock(&g_audio_lock);
  audio_queue& prompts = g_q[Q_PROMPTS];
  audio_queue& alt = g_q[Q_ALTERNATE];
  bool active;
  if (g_prompt_conn != 0) {
    // The low byte of the connection number is compared with the source: 0x1234 matches a file
    // that reads "34".
    bool media_is_source = g_media_conn != 0 && long(g_media_conn & 0xFF) == g_p.source;
    // The navigation route changes only after 800 ms without sound, so no announcement is split
    // between two outputs.
    bool alt_quiet = alt.last_sound == 0 || now - alt.last_sound > 799;
    if (media_is_source != g_alt_main && alt_quiet && !g_p.requested) {
      g_alt_main = media_is_source;
      audio_wake_locked();
      say("audio: navigation prompts %s", g_alt_main ? "mixed into the music (ducking), Siri on b8"
                                                     : "on b8 (another source plays)");
    }
    // Activity here means audible sound, since a stream that sends only silence would otherwise
    // hold b8 for good.
    active = recent(prompts.last_sound, now, 300) ||
             (!g_alt_main && recent(alt.last_sound, now, 300));
    if (!active && !g_p.requested) {
      // Throws away queued silence so that the next prompt does not start behind it. Once b8 is
      // requested the queues are left alone, because the prompt's start waits there.
      q_empty(&prompts);
      if (!g_alt_main) q_empty(&alt);
    }
  } else {
    active = prompts.fill > 0 || alt.fill > 0 || recent(prompts.last_fill, now, 300) ||
             recent(alt.last_fill, now, 300);
  }
  if (active) g_p.last_activity = now;
  bool quiet_long = now - g_p.last_activity > 799;
  // g_elsewhere follows the source only between prompts.
  if (!active && !g_p.requested && quiet_long) {
    if (g_elsewhere != !g_p.ours) audio_wake_locked();
    g_elsewhere = !g_p.ours;
    g_p.fallback = false;
  }
  // Short pauses do not release b8. With a connection, sound last heard at 1000 is active through
  // 1299, and b8 is then kept through 2098.
  bool keep = g_elsewhere && !g_p.fallback && (active || !quiet_long);
  pthread_mutex_unlock(&g_audio_lock);
  if (keep) {
    if (!g_p.requested) {
      prompt_request(true);
      say("audio: prompt while source %02lx plays: b8 requested", g_p.source < 0 ? 0xFFL : g_p.source);
      if (g_prompt.handle == 0) out_open(&g_prompt);
      // Must be set before prompt_built_step, which measures the 2.5 s from it.
      g_p.request_at = now;
      g_p.requested = true;
    }
    prompt_built_step(now);
  } else if (g_p.requested) {
    prompt_built_step(now);
    prompt_request(false);
    pthread_mutex_lock(&g_audio_lock);
    // Cleared before out_close so that the prompts are no longer marked ready for an output that
    // is closing.
    g_ready = false;
    pthread_mutex_unlock(&g_audio_lock);
    out_close(&g_prompt);
    say("audio: prompt over, b8 released");
    g_p.requested = false;
  }
}

// Withdraws an open request and closes the prompt output, whatever state prompt_check left.
void prompt_end() {
  if (g_p.requested) {
    prompt_request(false);
    g_p.requested = false;
  }
  pthread_mutex_lock(&g_audio_lock);
  g_ready = false;
  pthread_mutex_unlock(&g_audio_lock);
  out_close(&g_prompt);
}
