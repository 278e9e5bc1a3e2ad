/*
 * Parses the command line and runs one diagnostic or capture mode over USB. `run` picks a row of
 * `kModes`, and `usb_mode` works in a fixed order: arm the alarm, check the guard, validate the
 * stored ClientHello or start the TLS probe, and only then connect. Phone modes go through
 * `query_and_switch`, accessory modes through `version_probe`, which can hand over to
 * `tls_inspect` or a hook. The hello buffer is shared: `usb_mode` fills it and `tls_inspect` sends
 * it. Bad input or set-up ends in status 2, a refusal or USB failure in 3, an unknown START
 * outcome in 4.
 */
#include "aa_entry.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "usb_link.h"
#include "vyn_clock.h"
#include "vyn_log.h"

namespace vyn::aa_entry {

namespace {

using namespace vyn::usb;

const char kUsage[] = "Usage: vyn_aa_native --query|--switch-aa|--version|--tls-inspect bus device\n";

enum class Mode { Query, SwitchAa, Version, TlsInspect, TlsHandshake, Discover, CaptureVideo };
enum class Target { Phone, Accessory };

struct ModeInfo {
  const char* name;
  Mode mode;
  Target target;
  bool stack_check;  // the accessory stack must be held closed
};

// The three-argument modes. A new mode is one more row here and one more branch in `work`.
const ModeInfo kModes[] = {
    {"--query", Mode::Query, Target::Phone, false},
    {"--switch-aa", Mode::SwitchAa, Target::Phone, true},
    {"--version", Mode::Version, Target::Accessory, true},
    {"--tls-inspect", Mode::TlsInspect, Target::Accessory, true},
    {"--tls-handshake", Mode::TlsHandshake, Target::Accessory, true},
    {"--discover", Mode::Discover, Target::Accessory, true},
    {"--capture-video", Mode::CaptureVideo, Target::Accessory, true},
};

const uint8_t kVersionRequest[12] = {0x00, 0x03, 0x00, 0x08, 0x00, 0x01,
                                     0x00, 0x01, 0x00, 0x07, 0x00, 0x00};

uint8_t hello[kHelloMax];
size_t hello_len = 0;

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

void not_built(const char* mode) { std::printf("AA_MODE_NOT_BUILT mode=%s\n", mode); }

unsigned be16(const uint8_t* p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }

// Phone identity from VYN_PHONE_ID ("%4x:%4x", both non-zero), else the built-in default.
void phone_identity(uint32_t* vendor, uint32_t* product) {
  *vendor = 0x22D9;
  *product = 0x2764;
  const char* id = std::getenv("VYN_PHONE_ID");
  unsigned v = 0, p = 0;
  // Parses into locals so that a partial or zero match leaves the defaults alone: 1234:0000
  // converts both fields but fails p != 0.
  if (id && std::sscanf(id, "%4x:%4x", &v, &p) == 2 && v != 0 && p != 0) {
    *vendor = v;
    *product = p;
  }
}

void accessory_identity(uint32_t* vendor, uint32_t* product) {
  const char* p = std::getenv("VYN_AOA_PRODUCT");
  *vendor = 0x18D1;
  *product = (p && std::strcmp(p, "2d01") == 0) ? 0x2D01 : 0x2D00;
}

// --query and --switch-aa on the attached phone.
int query_and_switch(const Link& link, Mode mode, unsigned bus, unsigned device, uint32_t vendor,
                     uint32_t product, struct usbd_pipe** control, struct usbd_urb** urb,
                     void** buffer) {
  // control, urb and buffer are handed out through pointers as soon as they exist, so an early
  // return leaves the cleanup to usb_mode, which frees whatever is not null.
  struct usbd_desc_node* node = nullptr;
  usbd_device_descriptor_t* desc = usbd_device_descriptor(link.device, &node);
  if (desc == nullptr) return 3;
  if (usbd_open_pipe(link.device, reinterpret_cast<usbd_descriptors_t*>(desc), control) != 0) {
    *control = nullptr;
    return 3;
  }
  *urb = usbd_alloc_urb(nullptr);
  *buffer = usbd_alloc(256);
  if (*urb == nullptr || *buffer == nullptr) return 3;
  uint8_t* buf = static_cast<uint8_t*>(*buffer);
  uint32_t bytes = 0;
  // The answer must be exactly two bytes, low byte first: 02 00 gives 0x02 | (0x00 << 8) = 2.
  // After a one-byte answer buf[1] would not come from the phone.
  if (!request(*urb, *control, buf, 51, 0, 2, true, &bytes) || bytes != 2) return 3;
  unsigned version = buf[0] | (static_cast<unsigned>(buf[1]) << 8);
  if (version != 1 && version != 2) {
    std::printf("AOA_PROTOCOL_UNSUPPORTED\n");
    return 3;
  }
  std::printf("AOA_PROTOCOL_OK version=%u identity=%04x:%04x bus=%u device=%u\n", version, vendor,
              product, bus, device);
  if (mode == Mode::Query) return 0;
  for (unsigned index = 0; index < 6; ++index) {
    // The terminating NUL is sent too, so a 7-character string goes out as 8 bytes; with it, each
    // string has to fit the 256-byte buffer.
    size_t len = std::strlen(kIdentity[index]) + 1;
    std::memcpy(buf, kIdentity[index], len);
    if (!request(*urb, *control, buf, 52, index, static_cast<unsigned>(len), false, &bytes))
      return 3;
  }
  if (request(*urb, *control, nullptr, 53, 0, 0, false, &bytes)) {
    std::printf("AOA_START_SENT_INSPECT_USB\n");
    return 0;
  }
  // Without a confirmed START the phone may or may not have begun to switch, so this gets its own
  // status and no second attempt.
  std::printf("AOA_START_OUTCOME_UNKNOWN_INSPECT_USB_NO_RETRY\n");
  return 4;
}

int tls_inspect(ProbeContext* probe) {
  uint8_t* buf = static_cast<uint8_t*>(probe->buffer);
  // The length field counts the 2-byte message id plus the hello; the 4-byte head comes on top.
  // For n = 517 it holds 519 = 0x0207, so buf[2] = 0x02, buf[3] = 0x07 and 523 bytes are sent.
  size_t n = hello_len;
  buf[0] = 0x00;
  buf[1] = 0x03;
  buf[2] = static_cast<uint8_t>((n + 2) >> 8);
  buf[3] = static_cast<uint8_t>(n + 2);
  buf[4] = 0x00;
  buf[5] = 0x03;
  std::memcpy(buf + 6, hello, n);
  uint32_t status = 0, bytes = 0;
  int rc = bulk_transfer(probe->urb, probe->out, buf, static_cast<uint32_t>(n + 6), false, &status,
                         &bytes);
  std::printf("AA_TLS_HELLO_WRITE result=%d status=%08x bytes=%u\n", rc, status, bytes);
  if (rc != 0 || !completed_status(status) || bytes != n + 6) return 3;
  uint32_t total = 0;
  // asked shrinks by what has already arrived, so the total never exceeds kTransferBufferSize.
  // Every read starts again at buf[0], so its bytes must be printed before the next one.
  for (int k = 0; k < 8 && total <= 65535; ++k) {
    uint32_t asked = kTransferBufferSize - total;
    rc = bulk_transfer(probe->urb, probe->in, buf, asked, true, &status, &bytes);
    std::printf("AA_TLS_FLIGHT_READ result=%d status=%08x bytes=%u\n", rc, status, bytes);
    // A failed, empty or overlong read ends the loop but keeps the bytes already counted. An
    // overlong count must stop here, before it indexes buf or makes the next asked wrap.
    if (rc != 0 || !completed_status(status) || bytes == 0 || bytes > asked) break;
    std::string line = "AA_TLS_PUBLIC_FLIGHT_HEX=";
    static const char kHex[] = "0123456789abcdef";
    for (uint32_t i = 0; i < bytes; ++i) {
      line.push_back(kHex[buf[i] >> 4]);
      line.push_back(kHex[buf[i] & 15]);
    }
    line.push_back('\n');
    std::fputs(line.c_str(), stdout);
    total += bytes;
  }
  std::printf("AA_TLS_CAPTURE_END bytes=%u authenticated=0 no_auth_complete=1 no_projection=1\n",
              total);
  return total > 0 ? 0 : 3;
}

// Version exchange and what follows it, on the accessory's bulk pipes.
int version_probe(const Link& link, Mode mode, const ModeHooks& hooks) {
  struct usbd_pipe* in = nullptr;
  struct usbd_pipe* out = nullptr;
  if (!open_accessory_pipes(link, &in, &out)) return 3;
  int result = 3;
  // The capture path does not do the version exchange below. Index 0 is the outgoing side and
  // index 1 the incoming one; a failed allocation or an absent hook leaves result at 3.
  if (mode == Mode::CaptureVideo) {
    clear_pipes_after_error(in, out);
    CaptureContext c = {};
    c.urb[0] = usbd_alloc_urb(nullptr);
    c.urb[1] = usbd_alloc_urb(nullptr);
    c.buffer[0] = usbd_alloc(kTransferBufferSize);
    c.buffer[1] = usbd_alloc(kTransferBufferSize);
    c.pipe[0] = out;
    c.pipe[1] = in;
    if (c.urb[0] && c.urb[1] && c.buffer[0] && c.buffer[1]) {
      const char* prefix = std::getenv("VYN_AA_CAPTURE_PREFIX");
      if (hooks.capture_run) {
        result = hooks.capture_run(capture_transfer, &c, prefix);
      } else {
        not_built("--capture-video");
      }
    }
    for (int k = 0; k < 2; ++k) {
      if (c.urb[k]) usbd_free_urb(c.urb[k]);
      if (c.buffer[k]) usbd_free(c.buffer[k]);
    }
  } else {
    ProbeContext p = {usbd_alloc_urb(nullptr), in, out, usbd_alloc(kTransferBufferSize)};
    // Each nested step runs only if the one before it succeeded in full, and result stays 3 unless
    // the last one sets it. The reply overwrites the request in the same buffer.
    if (p.urb && p.buffer) {
      uint8_t* buf = static_cast<uint8_t*>(p.buffer);
      std::memcpy(buf, kVersionRequest, sizeof kVersionRequest);
      uint32_t status = 0, bytes = 0;
      int rc = bulk_transfer(p.urb, out, buf, sizeof kVersionRequest, false, &status, &bytes);
      std::printf("AA_VERSION_WRITE result=%d status=%08x bytes=%u\n", rc, status, bytes);
      if (rc == 0 && completed_status(status) && bytes == sizeof kVersionRequest) {
        rc = bulk_transfer(p.urb, in, buf, kTransferBufferSize, true, &status, &bytes);
        std::printf("AA_VERSION_READ result=%d status=%08x bytes=%u\n", rc, status, bytes);
        if (rc == 0 && completed_status(status) && version_response(buf, bytes, true)) {
          std::printf("AA_USB_VERSION_OK no_tls_no_projection=1\n");
          if (mode == Mode::Version) {
            result = 0;
          } else if (mode == Mode::TlsInspect) {
            result = tls_inspect(&p);
          } else if (hooks.tls_probe_run) {
            result = hooks.tls_probe_run(tls_transfer, &p, mode == Mode::Discover);
          } else {
            not_built(mode == Mode::Discover ? "--discover" : "--tls-handshake");
          }
        }
      }
    }
    if (p.urb) usbd_free_urb(p.urb);
    if (p.buffer) usbd_free(p.buffer);
  }
  usbd_close_pipe(in);
  usbd_close_pipe(out);
  return result;
}

int usb_mode(const ModeInfo& m, unsigned bus, unsigned device, const ModeHooks& hooks) {
  // Alarm: 20 s; the capture has none in live mode and 75 s in file mode.
  unsigned alarm_s = 20;
  if (m.mode == Mode::CaptureVideo) alarm_s = std::getenv("VYN_AA_LIVE_FIFO") ? 0 : 75;
  // An ignored SIGALRM survives exec, so the default action is restored first; the alarm can then
  // end the process even while a USB call blocks.
  signal(SIGALRM, SIG_DFL);
  alarm(alarm_s);
  vyn_log_line_buffered();

  if (m.stack_check && !window_active()) {
    std::printf("AOA_SWITCH_REFUSED_NO_VYN_AOA_GUARD\n");
    return 3;
  }
  if (m.mode == Mode::TlsInspect) {
    const char* path = std::getenv("VYN_AA_CLIENT_HELLO");
    // The order matters: a null path is caught before load_hello gets it, and valid_hello sees
    // only a file that was read completely.
    if (path == nullptr || !load_hello(path, hello, &hello_len) || !valid_hello(hello, hello_len)) {
      std::printf("AA_TLS_INVALID_CLIENT_HELLO\n");
      return 2;
    }
  }
  if (m.mode == Mode::TlsHandshake || m.mode == Mode::Discover) {
    if (hooks.tls_probe_init == nullptr) {
      not_built(m.name);
      return 2;
    }
    if (!hooks.tls_probe_init()) return 2;
  }

  uint32_t vendor = 0, product = 0;
  if (m.target == Target::Phone) phone_identity(&vendor, &product);
  else accessory_identity(&vendor, &product);
  set_target(bus, device, vendor, product);

  int result = 3;
  Link link;
  struct usbd_pipe* control = nullptr;
  struct usbd_urb* urb = nullptr;
  void* buffer = nullptr;
  if (connect_and_attach(&link)) {
    if (m.mode == Mode::Query || m.mode == Mode::SwitchAa)
      result = query_and_switch(link, m.mode, bus, device, vendor, product, &control, &urb, &buffer);
    else
      result = version_probe(link, m.mode, hooks);
  }

  // Runs in every mode that got as far as connecting, so the hook has to cope with --query, where
  // no init was called. The urb, buffer and control pipe go before release(&link), as the pipe was
  // opened on its device.
  if (hooks.tls_probe_free) hooks.tls_probe_free();
  if (urb) usbd_free_urb(urb);
  if (buffer) usbd_free(buffer);
  if (control) usbd_close_pipe(control);
  release(&link);
  alarm(0);
  std::printf("AOA_PROBE_END result=%d\n", result);
  return result;
}

int tls_preflight(const ModeHooks& hooks) {
  signal(SIGALRM, SIG_DFL);
  alarm(20);
  vyn_log_line_buffered();
  bool ok = false;
  if (hooks.tls_probe_init == nullptr) {
    not_built("--tls-preflight");
  } else {
    ok = hooks.tls_probe_init();
    if (hooks.tls_probe_free) hooks.tls_probe_free();
  }
  alarm(0);
  std::printf(ok ? "AA_TLS_PREFLIGHT_OK no_usb=1\n" : "AA_TLS_PREFLIGHT_FAILED no_usb=1\n");
  return ok ? 0 : 2;
}

struct Flagger {
  Completion* record;
};

// Sets done and signals under the mutex, so a waiter that tests done under the same mutex cannot
// miss the change between its test and its wait.
void* set_flag_later(void* arg) {
  Completion* r = static_cast<Flagger*>(arg)->record;
  vyn_sleep_ms(10, &vyn_any_signal);
  pthread_mutex_lock(&r->mutex);
  r->done = 1;
  pthread_cond_signal(&r->cond);
  pthread_mutex_unlock(&r->mutex);
  return nullptr;
}

bool completion_wait_selftest() {
  Completion r;
  if (!completion_init(&r)) return false;
  // Nobody sets the flag yet, so this wait must time out. The second must be ended by the thread
  // after about 10 ms, and the third must succeed because done stays set.
  bool ok = !await_completion(&r, 5);
  pthread_t t;
  Flagger f = {&r};
  if (ok && pthread_create(&t, nullptr, set_flag_later, &f) == 0) {
    ok = await_completion(&r, 1000);
    // Joined before the record is destroyed and this frame ends, because the thread uses r and f,
    // which live on this stack.
    pthread_join(t, nullptr);
    ok = ok && await_completion(&r, 5);
  } else {
    ok = false;
  }
  completion_destroy(&r);
  return ok;
}

}  // namespace

int number(const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  unsigned long v = 0;
  // The limit is checked after each digit, so v never gets beyond 127 * 10 + 9 = 1279. Leading
  // zeros pass however many there are: 007 gives 7.
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + static_cast<unsigned long>(*p - '0');
    if (v > 127) return -1;  // stops before any overflow
  }
  return static_cast<int>(v);
}

bool version_response(const uint8_t* f, size_t n, bool print) {
  if (f == nullptr || n < 12) return false;
  if (f[0] != 0 || f[1] != 3 || f[4] != 0x00 || f[5] != 0x02) return false;
  size_t len = be16(f + 2);
  // n is at least 12 here, so n - 4 cannot wrap. With n = 12 a length of 8 passes and 9 is
  // refused.
  if (len < 8 || len > n - 4) return false;
  unsigned major = be16(f + 6), minor = be16(f + 8), status = be16(f + 10);
  if (print) std::printf("AA_VERSION_RESPONSE major=%u minor=%u status=%u\n", major, minor, status);
  return major == 1 && status == 0;
}

bool valid_hello(const uint8_t* h, size_t n) {
  if (h == nullptr || n < 44 || n > kHelloMax) return false;
  if (h[0] != 22 || h[1] != 3 || h[2] > 3) return false;
  // Both lengths must account for the whole input: the record length leaves out its 5-byte head,
  // the handshake length 4 bytes more. For n = 300 they must be 295 and 291, so trailing bytes are
  // refused.
  if (n != be16(h + 3) + 5u) return false;
  if (h[5] != 1) return false;
  size_t hs = (static_cast<size_t>(h[6]) << 16) | (static_cast<size_t>(h[7]) << 8) | h[8];
  if (n != hs + 9) return false;
  return h[9] == 3 && h[10] == 3;
}

bool load_hello(const char* path, uint8_t* h, size_t* n) {
  *n = 0;
  FILE* f = std::fopen(path, "rbe");
  if (f == nullptr) return false;
  // Reading stops at kHelloMax, and only an EOF on the next byte shows that nothing was cut off.
  // fgetc also returns EOF on an error, hence ferror. An empty file gives true with *n = 0, which
  // valid_hello then refuses.
  size_t got = std::fread(h, 1, kHelloMax, f);
  bool ok = std::fgetc(f) == EOF && !std::ferror(f);
  std::fclose(f);
  *n = got;
  return ok;
}

int selftest() {
  uint8_t v[12] = {0x00, 0x03, 0x00, 0x08, 0x00, 0x02, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00};
  for (size_t n = 0; n < 12; ++n)
    if (version_response(v, n, false)) return 1;
  if (!version_response(v, 12, false)) return 1;
  v[11] = 1;
  if (version_response(v, 12, false)) return 1;
  v[11] = 0;
  v[7] = 2;
  if (version_response(v, 12, false)) return 1;
  v[7] = 1;
  v[3] = 9;
  if (version_response(v, 12, false)) return 1;
  if (!completion_wait_selftest()) return 1;
  std::memset(hello, 0, sizeof hello);
  // Lengths for a 44-byte sample: 0x27 = 39 = 44 - 5 and 0x23 = 35 = 44 - 9.
  const uint8_t head[11] = {0x16, 0x03, 0x01, 0x00, 0x27, 0x01, 0x00, 0x00, 0x23, 0x03, 0x03};
  std::memcpy(hello, head, sizeof head);
  if (!valid_hello(hello, 44) || valid_hello(hello, 43)) return 1;
  hello[5] = 2;
  if (valid_hello(hello, 44)) return 1;
  std::printf("AA_VERSION_PARSER_OK truncated refused incompatible oversized completion-wait timeout\n");
  return 0;
}

int run(int argc, char** argv, const ModeHooks& hooks) {
  if (argc == 2 && std::strcmp(argv[1], "--tls-preflight") == 0) return tls_preflight(hooks);
  if (argc == 2 && std::strcmp(argv[1], "--selftest") == 0) {
    vyn_log_line_buffered();
    return selftest();
  }
  if (argc != 4) return usage();
  const ModeInfo* mode = nullptr;
  for (const ModeInfo& m : kModes)
    if (std::strcmp(argv[1], m.name) == 0) mode = &m;
  if (mode == nullptr) return usage();
  int bus = number(argv[2]);
  int device = number(argv[3]);
  // number gives -1 for invalid text, so these comparisons catch that too; bus 0 is allowed,
  // device 0 is not.
  if (bus < 0 || device < 1) return usage();
  return usb_mode(*mode, static_cast<unsigned>(bus), static_cast<unsigned>(device), hooks);
}

}  // namespace vyn::aa_entry
