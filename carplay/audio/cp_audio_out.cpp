// Audio outputs and mixing: the audio client library, the main and prompt outputs fed one buffer
// at a time, the two mixers with ducking, the main audio thread and the start and stop of the
// whole audio side.
#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "cp_audio.h"
#include "cp_audio_internal.h"
#include "cp_util.h"
#include "vyn_env.h"
#include "vyn_files.h"

// Only `endpoint` and `mono` have to be set before out_open, which derives rate and buffer size
// from `mono`. audio_start fills both in before the prompt thread exists; from then on that thread
// alone uses the handle.
audio_output g_prompt = {"prompt", "", 0, {0, 0, 0}, 0, 0, 0, false, 48000, 4096, 0.0, 0};
// While g_elsewhere is set the main mix leaves the prompts queue alone, and the prompt mix takes
// frames only once g_ready is set too, so in between the frames wait. g_alt_main keeps the
// alternate stream in the main mix.
bool g_elsewhere = false, g_ready = false, g_alt_main = false;

namespace {

audio_output g_main = {"main", "", 0, {0, 0, 0}, 0, 0, 0, false, 48000, 4096, 0.0, 0};
a2i_table g_a2i;
bool g_a2i_given = false;     // a table from audio_set_a2i: audio_start loads no library
double g_duck = 1.0;          // the media gain, under g_audio_lock
uint64_t g_media_sound = 0;   // the media last heard (0: never), main audio thread

constexpr uint32_t kMainRecordPackages = 3;
constexpr uint32_t kMonoRecordPackages = 4;
constexpr uint32_t kRecordCookieFactory = 0x0ABABABAu;
constexpr int kPriority = 21;

std::atomic<bool> g_audio_quit{false};
bool g_running = false;
pthread_t g_main_thread, g_prompt_thread, g_route_thread;
bool g_prompt_thread_on = false;
bool g_route_on = false;
unsigned g_mono_opens = 0;
bool g_media_logged = false;

int16_t clamp16(int64_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// A stamp of 0 or one later than `now` is not recent, and the limit is exclusive: with `within`
// 300, an age of 299 passes and 300 does not.
bool recent(uint64_t at, uint64_t now, uint64_t within) {
  return at != 0 && now >= at && now - at < within;
}

// Wakes the idle main audio thread; CLOCK_MONOTONIC, as ms_now.
struct WakeCondition {
  pthread_cond_t cond;
  WakeCondition() {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    // main_wait computes its deadline on this clock. With the default wall clock the deadline
    // would normally lie far in the past, and the idle wait would return at once and spin.
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&cond, &a);
    pthread_condattr_destroy(&a);
  }
};
pthread_cond_t* wake_condition() {
  static WakeCondition w;
  return &w.cond;
}

// A queue that gives the mixer nothing until more frames come: empty and waiting, or waiting
// below its threshold (one that ran empty without noticing yet still gets its turn: the mixer
// then marks it dry and waiting).
bool queue_quiet(const audio_queue& q) {
  // Example: waiting media with threshold 4800 is quiet at 3000 frames and wakes the mixer at
  // 4800. The test for an empty queue covers a threshold of 0.
  return q.capacity == 0 || (q.waiting && (q.fill == 0 || q.fill < q.threshold));
}

// Whether the media counts as playing at `now` (the main audio thread's media rule). Under
// g_audio_lock.
bool media_playing_locked(uint64_t now) {
  // Packet arrival counts here, not loudness. Prompt and alternate packets keep the media
  // connection wanted only when there is no prompt connection to carry them.
  return recent(g_q[Q_MEDIA].last_fill, now, 300) ||
         (g_prompt_conn == 0 && (recent(g_q[Q_PROMPTS].last_fill, now, 300) ||
                                 recent(g_q[Q_ALTERNATE].last_fill, now, 300)));
}

void* main_thread(void*) {
  raise_priority();
  // A last check of 0 makes the media rule run on the first turn, while the counters line first
  // comes 30 seconds after the start.
  main_clock c{0, ms_now()};
  while (!g_audio_quit.load() && g_stop.load() == 0) {
    unsigned idle = main_turn(&c, &g_main, ms_now());
    if (idle > 0) main_wait(&g_main, idle);
  }
  return nullptr;
}

void* prompt_thread(void*) {
  raise_priority();
  uint64_t last_check = 0;
  while (!g_audio_quit.load() && g_stop.load() == 0) {
    uint64_t now = ms_now();
    if (now - last_check >= 50) {
      last_check = now;
      prompt_check(now);
    }
    // pump sleeps by itself when no buffer is due, but returns at once for a closed output, so the
    // closed case needs its own sleep.
    if (g_prompt.handle != 0)
      pump(&g_prompt, mix_prompt, ms_now());
    else
      sleep_ms(20);
  }
  prompt_end();
  return nullptr;
}

void* route_thread(void*) {
  route_warm_up();
  for (;;) {
    // Only g_route_quit ends this loop, not g_stop, so the connections stay until audio_stop has
    // closed the main output. The lock is dropped before route_step because the audio-connection
    // program must run with no lock held.
    pthread_mutex_lock(&g_rm);
    bool quit = g_route_quit;
    pthread_mutex_unlock(&g_rm);
    if (quit) break;
    if (route_step(ms_now()) == 0) sleep_ms(40);
  }
  route_release();
  return nullptr;
}

// Whole number in any base ("0xb8", "184"), 0 when unset or not a number.
unsigned long env_conn(const char* name) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  // strtoul sets errno only on failure, so an old value would make a good number look bad.
  // Overflow and trailing characters such as "184x" both give 0, meaning no connection.
  errno = 0;
  unsigned long n = strtoul(v, &end, 0);
  return errno != 0 || *end != '\0' ? 0 : n;
}

}  // namespace

bool executable_file(const char* path) {
  struct stat st;
  return path != nullptr && *path != '\0' && stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
         access(path, X_OK) == 0;
}

int a2i_load(a2i_table* t) {
  void* lib = dlopen("/opt/sys/lib/liba2i_client.so", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) lib = dlopen("liba2i_client.so", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return -1;
  return a2i_bind(lib, t);  // the library stays loaded, as every library of the head unit
}

int a2i_bind(void* lib, a2i_table* t) {
  // Bound into a local table first, so a missing function leaves the caller's table untouched.
  a2i_table n;
  n.open = reinterpret_cast<A2iOpenFn>(dlsym(lib, "A2I_Client_Open"));
  n.close = reinterpret_cast<A2iCloseFn>(dlsym(lib, "A2I_Client_Close"));
  n.start = reinterpret_cast<A2iStartFn>(dlsym(lib, "A2I_Client_Start"));
  n.stop = reinterpret_cast<A2iStopFn>(dlsym(lib, "A2I_Client_Stop"));
  n.notification = reinterpret_cast<A2iGetNotificationFn>(dlsym(lib, "A2I_Client_GetNotification"));
  n.get_buffer = reinterpret_cast<A2iGetBufferFn>(dlsym(lib, "A2I_Client_GetBuffer"));
  n.out_write = reinterpret_cast<A2iOutWriteFn>(dlsym(lib, "A2I_Client_Out_Write"));
  n.describe =
      reinterpret_cast<A2iGetErrorDescriptionFn>(dlsym(lib, "A2I_Client_GetErrorDescription"));
  if (n.open == nullptr || n.close == nullptr || n.start == nullptr || n.stop == nullptr ||
      n.notification == nullptr || n.get_buffer == nullptr || n.out_write == nullptr)
    return -1;
  *t = n;
  return 0;
}

int out_open(audio_output* o) {
  if (g_a2i.open == nullptr) return -1;
  A2iOpenRecord r;
  memset(&r, 0, sizeof r);
  o->rate = o->mono ? 44100 : 48000;
  o->buffer_bytes = o->mono ? 1024 : 4096;
  r.format = A2I_RECORD_FORMAT;
  r.word2 = A2I_RECORD_WORD2;
  r.packages = o->mono ? kMonoRecordPackages : kMainRecordPackages;
  r.packageBytes = o->buffer_bytes;
  r.channels = o->mono ? 1 : 2;
  r.sampleFormat = A2I_SAMPLE_FORMAT_S16;
  r.rate = o->rate;
  r.endpoint = o->endpoint;
  r.word10 = A2I_RECORD_WORD10;
  r.word13 = A2I_RECORD_WORD13;
  r.word14 = A2I_RECORD_WORD14;
  if (o->mono) {
    ++g_mono_opens;
    // The count runs over all mono opens since audio_start, failed ones included: opens 1, 3, 5
    // keep the header's word13, opens 2, 4, 6 use the other value.
    if (g_mono_opens % 2 == 0) r.word13 = kRecordCookieFactory;
    say("audio: %s output %s: prompt %u, 44100 Hz mono, 512-sample packages, cookie %s", o->role,
        o->endpoint, g_mono_opens, r.word13 == kRecordCookieFactory ? "factory 0ABABABA"
                                                                   : "legacy 05555555");
  }
  A2iHandle h = 0;
  int rc = g_a2i.open(&h, &r);
  if (rc != 0 || h == 0) {
    const char* text = g_a2i.describe != nullptr ? g_a2i.describe(rc) : nullptr;
    say("audio: %s output %s: open failed (%d %s)", o->role, o->endpoint, rc,
        text != nullptr ? text : "");
    // A handle of 0 is what makes pump and out_close do nothing for this output.
    o->handle = 0;
    return -1;
  }
  o->handle = h;
  memset(o->handle_rest, 0, sizeof o->handle_rest);
  // Whole milliseconds, rounded down: stereo 4096 / 4 = 1024 frames at 48000 Hz give 21, mono 1024
  // / 2 = 512 samples at 44100 Hz give 11.
  o->packet_ms = uint64_t(o->buffer_bytes) / (o->mono ? 2 : 4) * 1000 / o->rate;
  o->packets = 0;
  o->last_write = 0;
  // Position and last sample carry the mono resampling from buffer to buffer; clearing them keeps
  // the previous prompt's end out of the new one.
  o->position = 0.0;
  o->last_sample = 0;
  say("audio: %s output %s open%s", o->role, o->endpoint, o->mono ? " (mono)" : "");
  return 0;
}

void out_close(audio_output* o) {
  if (o->handle == 0) return;
  g_a2i.close(&o->handle);
  o->handle = 0;
  memset(o->handle_rest, 0, sizeof o->handle_rest);
  say("audio: %s output closed", o->role);
}

int pump(audio_output* o, audio_mixer mixer, uint64_t now) {
  if (o->handle == 0) return 0;
  // The first two buffers go out without pacing, to give the output a reserve. After that, a write
  // at 1000 with packet_ms 21 is due at 1019: a call at 1005 sleeps 14 ms and returns, one at 1018
  // goes on.
  if (o->packets >= 2) {
    uint64_t due = o->last_write + o->packet_ms - 2;
    if (due > now + 1) {
      sleep_ms(unsigned(due - now));
      return 0;
    }
    if (g_a2i.notification(o->handle) != 0) {
      sleep_ms(1);
      return 0;
    }
  }
  void* buffer = nullptr;
  uint32_t length = 0;
  if (g_a2i.get_buffer(o->handle, &buffer, &length) != 0 || buffer == nullptr || length == 0) {
    sleep_ms(2);
    return 0;
  }
  if (!o->mono) {
    mixer(static_cast<int16_t*>(buffer), length / 4, now);
  } else {
    static int16_t work[4096 * 2];  // the prompt thread's alone
    double f = o->rate != 0 ? 48000.0 / o->rate : 1.0;
    unsigned n = length / 2;
    // Keeps the input inside `work`: 3000 samples at 44100 Hz need about 3266 frames, below 4096.
    if (n > 3000) n = 3000;
    // Input frames for this buffer plus the fraction left over. 512 samples need 557.28 frames, so
    // 557 are mixed and 0.28 is carried; the fourth buffer reaches 558.12 and takes 558.
    double span = f * n + o->position;
    unsigned s = span > 4096 ? 4096 : unsigned(span);
    mixer(work, s, now);
    int16_t* out = static_cast<int16_t*>(buffer);
    auto mono = [&](unsigned m) { return (int(work[2 * m]) + int(work[2 * m + 1])) / 2; };
    for (unsigned i = 0; i < n; ++i) {
      double t = o->position + f * i;
      unsigned u = unsigned(t);
      unsigned m = u < s ? u : s;
      // Input index 0 is the last sample of the previous buffer and index m is work[m - 1], so the
      // line between two buffers has no step. For i = 1, t is 1.088: the result lies 0.088 of the
      // way from mono(0) to mono(1).
      int v = m == 0 ? o->last_sample : mono(m - 1);
      int w = m + 1 <= s ? mono(m) - v : 0;
      out[i] = static_cast<int16_t>(int((t - u) * w + v));
    }
    if (s > 0) o->last_sample = static_cast<int16_t>(mono(s - 1));
    o->position = f * n + o->position - s;
  }
  int rc = g_a2i.out_write(o->handle, buffer, length, 0);
  if (rc != 0) {
    say("audio: %s output: write failed (%d)", o->role, rc);
    sleep_ms(20);
    return 0;
  }
  ++o->packets;
  // Failed writes skip this and the packet count, so pacing follows accepted buffers only. `now`
  // is the caller's time from before the mixing.
  o->last_write = now;
  return 1;
}

void mix_main(int16_t* frames, unsigned count, uint64_t now) {
  pthread_mutex_lock(&g_audio_lock);
  double g = g_duck;
  for (unsigned i = 0; i < count; ++i) {
    int16_t ml = 0, mr = 0;
    bool media = q_take(&g_q[Q_MEDIA], &ml, &mr) != 0;
    int pl = 0, pr = 0;
    bool duck = false;
    // The alternate stream ducks the media here only if it had real sound within 300 ms, so a
    // silent but open stream leaves the music alone. A prompt frame ducks regardless of its level,
    // as does either queue in the branch without g_alt_main.
    if (g_alt_main) {
      int16_t l = 0, r = 0;
      if (q_take(&g_q[Q_ALTERNATE], &l, &r)) {
        pl += l;
        pr += r;
        if (recent(g_q[Q_ALTERNATE].last_sound, now, 300)) duck = true;
      }
      if (!g_elsewhere && q_take(&g_q[Q_PROMPTS], &l, &r)) {
        pl += l;
        pr += r;
        duck = true;
      }
    } else if (!g_elsewhere) {
      duck = take_prompt(&pl, &pr) != 0;
    }
    if (duck) {
      // The gain moves per frame, so fades do not click: 1 down to 0.25 takes 1800 frames (37.5
      // ms), the way back 18000 frames (375 ms).
      if (g > 0.25) g = g - 1.0 / 2400 < 0.25 ? 0.25 : g - 1.0 / 2400;
    } else if (g < 1.0) {
      g = g + 1.0 / 24000 > 1.0 ? 1.0 : g + 1.0 / 24000;
    }
    // Prompts are added at full level and the sum clipped at the end: media 20000 at gain 0.25
    // plus a prompt of 30000 makes 35000, written as 32767.
    int64_t l = pl, r = pr;
    if (media) {
      l += int64_t(g * ml);
      r += int64_t(g * mr);
    }
    frames[2 * i] = clamp16(l);
    frames[2 * i + 1] = clamp16(r);
  }
  g_duck = g;
  pthread_mutex_unlock(&g_audio_lock);
}

void mix_prompt(int16_t* frames, unsigned count, uint64_t) {
  pthread_mutex_lock(&g_audio_lock);
  // When not playing, silence is written and nothing is taken, so a prompt keeps its beginning
  // until the output is ready.
  bool play = g_elsewhere && g_ready;
  for (unsigned i = 0; i < count; ++i) {
    int l = 0, r = 0;
    if (play) {
      if (g_alt_main) {
        int16_t a = 0, b = 0;
        if (q_take(&g_q[Q_PROMPTS], &a, &b)) {
          l = a;
          r = b;
        }
      } else {
        take_prompt(&l, &r);
      }
    }
    frames[2 * i] = clamp16(l);
    frames[2 * i + 1] = clamp16(r);
  }
  pthread_mutex_unlock(&g_audio_lock);
}

int raise_priority() {
  if (vyn_env_bool("VYN_CP_AUDIO_RT") == 0) return 0;
  sched_param p;
  memset(&p, 0, sizeof p);
  p.sched_priority = kPriority;
  int rc = pthread_setschedparam(pthread_self(), SCHED_RR, &p);
  return rc == 0 || rc == EPERM ? 0 : -1;
}

void media_check(uint64_t now) {
  if (g_media_conn == 0) return;
  pthread_mutex_lock(&g_audio_lock);
  // Judged under g_audio_lock, which is released before route_want because the want flags belong
  // to g_rm and the two locks are never nested.
  bool playing = media_playing_locked(now);
  pthread_mutex_unlock(&g_audio_lock);
  if (playing) {
    if (!g_media_logged) {
      g_media_logged = true;
      say("audio: the iPhone plays: media connection 0x%lx", g_media_conn);
    }
    g_media_sound = now;
    route_want(ROUTE_MEDIA, true);
  } else if (g_media_sound != 0 && now - g_media_sound > 9999) {
    // The 10 seconds count from the last check that found the media playing, itself up to 300 ms
    // after the last packet. With checks every 100 ms and a last packet at 5000, that check is at
    // 5200 and the release comes at 15200.
    route_want(ROUTE_MEDIA, false);
  }
}

void mix_reset() {
  pthread_mutex_lock(&g_audio_lock);
  g_duck = 1.0;
  pthread_mutex_unlock(&g_audio_lock);
  // Set without the lock, so this must run while no main audio thread does, as in audio_start.
  g_media_sound = 0;
  g_media_logged = false;
}

mix_snapshot mix_state() {
  mix_snapshot m;
  pthread_mutex_lock(&g_audio_lock);
  m.gain = g_duck;
  pthread_mutex_unlock(&g_audio_lock);
  m.media_heard = g_media_sound;
  return m;
}

void audio_set_a2i(const a2i_table* table) {
  g_a2i = table ? *table : a2i_table{};
  g_a2i_given = table != nullptr;
}

// One signal is enough, as only the main audio thread waits here. Holding the lock keeps a wake
// from falling between main_wait's test and its wait.
void audio_wake_locked() { pthread_cond_signal(wake_condition()); }

bool main_quiet_locked(const audio_output* out) {
  if (out->handle == 0) return true;
  // Idling with the gain below 1 would freeze it there and the next music would start too quiet,
  // so silence is pumped until the gain has climbed back.
  if (out->packets < 2 || g_duck < 1.0) return false;
  if (!queue_quiet(g_q[Q_MEDIA])) return false;
  // what mix_main takes of the prompts and the alternate with the routing as it stands
  if (!g_elsewhere && !queue_quiet(g_q[Q_PROMPTS])) return false;
  // These conditions mirror which queues mix_main reads; a change in one needs the same change in
  // the other, or sound would sit unplayed during the idle wait.
  if ((g_alt_main || !g_elsewhere) && !queue_quiet(g_q[Q_ALTERNATE])) return false;
  return true;
}

unsigned main_turn(main_clock* c, audio_output* out, uint64_t now) {
  if (now - c->last_check >= 100) {
    c->last_check = now;
    media_check(now);
  }
  pthread_mutex_lock(&g_audio_lock);
  bool quiet = main_quiet_locked(out);
  bool heard = g_media_conn != 0 && media_playing_locked(now);
  pthread_mutex_unlock(&g_audio_lock);
  // Called after the unlock because mix_main takes g_audio_lock itself.
  if (!quiet) pump(out, mix_main, now);
  if (now - c->last_report > 30000) {
    c->last_report = now;
    queue_report();
  }
  if (!quiet) return 0;
  // Nothing to feed: wait for sound, but no longer than until the media rule or the counters
  // have something to do, and at most a second (the stop flag).
  uint64_t wake = now + 1000;
  auto sooner = [&wake](uint64_t at) { wake = at < wake ? at : wake; };
  if (heard) {
    sooner(c->last_check + 100);  // the media still counts as playing: keep it wanted
  } else if (g_media_conn != 0 && g_media_sound != 0 && c->last_check - g_media_sound <= 9999) {
    // The rule cannot run sooner than 100 ms after the last check, so the later time wins: media
    // last heard at 5200 gives 15200, but a check at 15150 moves it to 15250.
    uint64_t release = g_media_sound + 10000;  // the first rule that lets the connection go
    sooner(release > c->last_check + 100 ? release : c->last_check + 100);
  }
  // 30001 because the report needs strictly more than 30000 ms; waking at 30000 would find nothing
  // to do.
  sooner(c->last_report + 30001);
  // At least 1, since 0 tells the thread that this turn tried to feed the output.
  return wake > now ? unsigned(wake - now) : 1;
}

int main_wait(const audio_output* out, unsigned ms) {
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += time_t(ms / 1000);
  until.tv_nsec += long(ms % 1000) * 1000000L;
  // tv_nsec must stay below one second or the wait fails as invalid: 900 ms plus 200 ms becomes
  // one more second and 100 ms.
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  int woke = 0;
  pthread_mutex_lock(&g_audio_lock);
  // Tested again under the lock, since a packet or the stop may have come after main_turn looked.
  // No loop is needed: a spurious wake just leads to another main_turn.
  if (main_quiet_locked(out) && !g_audio_quit.load())
    woke = pthread_cond_timedwait(wake_condition(), &g_audio_lock, &until) == 0 ? 1 : 0;
  pthread_mutex_unlock(&g_audio_lock);
  return woke;
}

void queue_report() {
  pthread_mutex_lock(&g_audio_lock);
  for (const audio_queue& q : g_q) {
    if (q.in == 0) continue;
    say("audio: %s: in %llu out %llu queued %u dry %llu dropped %llu frames", q.name,
        static_cast<unsigned long long>(q.in), static_cast<unsigned long long>(q.out), q.fill,
        static_cast<unsigned long long>(q.dry), static_cast<unsigned long long>(q.dropped));
  }
  pthread_mutex_unlock(&g_audio_lock);
}

std::string audio_connections() {
  std::string prompt_out = g_opt.prompt_out;
  std::string prompt_conn_env;  // what the audio-connection program sees as VYN_PROMPT_CONN
  g_media_conn = g_prompt_conn = 0;
  g_media_keep = false;
  if (executable_file(getenv("VYN_SNDLINK"))) {
    g_media_conn = env_conn("VYN_BROWSER_CONN");
    if (!prompt_out.empty()) g_prompt_conn = env_conn("VYN_PROMPT_CONN");
    // One connection number for both means the prompts share the media connection, so it is
    // handled only once, as media.
    if (g_prompt_conn == g_media_conn) g_prompt_conn = 0;
    const char* cp_conn = getenv("VYN_CP_PROMPT_CONN");
    const char* cp_out = getenv("VYN_CP_PROMPT_OUT");
    // The second pair of settings only replaces a prompt connection already found, and needs both
    // the connection and the output name.
    if (g_prompt_conn != 0 && cp_conn != nullptr && cp_out != nullptr) {
      g_prompt_conn = env_conn("VYN_CP_PROMPT_CONN");
      prompt_out = cp_out;
      prompt_conn_env = cp_conn;
      say("audio: prompts on the navigation channel 0x%lx (%s)", g_prompt_conn, cp_out);
    }
    g_media_keep = g_media_conn == 0xF6 || g_media_conn == 0xF9;
  }
  sndlink_prepare(prompt_conn_env.empty() ? nullptr : prompt_conn_env.c_str());
  return prompt_out;
}

int audio_start() {
  if (g_running) return 0;
  // At 48000 Hz the media ring holds 2 s and restarts after 100 ms of sound; the other two hold 3
  // s and restart after 50 ms. The rings are set up before any early return, so streams can be
  // taken even when no output opens.
  q_init(&g_q[Q_MEDIA], "media", 96000, 4800);
  q_init(&g_q[Q_PROMPTS], "prompts", 144000, 2400);
  q_init(&g_q[Q_ALTERNATE], "alternate", 144000, 2400);
  route_reset();
  mix_reset();
  g_mono_opens = 0;
  if (!g_a2i_given && a2i_load(&g_a2i) != 0) {
    say("audio: no liba2i_client.so: the streams are taken but not played");
    return -1;
  }
  if (g_opt.media_out.empty()) {
    say("audio: no media output");
    return -1;
  }
  snprintf(g_main.endpoint, sizeof g_main.endpoint, "%s", g_opt.media_out.c_str());
  g_main.mono = false;
  // Opened before any thread starts, so a failure here has nothing to undo.
  if (out_open(&g_main) != 0) return -1;

  std::string prompt_out = audio_connections();
  g_audio_quit.store(false);
  g_route_quit = false;
  g_route_on = false;
  if (g_media_conn != 0 || g_prompt_conn != 0)
    g_route_on = pthread_create(&g_route_thread, nullptr, route_thread, nullptr) == 0;
  say("audio: media on %s (connection 0x%lx%s), prompts %s%s (connection 0x%lx)",
      g_main.endpoint, g_media_conn, g_media_keep ? ", kept" : "",
      prompt_out.empty() ? "with the media" : "on ", prompt_out.c_str(), g_prompt_conn);
  if (pthread_create(&g_main_thread, nullptr, main_thread, nullptr) != 0) {
    out_close(&g_main);
    // The route thread may already be running and has to be ended and joined here, because
    // g_running stays false and audio_stop would then skip it.
    if (g_route_on) {
      pthread_mutex_lock(&g_rm);
      g_route_quit = true;
      pthread_mutex_unlock(&g_rm);
      pthread_join(g_route_thread, nullptr);
      g_route_on = false;
    }
    return -1;
  }
  g_prompt_thread_on = false;
  if (!prompt_out.empty()) {
    snprintf(g_prompt.endpoint, sizeof g_prompt.endpoint, "%s", prompt_out.c_str());
    g_prompt.mono = strstr(g_prompt.endpoint, "mono") != nullptr;
    if (g_prompt_conn == 0) vyn_marker_remove(kPromptFlag);
    // A failure here does not fail the start; the flag stays false so that audio_stop joins no
    // thread that never ran.
    g_prompt_thread_on = pthread_create(&g_prompt_thread, nullptr, prompt_thread, nullptr) == 0;
  }
  g_running = true;
  return 0;
}

void audio_stop() {
  // Comes before the running test because streams can be open even though audio_start failed.
  audio_stream_close(-1);
  if (!g_running) return;
  g_audio_quit.store(true);
  // The quit flag is set first, then signalled under the lock: the main thread either sees the
  // flag before waiting or is woken, instead of sleeping out its wait of up to a second.
  pthread_mutex_lock(&g_audio_lock);
  audio_wake_locked();
  pthread_mutex_unlock(&g_audio_lock);
  pthread_join(g_main_thread, nullptr);
  if (g_prompt_thread_on) pthread_join(g_prompt_thread, nullptr);
  g_prompt_thread_on = false;
  // Closed only after the join, since the main audio thread may be using the handle until then.
  // The route thread ends last, so the connections outlive the outputs.
  out_close(&g_main);
  if (g_route_on) {
    pthread_mutex_lock(&g_rm);
    g_route_quit = true;
    pthread_mutex_unlock(&g_rm);
    pthread_join(g_route_thread, nullptr);
    g_route_on = false;
  }
  g_running = false;
}
