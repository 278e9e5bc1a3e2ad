// Command line and switch files of the presenter.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "options.h"
#include "presenter.h"
#include "vyn_files.h"
#include "vyn_number.h"

namespace {

constexpr char kUsageLine[] =
    "usage: vyn_gpu_video --fifo FILE --ready FILE [--rows N] [--out WxH] [--id N]";

// Returns the exit status so that a caller can print and leave in one statement.
int usage() {
  std::fprintf(stderr, "%s\n", kUsageLine);
  return kExitUsage;
}

// A whole decimal number within [lo, hi].
bool number_in(const char* s, long lo, long hi, int32_t* out) {
  // The output is written only on success, so a refused argument leaves the option's former value.
  long long v = 0;
  if (vyn_number(s, kVynNumWhole, lo, hi, &v) != kVynNumOk) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Upper bound for the sizes and row counts of --crop, --raw, --rows and --out.
constexpr long kMaxSize = 4096;
constexpr long kWindowIdOffset = 1052;

}  // namespace

// Each option steps i over its own values, and a repeated option overrides the earlier one. The
// first bad argument ends the walk, with the options before it already stored. Absent --fifo or
// --ready is not refused here; the path stays null.
int parse_options(int argc, char** argv, PresenterOptions* o) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    bool has1 = i + 1 < argc;
    if (std::strcmp(a, "--fifo") == 0) {
      if (!has1) return usage();
      o->fifo_path = argv[++i];
    } else if (std::strcmp(a, "--ready") == 0) {
      if (!has1) return usage();
      o->ready_path = argv[++i];
    } else if (std::strcmp(a, "--dry") == 0) {
      o->dry_run = true;
    } else if (std::strcmp(a, "--sw") == 0) {
      o->software = true;
    } else if (std::strcmp(a, "--h264sw") == 0) {
      o->h264sw = true;
    } else if (std::strcmp(a, "--persist") == 0) {
      o->persist = true;
    } else if (std::strcmp(a, "--crop") == 0) {
      if (!has1 || !number_in(argv[i + 1], 0, kMaxSize, &o->crop_rows)) return usage();
      ++i;
    } else if (std::strcmp(a, "--raw") == 0) {
      if (i + 2 >= argc) return usage();
      // Locals, so the options change only when both numbers pass.
      int32_t w, h;
      // Whole frames of an even size that the display stream can take.
      if (!number_in(argv[i + 1], 16, kMaxSize, &w) || !number_in(argv[i + 2], 16, kMaxSize, &h) ||
          (w & 1) || (h & 1))
        return usage();
      o->raw_mode = true;
      o->raw_width = w;
      o->raw_height = h;
      i += 2;
    } else if (std::strcmp(a, "--rows") == 0) {
      if (!has1 || !number_in(argv[i + 1], 1, kMaxSize, &o->rows)) return usage();
      ++i;
    } else if (std::strcmp(a, "--id") == 0) {
      // The window id is the stream id + 1052: both must stay whole 32-bit numbers.
      if (!has1 || !number_in(argv[i + 1], -kWindowIdOffset, INT32_MAX - kWindowIdOffset,
                              &o->stream_id))
        return usage();
      ++i;
    } else if (std::strcmp(a, "--out") == 0) {
      if (!has1) return usage();
      // Starts from the current size: with the defaults, 800x gives 800x480.
      int w = o->window_width, h = o->window_height;
      std::sscanf(argv[++i], "%dx%d", &w, &h);  // a field that does not parse keeps its value
      if (w < 16 || w > kMaxSize || h < 16 || h > kMaxSize) return usage();
      o->window_width = w;
      o->window_height = h;
    } else {
      return usage();
    }
  }
  return 0;
}

// Runs after parse_options, because the values derived at the end depend on crop_rows, software,
// h264sw and dry_run from the command line.
void read_switch_files(PresenterOptions* o) {
  static const char kFlash[] = "/var/opt/hmi/data/rw/CorvaneRT/logs/gpuraw-last.log";
  if (vyn_switch_present("gpulog.flash")) {
    // The HMI's folder is shared: a link or a FIFO planted at the name is refused with a line.
    int fd = vyn_open_shared(kFlash, O_WRONLY | O_CREAT | O_TRUNC);
    // On success the stream owns the descriptor; if fdopen fails, it must still be closed by hand
    // below.
    if (fd >= 0) o->flash_log = fdopen(fd, "w");
    if (!o->flash_log) {
      // Saved first, since close may overwrite errno before the line is logged.
      const int err = errno;
      if (fd >= 0) close(fd);
      log_line("gpulog.flash: %s cannot be used (%s): no copy of the log", kFlash,
               vyn_shared_file_error(err));
    }
  }
  if (vyn_switch_present("sw.h264sw")) o->h264sw = true;
  bool slow_wait = vyn_switch_present("gpu.slowwait");
  bool fast_wait = vyn_switch_present("gpu.fastwait");
  if (vyn_switch_present("gpu.stale"))
    o->stale_ms = static_cast<int32_t>(vyn_switch_decimal("gpu.stale", 5000));
  if (vyn_switch_present("gpu.camerafix.off") ||
      vyn_switch_present("/var/opt/hmi/data/rw/CorvaneRT/gpu.camerafix.off"))
    o->camera_handling = false;
  if (vyn_switch_present("gpu.bootwait")) {
    long v = vyn_switch_decimal("gpu.bootwait", 90000);
    // A negative number falls back to 90000 ms, while 0 is kept.
    o->boot_wait_ms = v < 0 ? 90000 : static_cast<int32_t>(v);
  }
  bool swdec = vyn_switch_present("gpu.swdec") ||
               vyn_switch_present("/var/opt/hmi/data/rw/CorvaneRT/gpu.swdec");
  // gpu.slowwait only cancels the fast wait that cropping brings; with both files present,
  // gpu.fastwait wins.
  o->fast_wait = (o->crop_rows > 0 && !slow_wait) || fast_wait;
  // Needs the final h264sw, so sw.h264sw has to be read before this: either the option or the file
  // turns native1280 off.
  o->native1280 = o->software && o->crop_rows > 0 && !o->h264sw && !o->dry_run && !swdec;
}
