/*
 * Takes the supervisor from its command line through one run to a full stop. sv_run claims the
 * runtime directory and the lock, makes the FIFOs, exports settings, picks the video mode from
 * marker files, starts the long-lived children and hands control to main_loop. The choices travel
 * in g_modes and the process environment, the children in g_slots. Once the lock is taken, every
 * return goes through sv_stop_sequence.
 */
#include "sv_start.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sv_children.h"
#include "sv_discovery.h"
#include "sv_loop.h"
#include "vyn_files.h"
#include "vyn_input_line.h"
#include "vyn_log.h"
#include "vyn_signal.h"

namespace {

const char* const kRuntimeDir = "/fs/ram3/vyn-aa-native";
const char* const kLock = "service.lock";

void stopped(int) { stopping = 1; }

bool executable(const char* path) { return access(path, X_OK) == 0; }

// The first line of a file, at most `max_chars` characters; false when it cannot be opened. A
// switch file that is there but no regular file (a FIFO would hold the start here) is ignored
// with a line.
bool first_line(const char* path, size_t max_chars, std::string* out) {
  FILE* f = vyn_fopen_read(path);
  if (!f) {
    if (errno != ENOENT)
      printf("start: %s cannot be read (%s): ignored\n", path, vyn_shared_file_error(errno));
    return false;
  }
  std::vector<char> buf(max_chars + 1);
  out->clear();
  if (fgets(buf.data(), static_cast<int>(buf.size()), f)) *out = buf.data();
  fclose(f);
  return true;
}

void cut_trailing(std::string* s, const char* chars) {
  while (!s->empty() && strchr(chars, s->back()) && s->back() != '\0') s->pop_back();
}

void end_in_order(std::initializer_list<ChildSlot*> slots) {
  std::vector<ChildSlot*> v(slots);
  sv_end_all(v.data(), static_cast<int>(v.size()));
}

// Waits up to `limit_ms` (100 ms polls) for the ready file, the end of `slot` or a stop.
void wait_ready(ChildSlot* slot, int limit_ms) {
  uint64_t start = ms();
  while (!stopping && !sv_ready() && alive(slot) &&
         ms() - start < static_cast<uint64_t>(limit_ms))
    sv_wait(100);
}

}  // namespace

bool sv_make_fifo(const char* name) {
  if (mkfifo(name, 0600) == 0) return true;
  if (errno != EEXIST) return false;
  // Left behind by a supervisor that did not get to its stop sequence (the lock is ours now).
  struct stat st;
  // lstat looks at the name itself, so a link to a FIFO is removed and replaced, not reused.
  if (lstat(name, &st) == 0 && S_ISFIFO(st.st_mode)) {
    printf("start: reusing the FIFO %s left by an earlier run\n", name);
    return chmod(name, 0600) == 0;
  }
  printf("start: removing %s, which is no FIFO\n", name);
  if (unlink(name) != 0) return false;
  return mkfifo(name, 0600) == 0;
}

std::string sv_peer_pin() {
  std::string line;
  if (first_line("peer.pin", 79, &line)) {
    cut_trailing(&line, "\r\n");
    // The 71 characters are the 7 of the prefix and 64 after it. A line of 100 is cut to 79 by the
    // read and so still fails the length test.
    if (line.size() == 71 && line.compare(0, 7, "sha256:") == 0) return line;
  }
  return "chain";
}

// Runs before sv_choose_modes, which overwrites some of these values. A last argument of 0 keeps a
// value the supervisor was started with; 1 replaces it.
void sv_set_environment() {
  setenv("LD_LIBRARY_PATH", SV_BASE_LIB_PATH, 1);
  setenv("VYN_AA_TLS_CERT", "/fs/ram3/vyn-aa-native/cert.pem", 1);
  setenv("VYN_AA_TLS_KEY", "/fs/ram3/vyn-aa-native/key.pem", 1);
  setenv("VYN_AA_TLS_CA", "/fs/ram3/vyn-aa-native/ca.pem", 1);
  setenv("VYN_AA_TLS_PEER", sv_peer_pin().c_str(), 1);
  setenv("VYN_AA_CAPTURE_PREFIX", "/fs/ram3/vyn-aa-native/session", 1);
  setenv("VYN_AA_LIVE_FIFO", "/fs/ram3/vyn-aa-native/annexb.fifo", 1);
  setenv("VYN_SDR_IDENTITY", "1", 1);
  setenv("VYN_CAR_MAKE", "ZEM", 1);
  setenv("VYN_CAR_MODEL", "J26", 1);
  setenv("VYN_VID_INSETS", "0,180,0,0", 0);
  setenv("VYN_AA_PAD", "8192", 0);
  setenv("VYN_VID_FPS", vyn_marker_exists("fps60") ? "60" : "30", 1);
  setenv("VYN_AA_VIDEO_WINDOW", "10", 0);
  setenv("VYN_CAR_YEAR", "2014", 1);
  setenv("VYN_HU_MODEL", "HU_VYN", 1);
  set_audio_mode();
  setenv("VYN_RX_TIMEOUT_S", "10", 1);
}

std::string sv_shadow_path() {
  std::string line;
  if (!first_line("shadow.path", 199, &line)) return "";
  cut_trailing(&line, "\n\r ");
  // Both prefixes are 9 characters long, so a size of at least 10 asks for something after the
  // slash: "/fs/usb0/" alone gives an empty result and no live-file mode.
  bool prefix = line.compare(0, 9, "/fs/usb0/") == 0 || line.compare(0, 9, "/fs/pfs0/") == 0;
  return prefix && line.size() >= 10 ? line : "";
}

std::vector<std::string> sv_wal_args() {
  std::vector<std::string> words;
  std::string line;
  if (!first_line("wal.args", 159, &line)) return words;
  cut_trailing(&line, "\r\n");
  size_t i = 0;
  while (i < line.size() && words.size() < 14) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    // Trailing blanks leave j equal to i, which would otherwise add an empty word: "a  b " gives
    // "a" and "b".
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

// A GPU mode overwrites the picture settings the hw.mode block made before it. Among the modes the
// first match wins: live file, gpusw, gpu, gpuraw, then hw or standard.
void sv_choose_modes() {
  SvModes& m = g_modes;
  m.live_path = sv_shadow_path();
  m.wal = vyn_marker_exists("wal.args");
  if (m.wal) m.wal_args = sv_wal_args();
  m.gate = vyn_marker_exists("gate.mode");

  bool native = vyn_marker_exists("native1280");
  if (vyn_marker_exists("hw.mode") && executable("./vyn_hwvideo")) {
    m.hw_active = true;
    m.screen_sink = "screen";
    if (vyn_marker_exists("res720")) {
      setenv("VYN_VID_RES", "2", 1);
      setenv("VYN_VID_INSETS", "0,240,0,0", 1);
      m.screen_sink = "screen720";
      m.layout = HwLayout::res720;
    }
    if (vyn_marker_exists("center800") || vyn_marker_exists("split800")) {
      setenv("VYN_VID_RES", "1", 1);
      setenv("VYN_VID_INSETS", "0,0,0,0", 1);
      m.screen_sink = "screencenter";
      m.layout = vyn_marker_exists("center800") ? HwLayout::center800 : HwLayout::split800;
      m.hmi_restore = true;
    } else if (vyn_marker_exists("anamorph")) {
      setenv("VYN_VID_RES", "1", 1);
      setenv("VYN_VID_INSETS", "0,0,0,0", 1);
      setenv("VYN_VID_PAR", "16000", 0);
      m.screen_sink = "screencenter";
      m.layout = HwLayout::anamorph;
    }
    // Comes last so that native1280 beats each layout above; it also drops the VYN_VID_PAR that
    // the anamorph branch may have set.
    if (native) {
      setenv("VYN_VID_RES", "2", 1);
      setenv("VYN_VID_INSETS", "0,240,0,0", 1);
      unsetenv("VYN_VID_PAR");
      m.screen_sink = "screen1280";
      m.layout = HwLayout::native1280;
      m.hmi_restore = false;
    }
  }

  bool presenter = executable("./vyn_gpu_video");
  bool gpu_family = false;
  if (!m.live_path.empty()) {
    m.mode = VideoMode::live_file;
  } else if (vyn_marker_exists("gpusw.mode") && presenter) {
    m.mode = VideoMode::gpusw;
    gpu_family = true;
    m.persistent = true;
    setenv("VYN_AA_PAD", "0", 1);
    if (!native) {
      setenv("VYN_VID_RES", "1", 1);
      setenv("VYN_VID_INSETS", "0,0,0,0", 1);
      setenv("VYN_VID_PAR", "16000", 1);
    } else {
      setenv("VYN_VID_RES", "2", 1);
      setenv("VYN_VID_INSETS", "0,240,0,0", 1);
      unsetenv("VYN_VID_PAR");
      setenv("VYN_VID_FPS", n1280_fps(), 1);
      std::string text;  // only to say when the switch is there but cannot be read
      // Only a number from 1 to 10 replaces the window: 4 becomes "4", while 12, or the 0 used
      // when the file cannot be opened, leaves the earlier value.
      long window = first_line("n1280.window", 32, &text) ? vyn_switch_decimal("n1280.window", 0) : 0;
      if (window >= 1 && window <= 10)
        setenv("VYN_AA_VIDEO_WINDOW", std::to_string(window).c_str(), 1);
      m.crop = true;
      // CarPlay is reachable only here, with persistent and crop both true. carplay_session starts
      // its presenter with the same two values, so it can take over one that an Android Auto
      // session left running.
      if (executable("./vyn_carplay") && vyn_marker_exists("carplay.on")) {
        m.carplay = true;
        printf("CarPlay on: an iPhone starts vyn_carplay\n");
      }
    }
  } else if (vyn_marker_exists("gpu.mode") && presenter) {
    m.mode = VideoMode::gpu;
    gpu_family = true;
    setenv("VYN_VID_RES", "2", 1);
    setenv("VYN_VID_INSETS", "0,240,0,0", 1);
    unsetenv("VYN_VID_PAR");
    setenv("VYN_AA_PAD", "0", 1);
  } else if (vyn_marker_exists("gpuraw.mode") && presenter) {
    m.mode = VideoMode::gpuraw;
    gpu_family = true;
    setenv("VYN_VID_RES", "1", 1);
    setenv("VYN_VID_INSETS", "0,0,0,0", 1);
    setenv("VYN_VID_PAR", "16000", 1);
  } else {
    m.mode = m.hw_active ? VideoMode::hw : VideoMode::standard;
  }
  if (gpu_family) {
    m.hw_active = false;
    m.layout = HwLayout::none;
    m.hmi_restore = false;
    m.wal = false;
    m.wal_args.clear();
  }
  g_carplay = m.carplay ? 1 : 0;
}

// Also runs when the start fails half way, with some children never started. Call it only with the
// lock held, since it removes the lock file.
void sv_stop_sequence() {
  SupervisorSlots& s = g_slots;
  // Every child of a group gets its SIGTERM in turn and the group shares one grace, so that the
  // whole stop stays well within the 20 s a restart waits for the lock to go.
  end_in_order({&s.keeper, &s.carplay, &s.presenter, &s.hwvideo, &s.switcher, &s.capture});
  if (g_modes.hmi_restore) sv_shell(
      "LD_LIBRARY_PATH=/opt/sys/lib:/lib:/usr/lib ./vyn_hwvideo --hmi-visible >/dev/null 2>&1");
  // With a stop pending this is cut off after 3000 ms. Together with the two shared graces of 5000
  // ms that is about 13 s at worst, plus the shell command above.
  sv_audio_cleanup();
  // A CarPlay session cut short by the stop skips its own clean-up: its marker goes here, once
  // the program and the presenter that read it have ended.
  unlink("carplay.session");
  end_in_order({&s.stream, &s.runner, &s.consumer, &s.knob, &s.guard});
  unlink(kVynInputFifoName);
  if (g_modes.raw_fd >= 0) {
    drain(g_modes.raw_fd);
    close(g_modes.raw_fd);
    g_modes.raw_fd = -1;
  }
  unlink("annexb.fifo");
  unlink("raw.fifo");
  sv_clear_ready();
  // Released only after the children have ended and the FIFOs are unlinked: from here on another
  // supervisor can take the lock and make the same names.
  unlink(kLock);
  report("stopped", g_session);
  unlink(SV_STATE_FILE);
}

// Returns 2 when it gives up before holding the lock, and 0 after that, even if the start then
// fails.
int sv_run(int argc, char** argv) {
  (void)argv;
  vyn_log_line_buffered();
  if (argc != 1) {
    fprintf(stderr, "usage: vyn_supervisor (no arguments)\n");
    return 2;
  }
  if (geteuid() != 0) {
    fprintf(stderr, "vyn_supervisor: must run as root\n");
    return 2;
  }
  if (chdir(kRuntimeDir) != 0) {
    fprintf(stderr, "vyn_supervisor: cannot change into %s: %s\n", kRuntimeDir, strerror(errno));
    return 2;
  }

  // Installed before the lock is made, so that a stop during the start still reaches the stop
  // sequence, which removes the lock.
  vyn_set_signal(SIGTERM, stopped);
  vyn_set_signal(SIGINT, stopped);
  signal(SIGPIPE, SIG_IGN);

  // O_EXCL makes test and creation one step. The file's existence is the lock, so the descriptor
  // can be closed at once.
  int lock = open(kLock, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (lock < 0) {
    fprintf(stderr, "vyn_supervisor: %s exists: another supervisor runs\n", kLock);
    return 2;
  }
  close(lock);

  bool fifos = sv_make_fifo("annexb.fifo") && sv_make_fifo("raw.fifo");
  unlink("carplay.session");
  // Non-blocking, or the open would wait for a writer. Holding this read end also lets a writer
  // open the FIFO without waiting for a reader.
  if (fifos) g_modes.raw_fd = open("raw.fifo", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fifos || g_modes.raw_fd < 0) {
    printf("start: the FIFOs cannot be made: %s\n", strerror(errno));
    sv_stop_sequence();
    return 0;
  }

  sv_set_environment();
  sv_choose_modes();

  if (g_modes.mode == VideoMode::live_file) {
    // A ready file left by an earlier run would end the wait below at once.
    sv_clear_ready();
    sv_spawn_child(&g_slots.stream, sv_cmd_live_file(g_modes.live_path));
    wait_ready(&g_slots.stream, 5000);
    if (!sv_ready() || !alive(&g_slots.stream)) {
      printf("start: the live-file program did not become ready\n");
      sv_stop_sequence();
      return 0;
    }
  }

  sv_spawn_child(&g_slots.guard, sv_cmd_guard());
  // Gives a guard that fails at once time to exit; a later end is noticed by main_loop, which
  // returns.
  sv_wait(500);
  if (!alive(&g_slots.guard)) {
    printf("start: the accessory guard does not run\n");
    sv_stop_sequence();
    return 0;
  }

  // The knob is optional: if its FIFO cannot be made, the run goes on without it.
  if (executable("./vyn_knob") && (mkfifo(kVynInputFifoName, 0600) == 0 || errno == EEXIST)) {
    setenv("VYN_PTT_ASSISTANT", vyn_marker_exists("ptt-assistant.off") ? "0" : "1", 1);
    sv_spawn_child(&g_slots.knob, sv_cmd_knob());
  }

  main_loop();
  sv_stop_sequence();
  return 0;
}
