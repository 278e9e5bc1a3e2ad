// The volume pop-up's control: the volume file, the show/fade/hide timing and the sub-picture.
#include "volume.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "nv_video.h"
#include "volume_draw.h"

namespace {

// Polls a one-line volume file and shows its changes as a plate over the video, using the
// library's sub-picture. For each stream vp_mixer must run first, because vp_open accepts only the
// stream whose mixer was replaced there. vp_policy is then called repeatedly: it reads the file,
// draws into the pixel buffer in g_sub, moves the hold and fade along in g_vol, and lets
// sub_commit pass the result to the library. vp_render_result only records a failed render, which
// the next vp_policy call turns into a shutdown until vp_open runs again.
constexpr char kVolumeFile[] = "/fs/ram3/vyn-aa-volume";
constexpr int64_t kShowMs = 3000;
constexpr int64_t kFadeStepMs = 50;
constexpr int64_t kFadeMs = 300;
constexpr int64_t kPollMs = 50;

// The library side of the pop-up. The pixel buffer is owned here and replaced by vp_open; nv and
// stream are only borrowed and never freed.
struct SubPicture {
  INvVideo* nv = nullptr;
  NvStream* stream = nullptr;
  NvStream* mixer_stream = nullptr;
  int32_t buffer_width = 0, buffer_height = 0;
  int32_t window_width = 0, window_height = 0;
  uint8_t* pixels = nullptr;
  bool open = false;
  // What vp_policy wants; in_picture is what the library last accepted. sub_commit brings the two
  // together.
  bool shown = false;
  std::atomic<bool> in_picture{false};
  // Set when the buffer or the wanted state changed; without it sub_commit does nothing.
  bool dirty = false;
  // Set by vp_render_result and read by vp_policy; being atomic, it allows the two to run on
  // different threads.
  std::atomic<bool> render_failed{false};
};

struct VolumeState {
  // -1 means no counter has been read since the stream opened, so the next one is taken over
  // without showing anything.
  int32_t counter = -1;
  int32_t level = 0, maximum = 0, muted = 0, type = 0;
  // 0 is the whole plate, 1 to 5 the fade step last drawn.
  int32_t fade_step = 0;
  int64_t hide_at = 0;
  int64_t next_poll = 0;
  int32_t changes_logged = 0;
};

SubPicture g_sub;
VolumeState g_vol;
void (*g_log)(const char* fmt, ...) = nullptr;

#define VLOG(...)                    \
  do {                               \
    if (g_log) g_log(__VA_ARGS__);   \
  } while (0)

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t read_now(void*) { return now_ms(); }

// Read through its function only: the module's object carries its own monotonic clock.
vyn_clock g_clock{read_now, nullptr};

}  // namespace

// A clock without a read function falls back to the monotonic one, so g_clock.read can be called
// unchecked.
void vol_set_clock(vyn_clock clock) { g_clock = clock.read ? clock : vyn_clock{read_now, nullptr}; }

namespace {

bool present(const char* path) { return access(path, F_OK) == 0; }

// The last name is relative, so it is looked up in the process's working directory.
bool switched_off() {
  return present("/var/opt/hmi/data/rw/CorvaneRT/decoder.novolume") ||
         present("/var/opt/hmi/data/rw/CorvaneRT/gpu.novolume") || present("gpu.novolume");
}

// Copying bytes lets a field be read at a plain offset in the library's object, with no demand on
// its alignment or type.
template <typename T>
T read_field(const void* base, size_t off) {
  T v;
  memcpy(&v, static_cast<const uint8_t*>(base) + off, sizeof v);
  return v;
}

template <typename T>
void write_field(void* base, size_t off, T v) {
  memcpy(static_cast<uint8_t*>(base) + off, &v, sizeof v);
}

int32_t popup_x() { return (g_sub.window_width - kVolW) / 2; }
// Places the plate in window rows, not buffer rows: a 480-row window gives 480 * 2 / 3 - 42 = 278.
int32_t popup_y() { return g_sub.window_height * 2 / 3 - 42; }

void vol_blit(const uint8_t* image) {
  vol_blit_into(g_sub.pixels, g_sub.buffer_width, g_sub.buffer_height, g_sub.window_height,
                popup_x(), popup_y(), image);
  g_sub.dirty = true;
}

void sub_commit() {
  SubPicture& s = g_sub;
  if (!s.dirty) return;
  s.dirty = false;
  if (s.shown) {
    // Measured with the real clock, not g_clock, since this is the time the library call takes.
    int64_t t0 = now_ms();
    int32_t r = s.nv->SubPictureFrame(s.stream, 0, s.pixels, 0, 0, -1, 0);
    int64_t ms = now_ms() - t0;
    if (r < 0 || ms > 200)
      VLOG("volume: SubPictureFrame 0x%08x after %lld ms", static_cast<unsigned>(r),
           static_cast<long long>(ms));
    // in_picture is set only after a successful call, so a refused first frame is neither aborted
    // later nor blamed for a failed render.
    if (r < 0) return;
    if (!s.in_picture)
      VLOG("volume: popup in the picture (subpicture flag %d)",
           static_cast<int>(read_field<uint8_t>(s.stream, kNvStreamStateByte)));
    s.in_picture = true;
  } else if (s.in_picture) {
    // Cleared before the abort, so a render failing from here on is no longer put down to the
    // pop-up.
    s.in_picture = false;
    int32_t r = s.nv->SubPictureAbort(s.stream);
    VLOG("volume: popup out of the picture (SubPictureAbort 0x%08x)", static_cast<unsigned>(r));
  }
}

// Whether the last read of the volume file was refused (said once per streak).
bool g_volume_refused = false;

// The volume file as the controller bridge last replaced it: only a regular file, never through a
// link, never blocking (this module is linked on its own and opens the file itself). Something
// there that cannot be read (a FIFO, a folder, a link) is said once until a read succeeds again;
// a missing file is the normal state before the first change.
VolumeLine read_volume_file() {
  char line[64] = "";
  const char* refused = nullptr;
  int fd = open(kVolumeFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      refused = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      refused = S_ISDIR(st.st_mode) ? "a folder" : "not a regular file";
    } else {
      // One byte is held back for the terminator; an empty or failed read leaves an empty line.
      ssize_t n = read(fd, line, sizeof line - 1);
      line[n > 0 ? n : 0] = '\0';
    }
    close(fd);
  } else if (errno != ENOENT) {
    refused = errno == ELOOP ? "a symbolic link" : strerror(errno);
  }
  if (refused && !g_volume_refused)
    VLOG("volume: %s cannot be read (%s): no pop-up until it can", kVolumeFile, refused);
  // A missing file leaves refused null, so it ends the streak too and the next refusal is logged
  // again.
  g_volume_refused = refused != nullptr;
  // When nothing was read the line is empty and sscanf returns a negative count, which vp_policy
  // ignores because it needs at least three fields.
  return vol_parse_line(line);
}

}  // namespace

// Cuts the caller's buffer at the first newline. A line with only counter, level and maximum, such
// as "8 15 30", counts as not muted and type 1.
VolumeLine vol_parse_line(char* line) {
  VolumeLine v;
  char* eol = strchr(line, '\n');
  if (eol) *eol = '\0';
  v.fields = sscanf(line, "%ld %d %d %d %d", &v.counter, &v.level, &v.maximum, &v.muted, &v.type);
  if (v.fields < 4) v.muted = 0;
  if (v.fields < 5) v.type = 1;
  return v;
}

// The presenter sets the log once at start, before any stream exists: the font and the first base
// image are drawn then, off the path of the first picture.
void vp_set_log(void (*log)(const char* fmt, ...)) {
  g_log = log;
  if (g_vol_base_muted != 0 || g_vol_base_type != 1) vol_base(0, 1);
}

void vp_mixer(INvVideo* nv, NvStream* stream, int32_t width, int32_t height) {
  if (switched_off()) return;
  void* h = dlopen("libnmsdk.so", RTLD_NOW | RTLD_GLOBAL);
  if (!h) h = dlopen("/lib/libnmsdk.so", RTLD_NOW | RTLD_GLOBAL);
  auto create = h ? reinterpret_cast<decltype(&NVVAVideoMixerCreate)>(
                        dlsym(h, "NVVAVideoMixerCreate"))
                  : nullptr;
  auto destroy = h ? reinterpret_cast<decltype(&NVVADeviceObjectDestroy)>(
                         dlsym(h, "NVVADeviceObjectDestroy"))
                   : nullptr;
  if (!create || !destroy) {
    VLOG("volume: no mixer with a layer (%s), no popup", "symbols");
    return;
  }
  void* device = nv ? read_field<void*>(nv, kNvInstanceDevice) : nullptr;
  void* old = stream ? read_field<void*>(stream, kNvStreamMixer) : nullptr;
  if (!device || !old) {
    VLOG("volume: no mixer with a layer (%s), no popup", "no device or mixer");
    return;
  }
  // The new mixer is created before the old one is touched, so a failure leaves the stream with a
  // working mixer. The stream's pointer is then switched before the old mixer is destroyed, so it
  // never points at a destroyed one.
  void* mixer = create(device, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height), 0, 1);
  if (!mixer) {
    VLOG("volume: NVVAVideoMixerCreate with 1 layer failed, no popup");
    return;
  }
  write_field<void*>(stream, kNvStreamMixer, mixer);
  destroy(old);
  g_sub.mixer_stream = stream;
  VLOG("volume: the stream's mixer %p replaced by %p (1 layer, %dx%d)", old, mixer, width, height);
}

void vp_open(INvVideo* nv, NvStream* stream, int32_t bw, int32_t bh, int32_t ww, int32_t wh) {
  SubPicture& s = g_sub;
  s.open = s.shown = s.dirty = false;
  s.in_picture = false;
  s.render_failed = false;
  g_vol.counter = -1;
  if (switched_off()) {
    VLOG("volume: popup off (gpu.novolume)");
    return;
  }
  // Only a stream that vp_mixer gave a mixer with a layer can carry the sub-picture.
  if (!stream || stream != s.mixer_stream) {
    VLOG("volume: the stream has no mixer with a layer, no popup");
    return;
  }
  // The buffer may be taller than the window, as with 720 rows for 480, because vol_blit passes on
  // both heights; there is no such scaling for columns, so the widths must match.
  if (bh < wh || bw != ww) {
    VLOG("volume: stream buffers %dx%d, window %dx%d: no popup", bw, bh, ww, wh);
    return;
  }
  s.nv = nv;
  s.stream = stream;
  s.buffer_width = bw;
  s.buffer_height = bh;
  s.window_width = bw;
  s.window_height = wh;
  free(s.pixels);
  s.pixels = static_cast<uint8_t*>(calloc(static_cast<size_t>(bw) * static_cast<size_t>(bh), 1));
  if (!s.pixels) {
    VLOG("volume: out of memory");
    return;
  }
  uint8_t palette[48];
  vol_palette(palette);
  NvSubPictureSize size{static_cast<uint32_t>(bw), static_cast<uint32_t>(bh)};
  int32_t rc = nv->SubPictureConfigure(stream, &size);
  int32_t rp = nv->SubPicturePalette(stream, palette);
  void* surface = read_field<void*>(stream, kNvStreamSubSurface);
  VLOG("volume: subpicture %dx%d for a %dx%d window (configure 0x%08x, palette 0x%08x, surface %p)",
       bw, bh, bw, wh, static_cast<unsigned>(rc), static_cast<unsigned>(rp), surface);
  // open is set last and only if every step worked; until then vp_policy returns at once.
  if (rc >= 0 && rp >= 0 && surface) {
    s.open = true;
    if (g_vol_base_muted != 0 || g_vol_base_type != 1) vol_base(0, 1);
  }
}

void vp_policy(int picture_shown) {
  SubPicture& s = g_sub;
  VolumeState& v = g_vol;
  if (!s.open) return;
  // Clearing shown and setting dirty makes sub_commit take its abort branch. With open false,
  // later calls do nothing until vp_open.
  if (s.render_failed) {
    VLOG("volume: VideoRenderFrame failed with the popup in the picture, popup off");
    s.shown = false;
    s.dirty = true;
    sub_commit();
    s.open = false;
    return;
  }
  const int64_t now = g_clock.read(g_clock.ctx);
  if (now >= v.next_poll) {
    v.next_poll = now + kPollMs;
    VolumeLine line = read_volume_file();
    if (line.fields >= 3 && static_cast<int32_t>(line.counter) != v.counter) {
      const int32_t previous = v.counter;
      // The counter is taken over even while the picture is hidden, so a change made then is not
      // shown later.
      v.counter = static_cast<int32_t>(line.counter);
      if (picture_shown && previous != -1) {
        if (v.changes_logged < 20) {
          ++v.changes_logged;
          VLOG("volume: %d of %d%s", line.level, line.maximum, line.muted ? ", muted" : "");
        }
        // The same values on a plate that has not begun to fade need no redraw, only a longer
        // hold. After a fade step the buffer holds the faded image, so it is drawn again.
        bool same = s.shown && v.fade_step == 0 && line.level == v.level &&
                    line.maximum == v.maximum && line.muted == v.muted && line.type == v.type;
        if (!same) {
          if (line.muted != g_vol_base_muted || line.type != g_vol_base_type)
            vol_base(line.muted, line.type);
          vol_bar(line.level, line.maximum);
          vol_blit(g_vol_px);
        }
        v.level = line.level;
        v.maximum = line.maximum;
        v.muted = line.muted;
        v.type = line.type;
        v.hide_at = now + kShowMs;
        v.fade_step = 0;
        s.shown = true;
      }
    }
  }
  if (s.shown) {
    // A hidden picture skips the hold and the fade and goes straight to the removal below.
    if (picture_shown && now < v.hide_at + kFadeMs) {
      if (now >= v.hide_at) {
        // With hide_at 3060, a call at 3110 gives 50 / 50 + 1 = 2. The step comes from the clock,
        // so a late call skips steps instead of stretching the fade. From 3310 the result is 6,
        // which draws nothing, and step 5 stays until the removal at 3360.
        int64_t step = (now - v.hide_at) / kFadeStepMs + 1;
        if (step <= 5 && step != v.fade_step) {
          v.fade_step = static_cast<int32_t>(step);
          vol_fade(v.fade_step);
          vol_blit(g_vol_faded);
        }
      }
      sub_commit();
      return;
    }
    // vol_blit also sets dirty, without which sub_commit would return before the abort.
    vol_blit(nullptr);
    s.shown = false;
    v.fade_step = 0;
    sub_commit();
    return;
  }
  sub_commit();
}

void vp_render_result(int32_t result) {
  // A failure while the pop-up is out of the picture is ignored here, as it cannot be the pop-up's
  // doing.
  if (result < 0 && g_sub.in_picture) g_sub.render_failed = true;
}
