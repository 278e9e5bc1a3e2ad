#include "sv_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "sv_discovery.h"
#include "vyn_clock.h"
#include "vyn_files.h"

SupervisorSlots g_slots = {};
SvModes g_modes;
volatile sig_atomic_t stopping = 0;
uint32_t g_session = 0;
static int32_t g_attempts = 0;    // Android Auto attempts without a session that lasted
static int32_t g_early_ends = 0;  // CarPlay sessions in a row that ended within 60 s
static int32_t g_bus = -1;     // with g_device: where the chosen device sits on the bus
static int32_t g_device = -1;
static char g_last_state[32] = "";
static uint64_t g_last_report = 0;  // on the report clock
static vyn_clock g_session_clock;
static vyn_clock g_report_clock;

namespace {

const char* const kReady = "http.ready";
const char* const kCarplayMarker = "carplay.session";
const char* const kRawFifoPath = "/fs/ram3/vyn-aa-native/raw.fifo";
const char* const kHmiVisible =
    "LD_LIBRARY_PATH=/opt/sys/lib:/lib:/usr/lib ./vyn_hwvideo --hmi-visible >/dev/null 2>&1";
const uint64_t kKeepReportedMs = 2000;
const int kReadyWaitMs = 10000;
const uint64_t kLastingSessionMs = 59999;
const int kPollMs = 20;
const int kCleanupStopGraceMs = 3000;

uint64_t session_now() { return static_cast<uint64_t>(g_session_clock.now()); }
uint64_t report_now() { return static_cast<uint64_t>(g_report_clock.now()); }

// A signal ends the nap only when it asks for the stop.
void nap(int n) { vyn_sleep_ms(n, &stopping); }

bool executable(const char* path) { return access(path, X_OK) == 0; }

// The session state file goes by way of "/fs/ram3/vyn-aa-state.tmp" and "status.txt" by way of
// "status.tmp", so that a reader never sees half of one. Whatever stands at a temporary name and
// is no regular file stops neither the report nor the next one: the failure is said once and every
// report tries again.
VynPublisher g_status_publisher = {false, "status.tmp"};
VynPublisher g_state_publisher;

void drain_raw() {
  if (g_modes.raw_fd >= 0) drain(g_modes.raw_fd);
}

// Empties the video FIFO of what a writer left in it.
void drain_annexb() {
  int fd = open("annexb.fifo", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  drain(fd);
  close(fd);
}

bool g_ready_refused = false;

// The failure of a ready file's removal or making, once per streak.
void ready_result(bool ok, const char* what) {
  if (!ok && !g_ready_refused)
    printf("video: %s cannot be %s (%s): the video path is not taken as ready\n", kReady, what,
           vyn_shared_file_error(errno));
  g_ready_refused = !ok;
}

void create_ready() { sv_mark_ready(); }

// Polls every 100 ms for at most `limit_ms` until the ready file exists, one of the children has
// exited or `stopping` is set.
void wait_ready(ChildSlot* const* watch, int n, int limit_ms) {
  uint64_t start = ms();
  for (;;) {
    keep_reported(g_session);
    if (stopping || sv_ready()) return;
    for (int i = 0; i < n; ++i)
      if (!alive(watch[i])) return;
    if (ms() - start >= static_cast<uint64_t>(limit_ms)) return;
    nap(100);
  }
}

// Lets a child end by itself for up to `limit_ms` (20 ms polls), then ends it.
void let_end(ChildSlot* slot, int limit_ms) {
  uint64_t start = ms();
  while (alive(slot) && !stopping && ms() - start < static_cast<uint64_t>(limit_ms)) {
    keep_reported(g_session);
    nap(kPollMs);
  }
  if (!stopping) sv_end(slot);
}

void start_keeper() {
  if (audio_conn == 0 || !executable("./sndlink") || vyn_marker_exists("audio-keep.off")) return;
  bool visible = (audio_conn == 0xf6 || audio_conn == 0xf9) && !vyn_marker_exists("audio-keep.force");
  sv_spawn_child(&g_slots.keeper, sv_cmd_keeper(static_cast<uint32_t>(audio_conn), visible));
}

bool live() { return g_modes.mode == VideoMode::live_file; }
bool presenter_mode() {
  return g_modes.mode == VideoMode::gpu || g_modes.mode == VideoMode::gpusw;
}
bool consumer_mode() {
  return g_modes.mode == VideoMode::gpuraw || g_modes.mode == VideoMode::standard;
}

// The video path of an Android Auto session lives.
bool video_path_lives() {
  SupervisorSlots& s = g_slots;
  switch (g_modes.mode) {
    case VideoMode::gpu:
    case VideoMode::gpusw:
      return alive(&s.presenter);
    case VideoMode::live_file:
      return alive(&s.stream);
    case VideoMode::hw:
      return alive(&s.stream) && alive(&s.runner);
    case VideoMode::gpuraw:
    case VideoMode::standard:
      return alive(&s.stream) && alive(&s.runner) && alive(&s.consumer);
  }
  return false;
}

// Brings up the video path of an Android Auto session; true when the phone program may start.
bool start_video_path() {
  SupervisorSlots& s = g_slots;
  if (presenter_mode()) {
    if (g_modes.persistent && alive(&s.presenter)) {
      create_ready();
    } else {
      sv_clear_ready();
      sv_spawn_child(&s.presenter, sv_cmd_presenter(g_session, g_modes.persistent, g_modes.crop));
    }
    ChildSlot* watch[] = {&s.presenter};
    wait_ready(watch, 1, kReadyWaitMs);
    return !stopping && sv_ready() && alive(&s.presenter);
  }
  if (live()) return !stopping && alive(&s.stream);

  sv_clear_ready();
  sv_spawn_child(&s.stream, sv_cmd_pipe_server());
  std::string sink = g_modes.screen_sink;
  if (consumer_mode()) {
    if (g_modes.mode == VideoMode::gpuraw)
      sv_spawn_child(&s.consumer, sv_cmd_gpuraw(g_session));
    else if (g_modes.wal)
      sv_spawn_child(&s.consumer, sv_cmd_wal_present(g_modes.wal_args));
    else
      sv_spawn_child(&s.consumer, sv_cmd_frame_tool());
    sink = kRawFifoPath;
  }
  sv_spawn_child(&s.runner, sv_cmd_player_runner(g_session, sink));
  ChildSlot* watch[] = {&s.stream, &s.runner};
  wait_ready(watch, 2, kReadyWaitMs);
  if (g_modes.mode == VideoMode::hw && !stopping)
    sv_spawn_child(&s.hwvideo, sv_cmd_hwvideo(g_session, g_modes.layout));
  return !stopping && sv_ready() && alive(&s.runner) && alive(&s.stream);
}

// Teardown of an Android Auto session, also one that never reached "running". At a stop the
// rest is left to the stop sequence, which ends every child at once.
void android_auto_teardown() {
  SupervisorSlots& s = g_slots;
  report("draining", g_session);
  // Each step first looks whether a stop has come meanwhile: one child's grace at most is spent
  // here before the stop sequence takes over.
  if (stopping) return;
  sv_end(&s.keeper);
  if (stopping) return;
  if (!g_modes.persistent) sv_end(&s.presenter);
  if (stopping) return;
  sv_end(&s.hwvideo);
  if (stopping) return;
  if (g_modes.hmi_restore) sv_shell(kHmiVisible);
  sv_end(&s.capture);
  if (stopping) return;
  sv_audio_cleanup();
  if (stopping) return;
  if (!live()) sv_end(&s.stream);
  if (stopping) return;
  let_end(&s.runner, 3000);
  if (stopping) return;
  let_end(&s.consumer, 2000);
  drain_raw();
  if (!live()) {
    sv_clear_ready();
    drain_annexb();
  }
  sv_wait(2000);
}

void android_auto_session() {
  SupervisorSlots& s = g_slots;
  report("connecting", g_session);
  ++g_attempts;
  ++g_session;
  report("starting_decoder", g_session);
  drain_raw();
  if (g_modes.hw_active) {
    sv_shell("slay -f -Q -s TERM NmeCmdLine >/dev/null 2>&1");
    sv_wait(500);
    sv_shell("slay -f -Q -s KILL NmeCmdLine >/dev/null 2>&1");
  }
  if (found_aoa == 0x2d01)
    setenv("VYN_AOA_PRODUCT", "2d01", 1);
  else
    unsetenv("VYN_AOA_PRODUCT");

  if (start_video_path()) {
    unlink(kCarplayMarker);
    set_audio_mode();
    if (g_modes.mode == VideoMode::gpusw && g_modes.crop) setenv("VYN_VID_FPS", n1280_fps(), 1);
    sv_spawn_child(&s.capture, sv_cmd_capture(g_session, g_bus, g_device));
    start_keeper();
    report("running", g_session);
    uint64_t started = session_now();
    while (!stopping && alive(&s.capture) && video_path_lives()) {
      nap(200);
      keep_reported(g_session);
    }
    if (session_now() - started > kLastingSessionMs) g_attempts = 0;
  }
  android_auto_teardown();
}

void accessory_switch() {
  report("connecting", g_session);
  char id[16];
  snprintf(id, sizeof id, "%04x:%04x", static_cast<unsigned>(found_v) & 0xffffu,
           static_cast<unsigned>(found_p) & 0xffffu);
  setenv("VYN_PHONE_ID", id, 1);
  sv_spawn_child(&g_slots.switcher, sv_cmd_switch(g_bus, g_device));
  while (alive(&g_slots.switcher) && !stopping) {
    nap(100);
    keep_reported(g_session);
  }
  // At a stop the stop sequence ends it together with everything else.
  if (stopping) return;
  sv_end(&g_slots.switcher);

  if (!sv_switch_log_ok("switch.log")) {
    if (g_ignored_n <= 7) sv_ignore_device(g_bus, g_device, found_v, found_p);
    printf("switch: no accessory protocol from %04x:%04x on bus %d device %d: ignored until it "
           "is unplugged\n",
           static_cast<unsigned>(found_v) & 0xffffu, static_cast<unsigned>(found_p) & 0xffffu,
           g_bus, g_device);
    report("unsupported_device", g_session);
    sv_wait(1000);
    return;
  }
  sv_wait(1000);
  if (stopping) return;
  int32_t bus = -1, device = -1;
  if (find_phone(&bus, &device) == PHONE_ACCESSORY) {
    g_bus = bus;
    g_device = device;
    android_auto_session();
  } else {
    ++g_attempts;
  }
}

void carplay_session() {
  SupervisorSlots& s = g_slots;
  uint64_t noted = session_now();
  const char* fps = "30";
  if (vyn_marker_exists("carplay.fps60") && strcmp(n1280_fps(), "60") == 0) fps = "60";
  ++g_session;
  report("starting_decoder", g_session);
  drain_raw();
  if (alive(&s.presenter)) {
    create_ready();
  } else {
    sv_clear_ready();
    sv_spawn_child(&s.presenter, sv_cmd_presenter(g_session, true, true));
  }
  ChildSlot* watch[] = {&s.presenter};
  wait_ready(watch, 1, kReadyWaitMs);
  if (!stopping && sv_ready() && alive(&s.presenter)) {
    set_audio_mode();
    const char* a2i = getenv("VYN_A2I_ENDPOINT");
    setenv("VYN_AA_MEDIA_OUT", a2i ? a2i : "input_stereo_3", 1);
    const char* prompt_conn = getenv("VYN_PROMPT_CONN");
    const char* prompt_ep = getenv("VYN_PROMPT_ENDPOINT");
    if (prompt_conn && prompt_ep)
      setenv("VYN_AA_PROMPT_OUT", prompt_ep, 1);
    else
      unsetenv("VYN_AA_PROMPT_OUT");
    char aux[16];
    if (audio_conn != 0)
      snprintf(aux, sizeof aux, "%lx", static_cast<unsigned long>(static_cast<uint32_t>(audio_conn)));
    else
      snprintf(aux, sizeof aux, "f6");
    setenv("VYN_AUX_SOURCE", aux, 1);
    vyn_marker_create(kCarplayMarker);
    sv_spawn_child(&s.carplay, sv_cmd_carplay(g_session, fps));
    start_keeper();
    report("running", g_session);
    noted = session_now();
    while (!stopping && alive(&s.carplay) && alive(&s.presenter)) {
      nap(200);
      keep_reported(g_session);
    }
  }
  report("draining", g_session);
  if (!stopping) sv_end(&s.keeper);
  if (!stopping) sv_end(&s.carplay);
  if (!stopping) {
    sv_audio_cleanup();
    unlink(kCarplayMarker);
  }
  if (session_now() - noted > kLastingSessionMs) {
    g_early_ends = 0;
  } else if (++g_early_ends > 2) {
    printf("vyn_carplay ended early 3 times: the iPhone is left alone until it is unplugged\n");
    int32_t bus = -1, device = -1;
    if (find_phone(&bus, &device) == PHONE_IPHONE && g_ignored_n <= 7)
      sv_ignore_device(bus, device, found_v, found_p);
    g_early_ends = 0;
  }
  drain_raw();
  sv_clear_ready();
  drain_annexb();
  if (!stopping) sv_wait(2000);
}

}  // namespace

// ---- State files ----

void report(const char* state, uint32_t session) {
  char copy[sizeof g_last_state];
  snprintf(copy, sizeof copy, "%s", state);
  char text[160];
  int n = snprintf(text, sizeof text, "pid=%d\nstate=%s\nsession=%u\nphone=%d\n",
                   static_cast<int>(getpid()), copy, static_cast<unsigned>(session),
                   g_phone_present ? 1 : 0);
  if (n > 0)
    vyn_publish(&g_status_publisher, "report: ", "status.txt", text, static_cast<size_t>(n));
  n = snprintf(text, sizeof text, "state=%s\nphone=%d\nsession=%u\n", copy,
               g_phone_present ? 1 : 0, static_cast<unsigned>(session));
  if (n > 0)
    vyn_publish(&g_state_publisher, "report: ", SV_STATE_FILE, text, static_cast<size_t>(n));
  if (strcmp(copy, g_last_state) != 0) {
    printf("state=%s session=%u phone=%d\n", copy, static_cast<unsigned>(session),
           g_phone_present ? 1 : 0);
    memcpy(g_last_state, copy, sizeof copy);
  }
  g_last_report = report_now();
}

void keep_reported(uint32_t session) {
  if (g_last_state[0] == '\0') return;  // nothing reported yet
  if (report_now() - g_last_report >= kKeepReportedMs) report(g_last_state, session);
}

void sv_set_session_clock(vyn_clock clock) { g_session_clock = clock; }
void sv_set_report_clock(vyn_clock clock) { g_report_clock = clock; }
uint64_t sv_last_report_ms() { return g_last_report; }

// ---- Waits and ends ----

void sv_wait(int n) {
  uint64_t start = ms();
  for (;;) {
    keep_reported(g_session);
    if (stopping) return;
    uint64_t gone = ms() - start;
    if (gone >= static_cast<uint64_t>(n)) return;
    uint64_t left = static_cast<uint64_t>(n) - gone;
    nap(left > 100 ? 100 : static_cast<int>(left));
  }
}

void sv_end_all(ChildSlot* const* slots, int n) {
  // The state file stays fresh while the children take their grace.
  end_children(slots, n, [](void*) { keep_reported(g_session); }, nullptr);
}

void sv_end(ChildSlot* slot) { sv_end_all(&slot, 1); }

void sv_audio_cleanup() {
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    audio_route_cleanup();
    return;
  }
  if (pid == 0) {
    setpgid(0, 0);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    audio_route_cleanup();
    fflush(stdout);
    _exit(0);
  }
  setpgid(pid, pid);
  uint64_t stop_seen = 0;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    keep_reported(g_session);
    if (stopping && stop_seen == 0) stop_seen = ms();
    if (stop_seen != 0 && ms() - stop_seen >= static_cast<uint64_t>(kCleanupStopGraceMs)) {
      kill(-pid, SIGKILL);
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      printf("audio: connection clean-up cut short by the stop\n");
      return;
    }
    vyn_sleep_ms(kPollMs, &vyn_any_signal);
  }
}

bool sv_ready() {
  struct stat st;
  return lstat(kReady, &st) == 0 && S_ISREG(st.st_mode);
}

void sv_clear_ready() { ready_result(unlink(kReady) == 0 || errno == ENOENT, "removed"); }

void sv_mark_ready() { ready_result(vyn_marker_create(kReady), "made"); }

void sv_shell(const char* command) {
  char sh[] = "/bin/sh", c[] = "-c";
  char* argv[] = {sh, c, const_cast<char*>(command), nullptr};
  pid_t pid = sv_fork_exec(argv, nullptr, nullptr, nullptr, false);
  ChildSlot slot = {pid, 0, pid};
  while (alive(&slot)) {
    keep_reported(g_session);
    vyn_sleep_ms(kPollMs, &vyn_any_signal);
  }
  // Whatever the command left running in its group goes with it.
  sv_end(&slot);
}

bool sv_switch_log_ok(const char* path) {
  static const char kToken[] = "AOA_PROTOCOL_OK";
  const size_t tlen = sizeof kToken - 1;
  FILE* f = vyn_fopen_read(path);
  if (!f) {
    if (errno != ENOENT)
      printf("switch: %s cannot be read (%s)\n", path, vyn_shared_file_error(errno));
    return false;
  }
  // Lines are read in pieces of up to 255 characters; the end of one piece is kept so that a
  // token split between two pieces of the same line is still found.
  char buf[256];
  std::string window;
  bool found = false;
  while (!found && fgets(buf, sizeof buf, f)) {
    window += buf;
    found = window.find(kToken) != std::string::npos;
    size_t len = strlen(buf);
    if (len > 0 && buf[len - 1] == '\n')
      window.clear();
    else if (window.size() > tlen)
      window.erase(0, window.size() - (tlen - 1));
  }
  fclose(f);
  return found;
}

// ---- The loop ----

void main_loop() {
  for (;;) {
    if (stopping || !alive(&g_slots.guard)) return;
    if (g_modes.gate && !vyn_marker_exists("/fs/ram3/vyn-aa-request")) {
      int32_t bus = -1, device = -1;
      find_phone(&bus, &device);
      report("waiting_for_hmi", g_session);
      sv_wait(1000);
      continue;
    }
    int32_t bus = -1, device = -1;
    int kind = find_phone(&bus, &device);
    if (kind == PHONE_NONE) {
      report(g_phone_present ? "several_devices" : "waiting_for_phone", g_session);
      sv_wait(1000);
      g_attempts = 0;
      continue;
    }
    g_bus = bus;
    g_device = device;
    if (kind == PHONE_IPHONE) {
      carplay_session();
      continue;
    }
    if (g_attempts > 2) {
      report("replug_required", g_session);
      sv_wait(2000);
      continue;
    }
    if (kind == PHONE_ANDROID)
      accessory_switch();
    else
      android_auto_session();
  }
}
