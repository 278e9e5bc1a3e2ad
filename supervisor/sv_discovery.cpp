#include "sv_discovery.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sv_children.h"
#include "vyn_files.h"
#include "vyn_log.h"
#include "vyn_number.h"

extern char** environ;

static IgnoredDevice g_ignored[SV_IGNORED_MAX];  // the first g_ignored_n entries count
int32_t g_ignored_n = 0;
int32_t g_phone_present = 0;
int32_t g_carplay = 0;
int32_t found_v = 0;
int32_t found_p = 0;
int32_t found_aoa = 0;
int32_t audio_conn = 0;

namespace {

const int32_t kVendorApple = 0x05ac;
const int32_t kVendorGoogle = 0x18d1;
const int32_t kVendorSkipped = 0x2239;
const uint32_t kDefaultConn = 0xb8;
const char* const kSndlink = "./sndlink";
const char* const kSndlinkPath = "/fs/ram3/vyn-aa-native/sndlink";
const char* const kA2iLibrary = "/opt/sys/lib/liba2i_client.so";
const char* const kCleanupLog = "sndlink-cleanup.log";

// ---- The listing's line patterns ----

// Matches `line` against `words` followed by a number, the way scanf reads "words %d" (base 10)
// or "words %x" (base 16): the line begins with the first word, a blank in `words` stands for any
// run of white space (also none), and the number may be preceded by white space. Numbers too big
// for 32 bits saturate instead of being undefined.
bool match_number(const char* line, const char* words, int base, int32_t* out) {
  const char* p = line;
  for (const char* w = words; *w; ++w) {
    if (*w == ' ') {
      while (isspace(static_cast<unsigned char>(*p))) ++p;
    } else if (*p == *w) {
      ++p;
    } else {
      return false;
    }
  }
  char* end = nullptr;
  if (base == 10) {
    long long v = 0;
    VynNumResult r = vyn_number(p, 0, INT32_MIN, INT32_MAX, &v);
    if (r != kVynNumOk && r != kVynNumClamped) return false;
    *out = static_cast<int32_t>(v);
  } else {
    // Like scanf's %x: an optional sign and "0x" are taken; the value wraps to 32 bits.
    unsigned long long v = strtoull(p, &end, 16);
    if (end == p) return false;
    if (v > UINT32_MAX) v = UINT32_MAX;
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
  }
  return true;
}

// Reads one line of at most `cap - 1` characters; the rest of a longer line is dropped. False at
// the end of the input.
bool read_line(FILE* in, char* buf, size_t cap) {
  size_t n = 0;
  int c = 0;
  bool any = false;
  while ((c = getc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (n + 1 < cap) buf[n++] = static_cast<char>(c);
  }
  buf[n] = '\0';
  return any;
}

bool ignored(const UsbDevice& d) {
  for (int i = 0; i < g_ignored_n; ++i) {
    const IgnoredDevice& e = g_ignored[i];
    if (e.bus == d.bus && e.device == d.address && e.vendor == d.vendor && e.product == d.product)
      return true;
  }
  return false;
}

bool listed(const UsbListing& list, const IgnoredDevice& e) {
  for (int i = 0; i < list.count; ++i) {
    const UsbDevice& d = list.devices[i];
    if (e.bus == d.bus && e.device == d.address && e.vendor == d.vendor && e.product == d.product)
      return true;
  }
  return false;
}

bool skipped_class(int32_t c) {
  return c == 1 || c == 2 || c == 3 || c == 8 || c == 9 || c == 14;
}

// ---- Audio routing helpers ----

bool executable(const char* path) { return access(path, X_OK) == 0; }

// Reads one line of the file and keeps its first `keep` characters. False when there is none.
bool first_chars_of_line(FILE* f, std::string* out, size_t keep) {
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&line, &cap, f);
  if (n < 0) {
    free(line);
    return false;
  }
  out->assign(line, static_cast<size_t>(n) < keep ? static_cast<size_t>(n) : keep);
  free(line);
  return true;
}

// Line 1 of "aa-audio": the connection, 0xb8 unless it is a clean number up to 0xffff.
uint32_t routing_connection(const std::string& line) {
  const char* p = line.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '\0' || *p == '\r' || *p == '\n') return kDefaultConn;
  long long v = 0;
  if (vyn_number(p, kVynNumAutoBase | kVynNumWhole | kVynNumLineEnd, 0, 0xffff, &v) != kVynNumOk)
    return kDefaultConn;
  return static_cast<uint32_t>(v);
}

// Line 2 of "aa-audio": the A2I endpoint, or empty.
std::string routing_endpoint(const std::string& line) {
  size_t start = (!line.empty() && line[0] == '/') ? 1 : 0;
  size_t stop = line.find_first_of(" \t\r\n", start);
  std::string ep = line.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
  if (ep.compare(0, 13, "input_stereo_") != 0) return "";
  return ep;
}

// The routing file "aa-audio", when it can be opened; one that is there but cannot be (a FIFO,
// a folder) counts as missing, with a line.
FILE* routing_file() {
  FILE* f = vyn_fopen_read("aa-audio");
  if (!f && errno != ENOENT)
    vyn_log("", "audio: aa-audio cannot be read (%s): ignored", vyn_shared_file_error(errno));
  return f;
}

void set_or_unset(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

// A connection number given as text (the prompt connection): 1 to 0xffff and nothing else, so
// that nothing but a number ever reaches sndlink's command line.
bool connection_number(const char* text, uint32_t* out) {
  long long v = 0;
  if (vyn_number(text, kVynNumAutoBase | kVynNumWhole, 1, 0xffff, &v) != kVynNumOk) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Runs "./sndlink -r <conn>" with "/opt/sys/lib" put in front of the library path and its output
// appended to the clean-up log. Returns the wait status (non-zero when it could not run).
int remove_connection(uint32_t conn) {
  char text[16];
  snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(conn));

  std::vector<std::string> env;
  const char* lib = getenv("LD_LIBRARY_PATH");
  std::string path = "LD_LIBRARY_PATH=/opt/sys/lib";
  if (lib && *lib) path += std::string(":") + lib;
  env.push_back(path);
  for (char** e = environ; e && *e; ++e)
    if (strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) env.push_back(*e);
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(&s[0]);
  envp.push_back(nullptr);

  std::string prog = kSndlink, mode = "-r";
  char* argv[] = {&prog[0], &mode[0], text, nullptr};
  // sndlink stays in the caller's group: the supervisor runs the clean-up in a child of its own
  // and, when a stop cuts it short, kills that child's group, which must take sndlink with it.
  pid_t pid = sv_fork_exec(argv, envp.data(), nullptr, kCleanupLog, true, false);
  if (pid <= 0) return -1;
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid, &st, 0);
    if (r == pid) return st;
    if (r < 0 && errno != EINTR) return -1;
  }
}

void remove_built(const char* marker, uint32_t conn) {
  int st = remove_connection(conn);
  if (st == 0) return;
  vyn_log("", "audio: removing connection 0x%lx failed (status %d); %s removed",
          static_cast<unsigned long>(conn), WIFEXITED(st) ? WEXITSTATUS(st) : -1, marker);
  vyn_marker_remove(marker);
}

}  // namespace

bool sv_ignore_device(int32_t bus, int32_t device, int32_t vendor, int32_t product) {
  if (g_ignored_n >= SV_IGNORED_MAX) return false;
  g_ignored[g_ignored_n++] = {bus, device, vendor, product};
  return true;
}

void sv_usb_parse(FILE* in, UsbListing* out) {
  out->count = 0;
  bool have_bus = false;
  int32_t bus = 0;
  UsbDevice* cur = nullptr;  // the record detail lines go to; none when it was not accepted
  char line[256];
  while (read_line(in, line, sizeof line)) {
    int32_t v = 0;
    if (match_number(line, "USB ", 10, &v)) {
      bus = v;
      have_bus = true;
      continue;
    }
    if (match_number(line, "Device Address : ", 10, &v)) {
      cur = nullptr;
      if (out->count < SV_USB_MAX_DEVICES && have_bus && v >= 1) {
        cur = &out->devices[out->count++];
        *cur = {bus, v, 0, 0, 0, false};
      }
      continue;
    }
    if (!cur) continue;
    if (match_number(line, "Vendor : 0x", 16, &v)) {
      cur->vendor = v;
    } else if (match_number(line, "Product : 0x", 16, &v)) {
      cur->product = v;
    } else if (!cur->class_read && match_number(line, "Class : 0x", 16, &v)) {
      cur->device_class = v;
      cur->class_read = true;
    }
  }
}

int sv_choose_phone(const UsbListing& list, int32_t* bus, int32_t* device) {
  // Forget entries whose device left the bus or came back under another address.
  for (int i = 0; i < g_ignored_n;) {
    if (listed(list, g_ignored[i])) {
      ++i;
    } else {
      g_ignored[i] = g_ignored[g_ignored_n - 1];
      --g_ignored_n;
    }
  }

  g_phone_present = 0;
  int candidates = 0, kind = PHONE_NONE;
  for (int i = 0; i < list.count; ++i) {
    const UsbDevice& d = list.devices[i];
    if (d.vendor == 0 || d.product == 0 || d.vendor == kVendorSkipped) continue;
    if (d.vendor == kVendorApple && !g_carplay) continue;
    if (skipped_class(d.device_class)) continue;
    int k;
    if (d.vendor == kVendorApple) {
      if (ignored(d)) continue;
      k = PHONE_IPHONE;
    } else if (d.vendor == kVendorGoogle && (d.product == 0x2d00 || d.product == 0x2d01)) {
      k = PHONE_ACCESSORY;
      found_aoa = d.product;
    } else {
      if (ignored(d)) continue;
      k = PHONE_ANDROID;
    }
    if (k != PHONE_ACCESSORY) {
      found_v = d.vendor;
      found_p = d.product;
    }
    g_phone_present = 1;
    *bus = d.bus;
    *device = d.address;
    kind = k;
    ++candidates;
  }
  return candidates == 1 ? kind : PHONE_NONE;
}

int find_phone(int32_t* bus, int32_t* device) {
  FILE* p = popen("LD_LIBRARY_PATH=/lib:/usr/lib:/opt/sys/lib usb", "re");
  if (!p) return PHONE_NONE;
  UsbListing list;
  sv_usb_parse(p, &list);
  pclose(p);
  return sv_choose_phone(list, bus, device);
}

void set_audio_mode() {
  audio_conn = 0;
  const char* bt_reason = nullptr;
  uint32_t conn = 0;
  std::string endpoint;

  if (vyn_switch_present("bt-audio")) {
    bt_reason = "bt-audio switch";
  } else if (vyn_switch_present("audio-route.failed")) {
    bt_reason = "audio route failed earlier (audio-route.failed)";
  } else if (FILE* f = routing_file()) {
    std::string line;
    conn = first_chars_of_line(f, &line, 31) ? routing_connection(line) : kDefaultConn;
    if (first_chars_of_line(f, &line, 47)) endpoint = routing_endpoint(line);
    fclose(f);
    if (conn != 0 && !executable(kSndlink)) conn = 0;
  } else if (access(kA2iLibrary, F_OK) != 0) {
    bt_reason = "no /opt/sys/lib/liba2i_client.so on this VYN";
  } else if (!executable(kSndlink)) {
    bt_reason = "no sndlink program";
  } else {
    conn = kDefaultConn;
  }

  if (bt_reason) {
    vyn_log("", "audio: Bluetooth (%s)", bt_reason);
    setenv("VYN_AUDIO_MODE", "bt", 1);
    setenv("VYN_SDR_DROP", "2,4,9", 1);
    unsetenv("VYN_SNDLINK");
    return;
  }

  char text[16];
  snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(conn));
  set_or_unset("VYN_A2I_ENDPOINT", endpoint.empty() ? nullptr : endpoint.c_str());
  vyn_log("", "audio: Android Auto, connection %s, A2I %s", text,
          endpoint.empty() ? "input_stereo_3" : endpoint.c_str());
  setenv("VYN_AUDIO_MODE", "browser", 1);
  setenv("VYN_SDR_DROP", "2,4", 1);
  setenv("VYN_BROWSER_CONN", text, 1);
  setenv("VYN_SNDLINK_RETRIES", "2", 1);
  if (conn == 0xf6 || conn == 0xf9) {
    setenv("VYN_SNDLINK_ANY", "1", 1);
    if (!vyn_switch_present("prompt-split.off")) {
      setenv("VYN_PROMPT_CONN", "0xb8", 1);
      setenv("VYN_PROMPT_ENDPOINT", "input_stereo_3", 1);
      vyn_log("", "audio: prompts / system / Assistant on connection 0xb8, A2I input_stereo_3");
    } else {
      unsetenv("VYN_PROMPT_CONN");
      unsetenv("VYN_PROMPT_ENDPOINT");
    }
  } else {
    unsetenv("VYN_SNDLINK_ANY");
    unsetenv("VYN_PROMPT_CONN");
    unsetenv("VYN_PROMPT_ENDPOINT");
  }
  if (conn != 0) {
    setenv("VYN_SNDLINK", kSndlinkPath, 1);
    audio_conn = static_cast<int32_t>(conn);
  } else {
    unsetenv("VYN_SNDLINK");
  }
}

const char* n1280_fps() {
  const char* fps;
  if (vyn_switch_present("gpu.failed"))
    fps = "30";
  else if (vyn_switch_present("n1280.fps60"))
    fps = "60";
  else if (vyn_switch_present("n1280.fps30") || vyn_switch_present("gpu.swdec") ||
           vyn_switch_present("/var/opt/hmi/data/rw/CorvaneRT/gpu.swdec"))
    fps = "30";
  else
    fps = "60";
  // Nobody reads the file: a failure (a FIFO or a link there, a short write) changes nothing
  // but is said, once for as long as it lasts.
  char line[4] = {fps[0], fps[1], '\n', '\0'};
  static bool said = false;
  if (vyn_rewrite_file("video.fps", line, 3, 0644)) {
    said = false;
  } else if (!said) {
    said = true;
    printf("start: video.fps cannot be written (%s)\n", vyn_shared_file_error(errno));
  }
  return fps;
}

void audio_route_cleanup() {
  if (vyn_marker_exists("audio-prompt.built") && executable(kSndlink)) {
    const char* prompt = getenv("VYN_PROMPT_CONN");
    uint32_t conn = 0;
    if (prompt && !connection_number(prompt, &conn)) {
      vyn_log("", "audio: VYN_PROMPT_CONN is not a connection number (1..0xffff); "
                  "audio-prompt.built removed without sndlink");
      vyn_marker_remove("audio-prompt.built");
    } else if (prompt) {
      remove_built("audio-prompt.built", conn);
    }
  }
  if (vyn_marker_exists("audio-route.built") && executable(kSndlink)) {
    uint32_t conn = audio_conn ? static_cast<uint32_t>(audio_conn) : kDefaultConn;
    if (conn == 0xf6 || conn == 0xf9)
      vyn_marker_remove("audio-route.built");
    else
      remove_built("audio-route.built", conn);
  }
}
