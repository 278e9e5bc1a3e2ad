// Log lines, time, hexadecimal text, flag and state files, the stop flag and the step time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <mbedtls/error.h>

#include "cp_util.h"
#include "vyn_clock.h"
#include "vyn_files.h"

// Provides log lines, time, hexadecimal text and small-file helpers as free functions that share
// g_opt, the log lock and the atomics here. A state file is written in a fixed order: both names
// must fit, the directory must pass its checks, then a synced replace puts the data in place.
// Plain files skip the directory checks, and both kinds are read through file_read.
std::atomic<int> g_stop{0};
std::atomic<uint64_t> g_reached_at{0};

namespace {

// Not recursive: code that holds it must not call say, or the thread blocks on itself.
std::mutex g_log;

// `a` + `b` + `c` into `out` (CP_PATH_MAX bytes); false with a log line when it does not fit.
bool make_path(char* out, const char* a, const char* b, const char* c, const char* what) {
  // The terminator needs a byte too, so 299 characters fit and 300 do not. Without this test
  // snprintf would cut the name and a different file would be used.
  size_t need = std::strlen(a) + std::strlen(b) + std::strlen(c);
  if (need >= CP_PATH_MAX) {
    say("%s: the name %s%s%s is longer than %u characters", what, a, b, c, CP_PATH_MAX - 1);
    return false;
  }
  std::snprintf(out, CP_PATH_MAX, "%s%s%s", a, b, c);
  return true;
}

// The state directory, made 0700 when missing. It holds private keys: it must be a directory owned
// by this user (not a link, not someone else's), and a mode wider than 0700 is narrowed.
bool state_dir_ready(const char* dir) {
  // EEXIST only tells that the name is taken, not by what; the open below finds out.
  if (::mkdir(dir, 0700) != 0 && errno != EEXIST) {
    say("state: the directory %s cannot be made: %s", dir, std::strerror(errno));
    return false;
  }
  // The owner and mode steps work on this descriptor, not on the name, so they all concern the
  // same directory even if the name is changed in between.
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    say("state: %s is not a directory: %s", dir, std::strerror(errno));
    return false;
  }
  struct stat st;
  // The mode is touched only after the owner matches. The mask 07777 includes the setuid, setgid
  // and sticky bits, so 0755 and 01700 both lead to fchmod.
  bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
  if (!ok) {
    say("state: %s does not belong to this user", dir);
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    say("state: %s cannot be made private: %s", dir, std::strerror(errno));
    ok = false;
  }
  ::close(fd);
  return ok;
}

}  // namespace

// --- log -----------------------------------------------------------------------------------------

void say(const char* fmt, ...) {
  // Taken before the lock, so a line that had to wait can carry an earlier time than the line
  // printed above it.
  uint64_t now = ms_now();
  std::lock_guard<std::mutex> lock(g_log);
  // 100012345 ms is 100012 s and 345 ms; modulo 100000 it prints as 12.345, padded on the left.
  std::printf("%5ld.%03ld ", static_cast<long>(now / 1000 % 100000), static_cast<long>(now % 1000));
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::putchar('\n');
}

void hexdump(const char* label, const void* data, unsigned len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  std::lock_guard<std::mutex> lock(g_log);
  std::printf("      %s (%u bytes):", label, len);
  for (unsigned i = 0; i < len; ++i) std::printf("%s%02x", i % 32 == 0 ? "\n        " : " ", p[i]);
  std::putchar('\n');
}

void tls_error(const char* what, int code) {
  char text[161];
  mbedtls_strerror(code, text, sizeof text);
  say("tls: %s: -0x%04x %s", what, static_cast<unsigned>(-code), text);
}

// --- time ----------------------------------------------------------------------------------------

uint64_t ms_now() { return static_cast<uint64_t>(vyn_clock_ms()); }

void sleep_ms(unsigned ms) {
  // vyn_sleep_ms takes an int: a longer sleep goes in pieces.
  while (ms > 0) {
    // 3000000000 does not fit a 32-bit int, so it goes as three sleeps of 1000000000.
    unsigned piece = ms > 1000000000u ? 1000000000u : ms;
    vyn_sleep_ms(static_cast<int>(piece), nullptr);
    ms -= piece;
  }
}

// --- stop-after ----------------------------------------------------------------------------------

void cp_reached(int step) {
  // stop_after is CP_STEP_NONE by default, so without the first test a call with step 0 would
  // count as reached.
  if (step == CP_STEP_NONE || step != g_opt.stop_after) return;
  uint64_t expected = 0;
  uint64_t now = ms_now();
  if (now == 0) now = 1;  // 0 means "not reached"
  // Of several threads arriving together, only the one that still finds 0 stores its time and goes
  // on to log.
  if (!g_reached_at.compare_exchange_strong(expected, now)) return;
  say("vyn_carplay: step reached; ending in %d s (--stop-after)", g_opt.stop_seconds);
}

// --- text ----------------------------------------------------------------------------------------

void tohex(char* out, const void* data, unsigned len) {
  static const char kDigits[] = "0123456789abcdef";
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: 0xA7 gives 'a', then '7'.
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  out[2 * len] = '\0';
}

// --- files ---------------------------------------------------------------------------------------

int flag_set(const char* path, const char* text) {
  // Only a null text selects the marker; an empty string still replaces the file.
  bool ok = text != nullptr ? vyn_atomic_replace_text(path, text, 0644) : vyn_marker_create(path);
  return ok ? 0 : -1;
}

int flag_clear(const char* path) { return vyn_marker_remove(path) ? 0 : -1; }

int file_write(const char* path, const void* data, unsigned len) {
  char tmp[CP_PATH_MAX];
  // tmp is built just to check that the longer name fits; the replace is given path alone.
  if (!make_path(tmp, path, ".tmp", "", "file")) return -1;
  return vyn_atomic_replace(path, data, len, 0644) ? 0 : -1;
}

int file_read(const char* path, void* buf, unsigned n) {
  // vyn_read_small_file keeps the last byte for a terminator; the caller's buffer has none.
  char* tmp = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (tmp == nullptr) return -1;
  ssize_t got = vyn_read_small_file(path, tmp, static_cast<size_t>(n) + 1);
  // On an empty file or an error buf keeps its old contents.
  if (got > 0) std::memcpy(buf, tmp, static_cast<size_t>(got));
  std::free(tmp);
  return got < 0 ? -1 : static_cast<int>(got);
}

int state_write(const char* name, const void* data, unsigned len) {
  char path[CP_PATH_MAX];
  char tmp[CP_PATH_MAX];
  const char* dir = g_opt.state_dir.c_str();
  // The second call adds four characters, so the full path may have at most 295.
  if (!make_path(path, dir, "/", name, "state") || !make_path(tmp, path, ".tmp", "", "state"))
    return -1;
  // The directory comes first: when it is refused, the && keeps the data from being written at
  // all.
  if (!state_dir_ready(dir) || !vyn_atomic_replace_synced(path, data, len, 0600)) {
    say("state: %s could not be written", path);
    return -1;
  }
  return 0;
}

int state_read(const char* name, void* buf, unsigned n) {
  char path[CP_PATH_MAX];
  // Reading goes straight to the file and neither makes nor checks the directory.
  if (!make_path(path, g_opt.state_dir.c_str(), "/", name, "state")) return -1;
  return file_read(path, buf, n);
}
