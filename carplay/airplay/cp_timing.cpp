// The timing channel's clock: NTP timestamps, answers to the iPhone's requests and the offset that
// brings our clock onto the iPhone's.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "cp_airplay.h"
#include "cp_util.h"

namespace {

uint64_t system_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

std::atomic<uint64_t (*)()> g_realtime{&system_ns};
std::mutex g_clock;
int64_t g_offset_ns = 0;  // under g_clock
bool g_synced = false;    // under g_clock
// Shared by the send and receive sides of every session; a lost race only drops one reply.
std::atomic<uint64_t> g_pending_t1{0};
// In seconds; 1e9 is larger than any real round trip, so the first sample of a window is always
// taken.
double g_best_rtt = 1e9;
double g_best_offset = 0;
int g_picks = 0;
std::mutex g_window;  // the three above

}  // namespace

void timing_set_clock(uint64_t (*realtime_ns)()) { g_realtime = realtime_ns ? realtime_ns : &system_ns; }

uint64_t ntp_now() {
  int64_t off;
  {
    std::lock_guard<std::mutex> lock(g_clock);
    off = g_offset_ns;
  }
  // A negative offset wraps when cast, and the unsigned addition then subtracts it correctly.
  const uint64_t total = g_realtime.load()() + static_cast<uint64_t>(off);
  // NTP counts from 1900 and the system clock from 1970, 2208988800 seconds later. The mask keeps
  // the 32 bits that the format has for seconds.
  const uint64_t secs = (total / 1000000000ull + 2208988800ull) & 0xFFFFFFFFull;
  // Half a second, 500000000 ns, becomes 0x80000000. The shift cannot overflow, as the remainder
  // is below 2^30.
  const uint64_t frac = ((total % 1000000000ull) << 32) / 1000000000ull;
  return secs << 32 | frac;
}

void put_ntp(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v >> 32));
  put32(p + 4, static_cast<uint32_t>(v));
}

uint64_t get_ntp(const uint8_t* p) { return static_cast<uint64_t>(get32(p)) << 32 | get32(p + 4); }

void timing_request(uint8_t out[32]) {
  memset(out, 0, 32);
  out[0] = 0x80;
  out[1] = 0xD2;
  put16(out + 2, 7);
  const uint64_t t1 = ntp_now();
  put_ntp(out + 24, t1);
  // The answer must echo this value. A new request replaces it, so a late answer to the previous
  // one is dropped.
  g_pending_t1 = t1;
}

int timing_input(const uint8_t* pkt, size_t len, uint8_t reply[32]) {
  if (len < 32) return 0;
  if (pkt[1] == 0xD2) {
    memset(reply, 0, 32);
    reply[0] = 0x80;
    reply[1] = 0xD3;
    put16(reply + 2, 7);
    memcpy(reply + 8, pkt + 24, 8);
    put_ntp(reply + 16, ntp_now());
    put_ntp(reply + 24, ntp_now());
    return 1;
  }
  if (pkt[1] != 0xD3) return 0;
  const uint64_t t4 = ntp_now();
  const uint64_t t1 = get_ntp(pkt + 8), t2 = get_ntp(pkt + 16), t3 = get_ntp(pkt + 24);
  uint64_t expected = t1;
  // Takes the pending timestamp exactly once, so duplicate, outdated and unrequested answers stop
  // here.
  if (t1 == 0 || !g_pending_t1.compare_exchange_strong(expected, 0)) return 0;
  const double unit = 1.0 / 4294967296.0;
  // With t1 = 10.000, t2 = 15.010, t3 = 15.011 and t4 = 10.021 the round trip is 0.021 - 0.001 =
  // 0.020 s and the offset (5.010 + 4.990) / 2 = 5.000 s.
  const double rtt =
      static_cast<double>(static_cast<int64_t>((t4 - t1) - (t3 - t2))) * unit;
  if (rtt < 0) return 0;
  std::lock_guard<std::mutex> window(g_window);
  if (rtt < g_best_rtt) {
    g_best_rtt = rtt;
    g_best_offset = static_cast<double>(static_cast<int64_t>(t2 - t1) +
                                        static_cast<int64_t>(t3 - t4)) *
                    unit / 2;
  }
  // Of every two accepted samples, the one with the shorter round trip corrects the clock, as its
  // offset is the less uncertain.
  if (++g_picks < 2) return 0;
  g_picks = 0;
  {
    std::lock_guard<std::mutex> lock(g_clock);
    if (!g_synced) {
      g_offset_ns += static_cast<int64_t>(g_best_offset * 1e9);
      g_synced = true;
      say("airplay: clock synchronised (offset %.3f s, round trip %.1f ms)", g_best_offset,
          g_best_rtt * 1000);
    } else if (g_best_offset > 0.128 || g_best_offset < -0.128) {
      g_offset_ns += static_cast<int64_t>(g_best_offset * 1e9);
    } else {
      // The timestamps already include g_offset_ns, so this is the remaining error, and an eighth
      // of it is added: 40 ms moves the clock by 5 ms. The first correction and errors above 128
      // ms apply in full.
      g_offset_ns += static_cast<int64_t>(g_best_offset * 1e9 * 0.125);
    }
  }
  g_best_rtt = 1e9;
  return 0;
}

int64_t timing_offset_ns() {
  std::lock_guard<std::mutex> lock(g_clock);
  return g_offset_ns;
}

bool timing_synced() {
  std::lock_guard<std::mutex> lock(g_clock);
  return g_synced;
}

// The next correction is applied in full again. The two locks are taken one after the other, never
// nested, so they cannot deadlock with timing_input, which takes g_clock inside g_window.
void timing_reset() {
  {
    std::lock_guard<std::mutex> lock(g_clock);
    g_offset_ns = 0;
    g_synced = false;
  }
  std::lock_guard<std::mutex> window(g_window);
  g_pending_t1 = 0;
  g_best_rtt = 1e9;
  g_best_offset = 0;
  g_picks = 0;
}
