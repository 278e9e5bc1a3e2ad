// Stand-in of the head unit's audio client library. An output endpoint has package slots, the
// first two free; a written package plays for its duration of real time after the one before it
// (or at once with SIM_A2I_INSTANT=1), and each played package frees its slot and posts one
// notification. Everything written is appended to "$SIM_DIR/a2i/<endpoint>-<n>.wav" (n counts
// the opens of this process), whose header is valid after every package; every open, notification,
// write and close is logged to "$SIM_DIR/a2i.log", each written package with the time it came and
// how long the output had run empty before it ("late_us") and how long this process's threads
// had waited for a processor since the write before ("runq_us": the machine's share of a delay).
//
// Faults, read at each open:
//   SIM_A2I_REFUSE=all | <bytes>x<packages>  refuse every open, or that geometry
//   SIM_A2I_OPENS=N          only the first N opens with this $SIM_DIR succeed
//   SIM_A2I_STALL_AFTER=N    only the first N played packages of an open post a notification
//   SIM_A2I_WRITE_FAIL=N|all the first N Out_Write calls with this $SIM_DIR fail (result 5)
//   SIM_A2I_BUSY=N           the first N GetBuffer calls after an open answer 20
//
// An output record's word 13 is 0x05555555, or 0x0ABABABA for a mono output; a capture record's
// word 14 is 132 or 2000. Any other record is refused (result 22).
//
// A capture endpoint (open record word 1 = 1, the car microphone on "/output_multich_0") hands
// out one 2048-byte buffer of 22050 Hz four-channel PCM per notification, at real-time pace from
// its Start: GetNotification waits (up to 50 ms) until the next buffer is due, GetBuffer then hands
// it out. The PCM comes from SIM_A2I_CAPTURE (raw 16-bit four-channel frames, or a WAV file's
// data), looped, or else from a built-in tone: 1 kHz at -20 dBFS on channels 0 and 1, 3 kHz at
// -6 dBFS on channels 2 and 3. Capture faults (counted per $SIM_DIR):
//   SIM_A2I_CAPTURE_REFUSE=N|all      the first N capture opens are refused (result 16)
//   SIM_A2I_CAPTURE_START_FAIL=N|all  the first N Starts fail (result 5)
//   SIM_A2I_CAPTURE_EMPTY=N|all       the first N notifications after each Start come at once
//                                     with no buffer behind them
// Built without A2I_Client_GetErrorDescription (A2I_NO_DESCRIPTION) or without
// A2I_Client_Out_Write (A2I_NO_OUT_WRITE) for the variants.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "a2i_client.h"
#include "run_queue.h"

namespace {

constexpr int kOk = 0;
constexpr int kIo = 5;
constexpr int kBadHandle = 9;
constexpr int kAgain = 11;
constexpr int kRefused = 16;
constexpr int kInvalid = 22;

struct Endpoint {
  std::string name;
  uint32_t rate = 0;
  uint32_t channels = 2;
  uint32_t bytes = 0;
  std::vector<std::vector<uint8_t>> slots;
  std::deque<int> freeSlots;
  int handedOut = -1;
  struct Queued {
    int slot;
    uint64_t endUs;
  };
  std::deque<Queued> playing;
  uint64_t lastEndUs = 0;
  uint64_t lastRunQueueUs = 0;
  uint32_t pendingNotes = 0;
  uint32_t played = 0;
  uint32_t written = 0;
  long stallAfter = -1;
  uint32_t busyLeft = 0;
  bool instant = false;
  int wav = -1;
  uint32_t dataBytes = 0;
  // Capture.
  bool capture = false;
  bool started = false;
  uint64_t startUs = 0;
  uint64_t delivered = 0;    // buffers notified since the Start
  int ready = -1;            // slot notified and not yet handed out
  long emptyLeft = 0;        // notifications still to come without a buffer
  uint32_t notifications = 0, buffers = 0, empty = 0, getBufferCalls = 0;
  std::vector<uint8_t> source;  // whole frames of four 16-bit channels
  uint64_t sourceFrame = 0;     // frames taken so far
};

std::mutex g_lock;
std::map<A2iHandle, Endpoint> g_endpoints;
A2iHandle g_nextHandle = 1;
std::map<std::string, uint32_t> g_opens;  // opens that succeeded, per $SIM_DIR
std::map<std::string, uint32_t> g_captureOpens;   // capture opens asked for, per $SIM_DIR
std::map<std::string, uint32_t> g_captureStarts;  // capture Starts asked for, per $SIM_DIR
[[maybe_unused]] std::map<std::string, uint64_t> g_writes;  // Out_Write calls, per $SIM_DIR

uint64_t nowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

using vyn::test::runQueueUs;

std::string simDir() {
  const char* d = getenv("SIM_DIR");
  return d != nullptr ? d : "";
}

void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* fmt, ...) {
  std::string dir = simDir();
  if (dir.empty()) return;
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (size_t(n) > sizeof line - 2) n = int(sizeof line - 2);
  line[n++] = '\n';
  int fd = open((dir + "/a2i.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t w = write(fd, line, size_t(n));
  (void)w;
  close(fd);
}

// Whole unsigned number, or -1 when unset or not a number.
long envNumber(const char* name) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return -1;
  char* end = nullptr;
  errno = 0;
  unsigned long n = strtoul(v, &end, 10);
  if (errno != 0 || *end != '\0') return -1;
  return long(n);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void writeWavHeader(Endpoint& e) {
  uint8_t h[44] = {};
  memcpy(h, "RIFF", 4);
  put32(h + 4, 36 + e.dataBytes);
  memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  h[20] = 1;  // PCM
  h[22] = uint8_t(e.channels);
  put32(h + 24, e.rate);
  put32(h + 28, e.rate * e.channels * 2);
  h[32] = uint8_t(e.channels * 2);
  h[34] = 16;
  memcpy(h + 36, "data", 4);
  put32(h + 40, e.dataBytes);
  ssize_t w = pwrite(e.wav, h, sizeof h, 0);
  (void)w;
}

// N, or -2 for "all", or -1 when unset or not a number.
long envCount(const char* name) {
  const char* v = getenv(name);
  if (v != nullptr && strcmp(v, "all") == 0) return -2;
  return envNumber(name);
}

// Whether call number `n` (from 1) is one of the first `limit` (envCount) ones.
bool within(long limit, uint32_t n) { return limit == -2 || (limit >= 0 && long(n) <= limit); }

// The capture source: the file's frames (a WAV file's data chunk), or empty for the tone.
std::vector<uint8_t> loadCapture(std::string* what) {
  std::vector<uint8_t> data;
  const char* path = getenv("SIM_A2I_CAPTURE");
  *what = "tone";
  if (path == nullptr || *path == '\0') return data;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *what = std::string("tone (") + path + " unreadable)";
    return data;
  }
  uint8_t buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.insert(data.end(), buf, buf + n);
  close(fd);
  if (data.size() >= 12 && memcmp(data.data(), "RIFF", 4) == 0) {
    size_t at = 12;
    std::vector<uint8_t> pcm;
    while (at + 8 <= data.size()) {
      uint32_t len = uint32_t(data[at + 4]) | uint32_t(data[at + 5]) << 8 |
                     uint32_t(data[at + 6]) << 16 | uint32_t(data[at + 7]) << 24;
      size_t end = at + 8 + len > data.size() ? data.size() : at + 8 + len;
      if (memcmp(&data[at], "data", 4) == 0) {
        pcm.assign(data.begin() + long(at + 8), data.begin() + long(end));
        break;
      }
      at = at + 8 + len + (len & 1);
    }
    data.swap(pcm);
  }
  data.resize(data.size() / 8 * 8);
  *what = path;
  return data;
}

void fillCapture(Endpoint& e, uint8_t* out) {
  for (uint32_t f = 0; f < e.bytes / 8; ++f, ++e.sourceFrame) {
    int16_t v[4];
    if (!e.source.empty()) {
      memcpy(v, &e.source[size_t(e.sourceFrame % (e.source.size() / 8)) * 8], 8);
    } else {
      double t = double(e.sourceFrame) / double(A2I_CAPTURE_RATE);
      v[0] = v[1] = int16_t(lrint(3277.0 * sin(2 * M_PI * 1000.0 * t)));
      v[2] = v[3] = int16_t(lrint(16422.0 * sin(2 * M_PI * 3000.0 * t)));
    }
    memcpy(out + f * 8, v, 8);
  }
}

uint64_t captureDueUs(const Endpoint& e, uint64_t buffer) {
  return e.startUs + buffer * (e.bytes / 8) * 1000000u / A2I_CAPTURE_RATE;
}

int openCapture(A2iHandle* handle, A2iOpenRecord* r, const char* words) {
  const uint32_t* w = reinterpret_cast<const uint32_t*>(r);
  bool zeroes = true;
  for (int i : {8, 11, 12, 15, 16, 17, 18}) zeroes = zeroes && w[i] == 0;
  bool endpointOk = r->endpoint != nullptr && strcmp(r->endpoint, A2I_CAPTURE_ENDPOINT) == 0;
  int result = kOk;
  if (!endpointOk || r->format != A2I_RECORD_FORMAT || r->word2 != A2I_RECORD_WORD2 ||
      r->packages != A2I_CAPTURE_PACKAGES || r->packageBytes != A2I_CAPTURE_PACKAGE_BYTES ||
      r->channels != A2I_CAPTURE_CHANNELS || r->sampleFormat != A2I_SAMPLE_FORMAT_S16 ||
      r->rate != A2I_CAPTURE_RATE || r->word10 != A2I_RECORD_WORD10 ||
      r->word13 != A2I_CAPTURE_WORD13 ||
      (r->word14 != A2I_CAPTURE_WORD14 && r->word14 != A2I_CAPTURE_WORD14_ALT) || !zeroes)
    result = kInvalid;
  uint32_t n = ++g_captureOpens[simDir()];
  if (result == kOk && within(envCount("SIM_A2I_CAPTURE_REFUSE"), n)) result = kRefused;
  A2iHandle h = 0;
  std::string what;
  if (result == kOk) {
    h = g_nextHandle++;
    Endpoint& e = g_endpoints[h];
    e.capture = true;
    e.name = A2I_CAPTURE_ENDPOINT;
    e.rate = r->rate;
    e.channels = r->channels;
    e.bytes = r->packageBytes;
    e.slots.assign(r->packages, std::vector<uint8_t>(r->packageBytes));
    e.source = loadCapture(&what);
    *handle = h;
  }
  logLine("capture open words=%s result=%d handle=%u source=%s t_us=%llu", words, result, h,
          what.empty() ? "-" : what.c_str(), (unsigned long long)nowUs());
  return result;
}

bool validRate(uint32_t r) {
  static const uint32_t kRates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000};
  for (uint32_t k : kRates)
    if (k == r) return true;
  return false;
}

// Plays what is due by now: each finished package frees its slot and may post a notification.
void advance(Endpoint& e, uint64_t now) {
  while (!e.playing.empty() && e.playing.front().endUs <= now) {
    e.freeSlots.push_back(e.playing.front().slot);
    e.playing.pop_front();
    ++e.played;
    if (e.stallAfter < 0 || long(e.played) <= e.stallAfter) ++e.pendingNotes;
  }
}

Endpoint* find(A2iHandle h) {
  auto it = g_endpoints.find(h);
  return it == g_endpoints.end() ? nullptr : &it->second;
}

}  // namespace

extern "C" {

int A2I_Client_Open(A2iHandle* handle, A2iOpenRecord* r) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (handle == nullptr || r == nullptr) return kInvalid;
  const uint32_t* w = reinterpret_cast<const uint32_t*>(r);
  char words[19 * 12] = "";
  size_t used = 0;
  for (int i = 0; i < 19; ++i) {
    if (i == 9)
      used += size_t(snprintf(words + used, sizeof words - used, "%s*", i ? "," : ""));
    else
      used += size_t(snprintf(words + used, sizeof words - used, "%s0x%x", i ? "," : "", w[i]));
  }
  if (r->direction == A2I_DIRECTION_CAPTURE) return openCapture(handle, r, words);
  char endpoint[64] = "";
  bool endpointOk = r->endpoint != nullptr && r->endpoint[0] != '\0' &&
                    strnlen(r->endpoint, sizeof endpoint) < sizeof endpoint;
  if (endpointOk) snprintf(endpoint, sizeof endpoint, "%s", r->endpoint);

  int result = kOk;
  bool zeroes = r->word8 == 0 && r->word11 == 0 && r->word12 == 0 && r->word15 == 0 &&
                r->word16 == 0 && r->word17 == 0 && r->word18 == 0;
  if (!endpointOk || r->format != A2I_RECORD_FORMAT || r->direction != A2I_DIRECTION_OUTPUT ||
      r->word2 != A2I_RECORD_WORD2 || r->word10 != A2I_RECORD_WORD10 ||
      (r->word13 != A2I_RECORD_WORD13 &&
       !(r->channels == 1 && r->word13 == A2I_RECORD_WORD13_MONO_ALT)) ||
      r->word14 != A2I_RECORD_WORD14 || !zeroes ||
      r->sampleFormat != A2I_SAMPLE_FORMAT_S16 || (r->channels != 1 && r->channels != 2) ||
      !validRate(r->rate) || r->packages < 1 || r->packages > 256 || r->packageBytes < 32 ||
      r->packageBytes > 65536 || r->packageBytes % (2 * r->channels) != 0) {
    result = kInvalid;
  }
  if (result == kOk) {
    const char* refuse = getenv("SIM_A2I_REFUSE");
    char geometry[32];
    snprintf(geometry, sizeof geometry, "%ux%u", r->packageBytes, r->packages);
    long opens = envNumber("SIM_A2I_OPENS");
    if (refuse != nullptr && (strcmp(refuse, "all") == 0 || strcmp(refuse, geometry) == 0))
      result = kRefused;
    else if (opens >= 0 && long(g_opens[simDir()]) >= opens)
      result = kRefused;
  }
  A2iHandle h = 0;
  if (result == kOk) {
    h = g_nextHandle++;
    Endpoint& e = g_endpoints[h];
    e.name = endpoint;
    e.rate = r->rate;
    e.channels = r->channels;
    e.bytes = r->packageBytes;
    e.slots.assign(r->packages, std::vector<uint8_t>(r->packageBytes));
    for (uint32_t i = 0; i < r->packages && i < 2; ++i) e.freeSlots.push_back(int(i));
    // Only the first two slots are free at the open; the others stay with the library.
    e.stallAfter = envNumber("SIM_A2I_STALL_AFTER");
    long busy = envNumber("SIM_A2I_BUSY");
    e.busyLeft = busy > 0 ? uint32_t(busy) : 0;
    const char* instant = getenv("SIM_A2I_INSTANT");
    e.instant = instant != nullptr && strcmp(instant, "1") == 0;
    std::string dir = simDir();
    uint32_t n = ++g_opens[dir];
    if (!dir.empty()) {
      mkdir((dir + "/a2i").c_str(), 0755);
      std::string path = dir + "/a2i/" + e.name + "-" + std::to_string(n) + ".wav";
      e.wav = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (e.wav >= 0) writeWavHeader(e);
    }
    *handle = h;
  }
  logLine("open words=%s endpoint=%s result=%d handle=%u t_us=%llu", words,
          endpointOk ? endpoint : "?", result, h, (unsigned long long)nowUs());
  return result;
}

int A2I_Client_Close(A2iHandle* handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (handle == nullptr) return kInvalid;
  Endpoint* e = find(*handle);
  if (e == nullptr) return kBadHandle;
  if (e->wav >= 0) close(e->wav);
  if (e->capture)
    logLine("capture close handle=%u notifications=%u buffers=%u empty=%u getbuffer=%u t_us=%llu",
            *handle, e->notifications, e->buffers, e->empty, e->getBufferCalls,
            (unsigned long long)nowUs());
  else
    logLine("close handle=%u written=%u", *handle, e->written);
  g_endpoints.erase(*handle);
  *handle = 0;
  return kOk;
}

static int captureNotification(std::unique_lock<std::mutex>& lock, A2iHandle handle) {
  Endpoint* e = find(handle);
  if (!e->started) return kAgain;
  if (e->emptyLeft != 0) {
    if (e->emptyLeft > 0) --e->emptyLeft;
    ++e->empty;
    ++e->notifications;
    return kOk;
  }
  uint64_t due = captureDueUs(*e, e->delivered + 1);
  uint64_t now = nowUs();
  if (now < due) {
    uint64_t waitUs = due - now < 50000 ? due - now : 50000;
    lock.unlock();
    timespec ts{time_t(waitUs / 1000000), long(waitUs % 1000000) * 1000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    lock.lock();
    e = find(handle);
    if (e == nullptr) return kBadHandle;
    if (!e->started || nowUs() < captureDueUs(*e, e->delivered + 1)) return kAgain;
  }
  int slot = int(e->delivered % e->slots.size());
  fillCapture(*e, e->slots[size_t(slot)].data());
  ++e->delivered;
  e->ready = slot;
  ++e->notifications;
  return kOk;
}

int A2I_Client_GetNotification(A2iHandle handle) {
  std::unique_lock<std::mutex> lock(g_lock);
  Endpoint* e = find(handle);
  if (e == nullptr) return kBadHandle;
  if (e->capture) return captureNotification(lock, handle);
  advance(*e, nowUs());
  if (e->pendingNotes == 0) return kAgain;
  --e->pendingNotes;
  logLine("notify handle=%u", handle);
  return kOk;
}

int A2I_Client_GetBuffer(A2iHandle handle, void** buffer, uint32_t* bytes) {
  std::lock_guard<std::mutex> lock(g_lock);
  Endpoint* e = find(handle);
  if (e == nullptr) return kBadHandle;
  if (buffer == nullptr || bytes == nullptr) return kInvalid;
  if (e->capture) {
    ++e->getBufferCalls;
    if (e->ready < 0) return kAgain;
    *buffer = e->slots[size_t(e->ready)].data();
    *bytes = e->bytes;
    e->ready = -1;
    ++e->buffers;
    return kOk;
  }
  advance(*e, nowUs());
  if (e->busyLeft > 0) {
    --e->busyLeft;
    return A2I_RESULT_BUSY;
  }
  if (e->handedOut >= 0) return kRefused;
  if (e->freeSlots.empty()) return kAgain;
  e->handedOut = e->freeSlots.front();
  e->freeSlots.pop_front();
  *buffer = e->slots[size_t(e->handedOut)].data();
  *bytes = e->bytes;
  return kOk;
}

int A2I_Client_Start(A2iHandle handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  Endpoint* e = find(handle);
  if (e == nullptr) return kBadHandle;
  if (!e->capture) return kInvalid;
  uint32_t n = ++g_captureStarts[simDir()];
  int result = within(envCount("SIM_A2I_CAPTURE_START_FAIL"), n) ? kIo : kOk;
  if (result == kOk) {
    e->started = true;
    e->startUs = nowUs();
    e->delivered = 0;
    e->ready = -1;
    long empty = envCount("SIM_A2I_CAPTURE_EMPTY");
    e->emptyLeft = empty == -2 ? -1 : (empty > 0 ? empty : 0);
  }
  logLine("capture start handle=%u result=%d t_us=%llu", handle, result,
          (unsigned long long)nowUs());
  return result;
}

int A2I_Client_Stop(A2iHandle handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  Endpoint* e = find(handle);
  if (e == nullptr) return kBadHandle;
  if (!e->capture) return kInvalid;
  e->started = false;
  e->ready = -1;
  logLine("capture stop handle=%u t_us=%llu", handle, (unsigned long long)nowUs());
  return kOk;
}

#ifndef A2I_NO_OUT_WRITE
int A2I_Client_Out_Write(A2iHandle handle, void* buffer, uint32_t bytes, uint32_t flags) {
  std::lock_guard<std::mutex> lock(g_lock);
  Endpoint* e = find(handle);
  if (e == nullptr) return kBadHandle;
  if (e->handedOut < 0 || buffer != e->slots[size_t(e->handedOut)].data() || bytes != e->bytes ||
      flags != 0)
    return kInvalid;
  int slot = e->handedOut;
  e->handedOut = -1;
  uint64_t writes = ++g_writes[simDir()];
  const char* fail = getenv("SIM_A2I_WRITE_FAIL");
  long failCount = envNumber("SIM_A2I_WRITE_FAIL");
  if ((fail != nullptr && strcmp(fail, "all") == 0) ||
      (failCount > 0 && writes <= uint64_t(failCount))) {
    // The package is refused: its slot is free again at once.
    e->freeSlots.push_back(slot);
    ++e->pendingNotes;
    logLine("write handle=%u result=%d", handle, kIo);
    return kIo;
  }
  if (e->wav >= 0) {
    ssize_t w = pwrite(e->wav, buffer, bytes, off_t(44) + off_t(e->dataBytes));
    (void)w;
    e->dataBytes += bytes;
    writeWavHeader(*e);
  }
  ++e->written;
  uint64_t now = nowUs();
  uint64_t durUs = uint64_t(bytes) / (2 * e->channels) * 1000000u / e->rate;
  uint64_t start = e->lastEndUs > now ? e->lastEndUs : now;
  uint64_t end = e->instant ? now : start + durUs;
  // How long the output had nothing to play before this package (0 while it is written before the
  // one before it finished playing, and for the first package of an open).
  uint64_t lateUs = !e->instant && e->written > 1 && now > e->lastEndUs ? now - e->lastEndUs : 0;
  e->lastEndUs = end;
  e->playing.push_back({slot, end});
  advance(*e, now);
  uint64_t runQueue = runQueueUs();
  uint64_t runQueueSince =
      e->written > 1 && runQueue > e->lastRunQueueUs ? runQueue - e->lastRunQueueUs : 0;
  e->lastRunQueueUs = runQueue;
  logLine("write handle=%u package=%u result=0 t_us=%llu late_us=%llu runq_us=%llu", handle,
          e->written, (unsigned long long)now, (unsigned long long)lateUs,
          (unsigned long long)runQueueSince);
  return kOk;
}
#endif

#ifndef A2I_NO_DESCRIPTION
const char* A2I_Client_GetErrorDescription(int result) {
  switch (result) {
    case kOk: return "ok";
    case kIo: return "output error";
    case kBadHandle: return "no such handle";
    case kAgain: return "nothing available yet";
    case kRefused: return "endpoint refused the setup";
    case A2I_RESULT_BUSY: return "busy";
    case kInvalid: return "invalid parameters";
    default: return "unknown result";
  }
}
#endif

}  // extern "C"
