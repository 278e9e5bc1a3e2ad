/*
 * Turns the controller's text lines into HID reports and Siri requests. The thread polls the FIFO
 * and feeds its bytes to a line buffer, which passes complete lines through each_line to
 * input_line; from there rotary and key choose what goes out through knob, media and phone. The
 * held flags are shared by key and knob, so a button that is down appears in every controller
 * report until its release is handled. The sink is read without a lock and has to be set before
 * the thread starts.
 */
#include "cp_input.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <thread>

#include "cp_iap2.h"
#include "cp_util.h"
#include "vyn_input_line.h"

const uint8_t KNOB_DESCRIPTOR[70] = {
    0x05, 0x01, 0x09, 0x08, 0xA1, 0x01, 0x05, 0x09, 0x09, 0x01, 0x15, 0x00,
    0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02, 0x05, 0x0C, 0x0A, 0x23,
    0x02, 0x0A, 0x24, 0x02, 0x95, 0x02, 0x81, 0x02, 0x95, 0x05, 0x81, 0x01,
    0x05, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81,
    0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02, 0xC0, 0x09, 0x38, 0x15,
    0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0xC0};

const uint8_t MEDIA_DESCRIPTOR[40] = {
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x25, 0x06, 0x05, 0x0C,
    0x0A, 0x00, 0x00, 0x0A, 0xB0, 0x00, 0x0A, 0xB1, 0x00, 0x0A, 0xCD, 0x00,
    0x0A, 0xB5, 0x00, 0x0A, 0xB6, 0x00, 0x0A, 0x9E, 0x02, 0x75, 0x08, 0x95,
    0x01, 0x81, 0x00, 0xC0};

const uint8_t PHONE_DESCRIPTOR[57] = {
    0x05, 0x0B, 0x09, 0x07, 0xA1, 0x01, 0x15, 0x00, 0x25, 0x11, 0x05, 0x0B,
    0x09, 0x00, 0x09, 0x20, 0x09, 0x21, 0x09, 0x26, 0x09, 0x2F, 0x09, 0xB0,
    0x09, 0xB1, 0x09, 0xB2, 0x09, 0xB3, 0x09, 0xB4, 0x09, 0xB5, 0x09, 0xB6,
    0x09, 0xB7, 0x09, 0xB8, 0x09, 0xB9, 0x09, 0xBA, 0x09, 0xBB, 0x05, 0x07,
    0x09, 0x2A, 0x75, 0x08, 0x95, 0x01, 0x81, 0x00, 0xC0};

namespace {

// The sink; set before the thread starts.
input_sink g_sink{};

// Input thread only.
bool g_home = false;
bool g_back = false;
bool g_select = false;

// The steps one rotary line may carry: ten full wheel reports. A larger count (a broken line)
// would otherwise send millions of reports, and negating the smallest int is undefined.
constexpr long long kMaxSteps = 1270;
constexpr int kWheelMax = 127;

// Telephony indexes and media indexes sent.
enum : int { kPhoneHook = 1, kPhoneDrop = 3 };
enum : int { kMediaPlay = 1, kMediaPause = 2, kMediaPlayPause = 3, kMediaNext = 4, kMediaPrevious = 5 };

void send(uint32_t id, const uint8_t* report, size_t len) {
  if (g_sink.hid) g_sink.hid(id, report, len);
}

// Splits a turn into reports of at most 127 steps, since the wheel is one signed byte: 300 goes
// out as 127, 127 and 46. The limit is applied before the inversion, so the negation works on a
// small number.
void rotary(long long steps) {
  if (steps > kMaxSteps) steps = kMaxSteps;
  if (steps < -kMaxSteps) steps = -kMaxSteps;
  if (g_opt.knob_invert) steps = -steps;
  while (steps != 0) {
    const long long w = steps > kWheelMax ? kWheelMax : steps < -kWheelMax ? -kWheelMax : steps;
    knob(0, 0, static_cast<int>(w));
    steps -= w;
  }
  // Ends the turn with the wheel at 0. It is sent for a count of 0 too, and still carries the held
  // buttons.
  knob(0, 0, 0);
}

void phone_button() {
  // The status is loaded once, so the choice and the log line agree even if the iAP2 side changes
  // it meanwhile.
  const int call = g_call_status.load();
  if (call == 1 || call == 3 || call == 4) {
    say("input: phone button, call %d: drop (end)", call);
    phone(kPhoneDrop);
  } else if (call == 2 || call == 5) {
    say("input: phone button, call %d: hook switch (answer / resume)", call);
    phone(kPhoneHook);
  } else {
    say("input: phone button, no call");
  }
}

// Select, home and back are held keys: press and release each update a flag and send a report. The
// other handled keys act on the press alone.
void key(uint32_t code, bool pressed) {
  switch (code) {
    case 3: g_home = pressed; knob(0, 0, 0); return;
    case 4: g_back = pressed; knob(0, 0, 0); return;
    case 23: g_select = pressed; knob(0, 0, 0); return;
    default: break;
  }
  // The keys below send their own release along with the press, so the real release must do
  // nothing.
  if (!pressed) return;
  switch (code) {
    // X and Y are absolute, so each deflection is followed by a report at the centre; without it
    // the stick would stay pushed.
    case 19: knob(0, -127, 0); knob(0, 0, 0); return;
    case 20: knob(0, 127, 0); knob(0, 0, 0); return;
    case 21: knob(-127, 0, 0); knob(0, 0, 0); return;
    case 22: knob(127, 0, 0); knob(0, 0, 0); return;
    case 79: phone_button(); return;
    case 84: if (g_sink.siri) g_sink.siri(); return;
    case 85: media(kMediaPlayPause); return;
    case 87: media(kMediaNext); return;
    case 88: media(kMediaPrevious); return;
    case 126: media(kMediaPlay); return;
    case 127: media(kMediaPause); return;
    default: return;
  }
}

void each_line(const char* line, size_t len, void*) { input_line(line, len); }

}  // namespace

void input_set_sink(const input_sink& sink) { g_sink = sink; }

// Button bits add up: select and back held together give 5. The axes go through int8_t, so callers
// keep them within -128..127; -127 becomes the byte 0x81.
void knob(int x, int y, int wheel) {
  const uint8_t report[4] = {
      static_cast<uint8_t>((g_select ? 1 : 0) | (g_home ? 2 : 0) | (g_back ? 4 : 0)),
      static_cast<uint8_t>(static_cast<int8_t>(x)), static_cast<uint8_t>(static_cast<int8_t>(y)),
      static_cast<uint8_t>(static_cast<int8_t>(wheel))};
  send(kKnobDeviceId, report, sizeof report);
}

void media(int index) {
  const uint8_t down = static_cast<uint8_t>(index), up = 0;
  send(kMediaDeviceId, &down, 1);
  send(kMediaDeviceId, &up, 1);
}

void phone(int index) {
  const uint8_t down = static_cast<uint8_t>(index), up = 0;
  send(kPhoneDeviceId, &down, 1);
  send(kPhoneDeviceId, &up, 1);
}

void input_line(const char* line, size_t len) {
  // Tested before parsing, so a press that arrives without a connection cannot set a held flag.
  if (!g_sink.connected || !g_sink.connected()) return;
  VynInputEvent ev;
  if (!vyn_input_parse(line, len, &ev)) return;
  if (ev.kind == 'R') {
    rotary(ev.value);
  } else if (ev.value == 0 || ev.value == 1) {
    key(ev.code, ev.value == 1);
  }
}

void input_thread() {
  const char* path = g_opt.input_fifo.c_str();
  const int fd = vyn_input_fifo_open_read(path);
  if (fd < 0) {
    say("input: %s: %s (no knob)", path, strerror(errno));
    return;
  }
  say("input: key lines from %s", path);
  VynInputLines lines(kVynInputPendingMax);
  char buf[kVynInputPendingMax];
  while (!g_stop.load()) {
    pollfd p{fd, POLLIN, 0};
    // The time-out lets the loop look at g_stop about once a second even when no key is touched.
    const int r = poll(&p, 1, 1000);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    // A read may end in the middle of a line; the buffer lives outside the loop so that the next
    // read can complete it.
    lines.feed(buf, static_cast<size_t>(n), &each_line, nullptr);
  }
  close(fd);
}

void input_start() {
  if (g_opt.input_fifo.empty()) return;
  std::thread(input_thread).detach();
}
