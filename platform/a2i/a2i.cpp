// Stand-in of the head unit's audio client library. An output endpoint has package slots, the
// first two free; a written package plays for its duration of real time after the one before it
// (or at once with SIM_A2I_INSTANT=1), and each played package frees its slot and posts one
// notification. Everything written is appended to "$SIM_DIR/a2i/<endpoint>-<n>.wav" (n counts
// the opens of this process), whose header is valid after every package; every open, notification,
// write and close is logged to "$SIM_DIR/a2i.log".
//
// Faults, read at each open:
//   SIM_A2I_REFUSE=all | <bytes>x<packages>  refuse every open, or that geometry
//   SIM_A2I_OPENS=N          only the first N opens with this $SIM_DIR succeed
//   SIM_A2I_STALL_AFTER=N    only the first N played packages of an open post a notification
//   SIM_A2I_WRITE_FAIL=N|all the first N Out_Write calls with this $SIM_DIR fail (result 5)
//   SIM_A2I_BUSY=N           the first N GetBuffer calls after an open answer 20
// Built without A2I_Client_GetErrorDescription (A2I_NO_DESCRIPTION) or without
// A2I_Client_Out_Write (A2I_NO_OUT_WRITE) for the variants.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "a2i_client.h"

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
  uint32_t pendingNotes = 0;
  uint32_t played = 0;
  uint32_t written = 0;
  long stallAfter = -1;
  uint32_t busyLeft = 0;
  bool instant = false;
  int wav = -1;
  uint32_t dataBytes = 0;
};

std::mutex g_lock;
std::map<A2iHandle, Endpoint> g_endpoints;
A2iHandle g_nextHandle = 1;
std::map<std::string, uint32_t> g_opens;  // opens that succeeded, per $SIM_DIR
[[maybe_unused]] std::map<std::string, uint64_t> g_writes;  // Out_Write calls, per $SIM_DIR

uint64_t nowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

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
  char endpoint[64] = "";
  bool endpointOk = r->endpoint != nullptr && r->endpoint[0] != '\0' &&
                    strnlen(r->endpoint, sizeof endpoint) < sizeof endpoint;
  if (endpointOk) snprintf(endpoint, sizeof endpoint, "%s", r->endpoint);

  int result = kOk;
  bool zeroes = r->word8 == 0 && r->word11 == 0 && r->word12 == 0 && r->word15 == 0 &&
                r->word16 == 0 && r->word17 == 0 && r->word18 == 0;
  if (!endpointOk || r->format != A2I_RECORD_FORMAT || r->direction != A2I_DIRECTION_OUTPUT ||
      r->word2 != A2I_RECORD_WORD2 || r->word10 != A2I_RECORD_WORD10 ||
      r->word13 != A2I_RECORD_WORD13 || r->word14 != A2I_RECORD_WORD14 || !zeroes ||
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
  logLine("close handle=%u written=%u", *handle, e->written);
  g_endpoints.erase(*handle);
  *handle = 0;
  return kOk;
}

int A2I_Client_GetNotification(A2iHandle handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  Endpoint* e = find(handle);
  if (e == nullptr) return kBadHandle;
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
  e->lastEndUs = end;
  e->playing.push_back({slot, end});
  advance(*e, now);
  logLine("write handle=%u package=%u result=0 t_us=%llu", handle, e->written,
          (unsigned long long)now);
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
