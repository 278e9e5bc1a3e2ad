/*
 * Turns bus messages into text lines; in change mode it drops a message whose content equals the
 * last one stored for its header. The tap counts the message, asks the filter, applies the print
 * cap and then writes the line, while the registry callback writes a block of its own. Both hold
 * g_mx, because the filter changes its table without taking a lock itself. Output, clock and start
 * time have to be set before traffic arrives.
 */
#include "mostwatch.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "vyn_clock.h"

namespace vyn::mw {

static uint32_t g_slotKey[kSlots];
static uint32_t g_slotSum[kSlots];
unsigned g_msgs = 0;
unsigned g_printed = 0;
unsigned g_changes = 0;
int64_t g_t0 = 0;
std::mutex g_mx;
static FILE* g_out = stdout;
static vyn_clock g_clock;

namespace {
constexpr uint32_t kBasis = 0x811C9DC5u;
constexpr uint32_t kPrime = 16777619u;
uint32_t mix(uint32_t h, uint32_t word) { return (h ^ word) * kPrime; }
}  // namespace

uint32_t keyHash(const vyn::most::View& v) {
  uint32_t h = kBasis;
  h = mix(h, v.source);
  h = mix(h, v.target);
  h = mix(h, v.fblock);
  h = mix(h, v.inst);
  h = mix(h, v.fkt);
  h = mix(h, v.op);
  return h;
}

// The multiplier is odd, so each step is reversible: two contents of equal length that differ in a
// single byte always get different sums.
uint32_t contentSum(const vyn::most::View& v) {
  uint32_t h = kBasis;
  for (uint32_t i = 0; i < v.len; ++i) h = mix(h, v.data[i]);
  return h ^ v.len;
}

bool changed(const vyn::most::View& v) {
  // A stored key of 0 marks a free slot, so the low bit is set to keep a real key from being 0.
  uint32_t key = keyHash(v) | 1u;
  uint32_t sum = contentSum(v);
  uint32_t slot = key & (kSlots - 1);
  for (uint32_t probes = 0; probes < kSlots - 1; ++probes) {
    if (g_slotKey[slot] == 0) {
      g_slotKey[slot] = key;
      g_slotSum[slot] = sum;
      return true;
    }
    if (g_slotKey[slot] == key) {
      if (g_slotSum[slot] == sum) return false;
      g_slotSum[slot] = sum;
      return true;
    }
    slot = (slot + 1) & (kSlots - 1);
  }
  // No free or matching slot was found: the message counts as changed and nothing is stored, so
  // such a header prints every time.
  return true;
}

void onTap(const vyn::most::View& v, vyn::most::MsgClass cls, void*) {
  std::lock_guard<std::mutex> lock(g_mx);
  ++g_msgs;
  // The filter runs before the cap, so the table stays current after printing has stopped.
  if (g_changes && !changed(v)) return;
  if (g_printed >= kMaxPrinted) return;
  ++g_printed;
  double secs = static_cast<double>(g_clock.now() - g_t0) / 1000.0;
  char line[700];
  int n = snprintf(line, sizeof line, "%7.3f %04X->%04X %02X/%02X fkt %03X op %X %-10s len %3u %s:",
                   secs, v.source, v.target, v.fblock, v.inst, v.fkt, v.op,
                   vyn::most::opName(v.op), v.len, vyn::most::msgClassName(cls));
  for (uint32_t i = 0; i < v.len && i < 48; ++i)
    n += snprintf(line + n, sizeof line - n, " %02x", v.data[i]);
  if (v.len > 48) n += snprintf(line + n, sizeof line - n, " ...");
  n += snprintf(line + n, sizeof line - n, "  |");
  // These writes are unchecked and rely on the limits: 144 characters of hexadecimal, 4 for the
  // dots, 3 for the separator and 97 here make 248 after the head, within the 700. Raise the
  // limits only together with the buffer.
  for (uint32_t i = 0; i < v.len && i < 96; ++i) {
    uint8_t c = v.data[i];
    line[n++] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
  }
  line[n++] = '|';
  line[n] = 0;
  fprintf(g_out, "%s\n", line);
}

void setOutput(FILE* out) { g_out = out ? out : stdout; }

void setClock(vyn_clock clock) { g_clock = clock; }

void onInfo(uint32_t id, const uint8_t* data, uint32_t len, void*) {
  if (id != 0xC0000001u || len < 4 || !data) return;
  std::lock_guard<std::mutex> lock(g_mx);
  uint32_t count = static_cast<uint32_t>(data[0]) | (data[1] << 8) | (data[2] << 16) |
                   (static_cast<uint32_t>(data[3]) << 24);
  fprintf(g_out, "=== MOST registry: %u function blocks (address  fblock/inst)\n", count);
  // The count is the sender's claim; len decides. With count 3 and 13 bytes, the third entry would
  // need 16, so two are printed.
  for (uint32_t i = 0; i < count && 4 + (i + 1) * 4 <= len; ++i) {
    const uint8_t* e = data + 4 + i * 4;
    fprintf(g_out, "  0x%04X  %02X/%02X\n", e[0] | (e[1] << 8), e[3], e[2]);
  }
  fprintf(g_out, "=== end of registry\n");
}

bool parseKey(const char* text, uint16_t* key) {
  if (!text || !*text || *text == '-' || *text == '+') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 0);
  // Leftover text fails through *end: "0x15zz" stops at the first z, and "abc" stops at once.
  if (errno || *end || v < 1 || v > 0xFFFF) return false;
  *key = static_cast<uint16_t>(v);
  return true;
}

long watchSeconds(const char* arg, bool changes) {
  long s = arg ? atol(arg) : 60;
  long max = changes ? 3600 : 600;
  return (s < 5 || s > max) ? 60 : s;
}

void reset() {
  std::lock_guard<std::mutex> lock(g_mx);
  memset(g_slotKey, 0, sizeof g_slotKey);
  memset(g_slotSum, 0, sizeof g_slotSum);
  g_msgs = g_printed = g_changes = 0;
  // Taken from the current clock, so a test clock must be set before this call.
  g_t0 = g_clock.now();
}

}  // namespace vyn::mw
