// The screen path's processor time per megabyte: cp_screen's receiver opening, converting and
// writing an x264 stream's frames into a FIFO that a child process reads and discards, against
// mbed TLS's ChaCha20-Poly1305 opening the same sealed frames alone, in the same run. Also counts
// the allocations while streaming and the writes per frame.
//
// usage: carplay_screen_bench STREAM.264 MB
#include <fcntl.h>
#include <mbedtls/chachapoly.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "cp_crypto.h"
#include "cp_screen.h"
#include "cp_util.h"
#include "h264_streams.h"

#if !defined(__SANITIZE_ADDRESS__)
// Every allocation of the process is counted (the benchmark is built without sanitizers).
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);
// Atomic because the receiver makes progress while main sleeps and polls, so allocations can come
// from more than one thread at once.
static std::atomic<uint64_t> g_allocs{0};
// A definition in the executable takes the place of the C library's for the whole process, so the
// library's operator new, and with it each vector growth, is counted too. The memory still comes
// from glibc's own heap, which is why free needs no counterpart here.
extern "C" void* malloc(size_t n) {
  ++g_allocs;
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  ++g_allocs;
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
  ++g_allocs;
  return __libc_realloc(p, n);
}
static bool g_counting = true;
#else
static std::atomic<uint64_t> g_allocs{0};
static bool g_counting = false;
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// The sealed messages, one after another, served by the socket seam from memory.
Bytes g_wire;
// Read position in g_wire. Only memRecv moves it and nothing rewinds it, so the wire is served
// once per process.
size_t g_pos = 0;

int memListen(uint16_t* port) {
  *port = 1;
  return 1;
}
// Hands out a single connection: the first call returns handle 2, every later one -2.
int memAccept(int, net_addr* peer, int) {
  static bool once = false;
  if (once) return -2;
  once = true;
  *peer = net_addr{};
  return 2;
}
// Behaves like recv on a stream: at most n bytes, fewer near the end, then 0 as for a peer that
// has closed. That 0 is how the receiver learns that the stream is over.
int memRecv(int, void* buf, unsigned n, int) {
  const size_t left = g_wire.size() - g_pos;
  if (left == 0) return 0;
  const size_t k = n < left ? n : left;
  memcpy(buf, g_wire.data() + g_pos, k);
  g_pos += k;
  return static_cast<int>(k);
}
void memClose(int) {}
const screen_net kMem = {memListen, memAccept, memRecv, memClose};
int noKeyFrame() { return 0; }

// Counts user and kernel time of all threads of this process, but not of the child, so the cost of
// emptying the FIFO stays out of the figures.
double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Clears the whole header first, so the bytes beyond the length and the type are zero. They matter
// because the header is authenticated along with each sealed frame.
void header(uint8_t* h, uint32_t len, uint8_t type) {
  memset(h, 0, kScreenHeader);
  put32le(h, len);
  h[4] = type;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s STREAM.264 MB\n", argv[0]);
    return 2;
  }
  const double want_mb = atof(argv[2]);
  const Bytes stream = vyn::test::readBytes(argv[1]);
  std::vector<Bytes> units = vyn::test::splitNals(stream);
  Bytes sps, pps;
  std::vector<Bytes> frames;  // length-prefixed plaintexts, one per picture
  bool has_slice = false;     // the last frame holds a slice already
  for (const Bytes& u : units) {
    // Length of the start code, 3 or 4 bytes. Without it, body[0] is the NAL header and body[1]
    // the first byte of the slice header.
    const size_t sc = u.size() > 3 && u[2] == 1 ? 3 : 4;
    Bytes body(u.begin() + static_cast<long>(sc), u.end());
    const int t = vyn::test::nalType(u);
    if (t == 7) sps = body;
    if (t == 8) pps = body;
    if (t == 7 || t == 8 || t == 9) continue;
    const bool slice = t == 1 || t == 5;
    // A picture starts at its first slice (first_mb_in_slice 0), or at what precedes it.
    if (frames.empty() || (has_slice && (!slice || (body.size() > 1 && (body[1] & 0x80))))) {
      // The top bit of body[1] tells the pictures apart: first_mb_in_slice is an Exp-Golomb
      // number, and 0 is coded as the single bit 1. A further slice of the same picture has that
      // bit clear and joins the current frame.
      frames.emplace_back();
      has_slice = false;
    }
    has_slice |= slice;
    Bytes& f = frames.back();
    // Four-byte big-endian length in place of the start code: a body of 291 bytes gets 00 00 01
    // 23.
    for (int i = 3; i >= 0; --i) f.push_back(static_cast<uint8_t>(body.size() >> (8 * i)));
    f.insert(f.end(), body.begin(), body.end());
  }
  if (sps.empty() || pps.empty() || frames.empty()) {
    fprintf(stderr, "no pictures in %s\n", argv[1]);
    return 1;
  }
  size_t stream_bytes = 0;
  for (const Bytes& f : frames) stream_bytes += f.size() + 16 + kScreenHeader;
  // Rounded down plus one, so there is at least one pass: 8 MB wanted from a 3 MB pass gives 2.67,
  // hence 3 passes.
  const int reps = static_cast<int>(want_mb * 1048576.0 / static_cast<double>(stream_bytes)) + 1;

  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 13 + 5);
  // The configuration, then every picture sealed with consecutive nonces.
  Bytes rec = {0, 0, 0, 0, 'a', 'v', 'c', 'C', 1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
  rec.push_back(static_cast<uint8_t>(sps.size() >> 8));
  rec.push_back(static_cast<uint8_t>(sps.size()));
  rec.insert(rec.end(), sps.begin(), sps.end());
  rec.push_back(1);
  rec.push_back(static_cast<uint8_t>(pps.size() >> 8));
  rec.push_back(static_cast<uint8_t>(pps.size()));
  rec.insert(rec.end(), pps.begin(), pps.end());
  uint8_t h[kScreenHeader];
  // The configuration goes out unsealed as type 1 and uses up no nonce, so the first picture has
  // counter 0.
  header(h, static_cast<uint32_t>(rec.size()), 1);
  g_wire.insert(g_wire.end(), h, h + kScreenHeader);
  g_wire.insert(g_wire.end(), rec.begin(), rec.end());
  struct Sealed {
    // An offset and not a pointer, since g_wire moves in memory as it grows.
    size_t at, len;  // the header's offset in g_wire, the payload length
  };
  std::vector<Sealed> sealed;
  uint64_t counter = 0;
  size_t payload_bytes = 0;
  for (int r = 0; r < reps; ++r) {
    for (const Bytes& f : frames) {
      header(h, static_cast<uint32_t>(f.size() + 16), 0);
      const size_t at = g_wire.size();
      g_wire.insert(g_wire.end(), h, h + kScreenHeader);
      // Makes room for the ciphertext and its 16-byte tag before data() is taken below; a resize
      // after that could leave the pointers dangling.
      g_wire.resize(at + kScreenHeader + f.size() + 16);
      uint8_t nonce[12];
      // The counter runs on across passes, so a repeated picture still gets a fresh nonce. The
      // reference loop must count in the same order or authentication fails.
      nonce_counter(nonce, counter++);
      aead_seal(key, nonce, g_wire.data() + at, kScreenHeader, f.data(), f.size(),
                g_wire.data() + at + kScreenHeader);
      sealed.push_back({at, f.size() + 16});
      payload_bytes += f.size() + 16;
    }
  }
  const double mb = static_cast<double>(payload_bytes) / 1048576.0;

  // Reference: mbed TLS opening the same frames alone.
  Bytes plain(1 << 20);
  mbedtls_chachapoly_context ctx;
  mbedtls_chachapoly_init(&ctx);
  mbedtls_chachapoly_setkey(&ctx, key);
  const double r0 = cpuSeconds();
  uint64_t n = 0;
  for (const Sealed& s : sealed) {
    if (plain.size() < s.len) plain.resize(s.len);
    uint8_t nonce[12];
    nonce_counter(nonce, n++);
    const uint8_t* m = g_wire.data() + s.at;
    if (mbedtls_chachapoly_auth_decrypt(&ctx, s.len - 16, nonce, m, kScreenHeader,
                                        m + kScreenHeader + s.len - 16, m + kScreenHeader,
                                        plain.data()) != 0) {
      // n has already moved on, so the frame number printed starts at 1.
      fprintf(stderr, "reference: frame %llu not authentic\n", static_cast<unsigned long long>(n));
      return 1;
    }
  }
  const double ref_s = cpuSeconds() - r0;
  mbedtls_chachapoly_free(&ctx);

  // The screen path into a FIFO read by a child that discards.
  char dir[] = "/tmp/vyn-bench-screen-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string fifo = std::string(dir) + "/annexb.fifo";
  if (mkfifo(fifo.c_str(), 0600) != 0) return 1;
  // Forked before screen_open, while the receiver is not yet running. The child's open waits for a
  // writer, and its read returns 0 once the last writer has closed, which lets the waitpid below
  // return.
  const pid_t reader = fork();
  if (reader == 0) {
    const int fd = open(fifo.c_str(), O_RDONLY);
    static uint8_t buf[1 << 16];
    while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
    }
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent.
    _exit(0);
  }
  g_opt.video_fifo = fifo;
  g_opt.dump.clear();
  screen_set_net(&kMem);
  screen_set_key_frame(noKeyFrame);
  screen_set_marker((std::string(dir) + "/keyframe.req").c_str());
  const uint64_t total = sealed.size();
  // The warm-up is one full pass, so every picture, the largest included, has gone through once
  // before counting starts. With a single pass it is half: 300 pictures in 3 passes give 300, in
  // one pass 150.
  const uint64_t warm = frames.size() < total ? frames.size() : total / 2;
  const double s0 = cpuSeconds();
  uint16_t port = 0;
  const net_addr any{};
  if (screen_open(key, &any, &port) != 0) return 1;
  while (screen_count().frames < warm) usleep(200);
  const uint64_t allocs0 = g_allocs.load();
  // Polling may notice the warm-up some frames late, so the later differences use this snapshot
  // and not warm.
  const screen_counters c0 = screen_count();
  while (screen_count().streams_ended == 0) usleep(200);
  // Read before screen_close and the printing, whose allocations are not part of streaming.
  const uint64_t allocs = g_allocs.load() - allocs0;
  const screen_counters c = screen_count();
  screen_close();
  // Covers the whole run from before screen_open, warm-up and closing included, to match mb, which
  // counts all the sealed frames.
  const double screen_s = cpuSeconds() - s0;
  int st = 0;
  waitpid(reader, &st, 0);
  unlink(fifo.c_str());
  rmdir(dir);

  const uint64_t streamed = c.frames - c0.frames;
  printf("frames: %llu of %zu bytes on average (%d passes of %zu pictures), %.1f MB sealed\n",
         static_cast<unsigned long long>(c.frames), payload_bytes / sealed.size(), reps,
         frames.size(), mb);
  printf("mbed TLS ChaCha20-Poly1305 open alone: %.2f ms CPU per MB\n", ref_s * 1000.0 / mb);
  printf("screen path (open, convert, FIFO):     %.2f ms CPU per MB\n", screen_s * 1000.0 / mb);
  printf("ratio screen path / open alone:        %.2f\n", screen_s / ref_s);
  const bool all = c.frames == total;
  printf("check: every frame written: %s (%llu of %llu)\n", all ? "yes" : "NO",
         static_cast<unsigned long long>(c.frames), static_cast<unsigned long long>(total));
  if (g_counting) {
    printf("check: allocations while streaming (frames %llu..%llu): %llu (%.3f per frame) -> %s\n",
           static_cast<unsigned long long>(c0.frames), static_cast<unsigned long long>(c.frames),
           static_cast<unsigned long long>(allocs),
           static_cast<double>(allocs) / static_cast<double>(streamed ? streamed : 1),
           allocs == 0 ? "ok" : "FAILED");
  } else {
    printf("check: allocations while streaming: not counted in a sanitizer build\n");
  }
  // Taken over the whole stream, warm-up included, unlike the allocations and growths. Only this
  // figure is held to the limit of 3; the write(2) calls are just reported.
  const double writes = static_cast<double>(c.writes) / static_cast<double>(c.frames);
  const double calls = static_cast<double>(c.write_calls) / static_cast<double>(c.frames);
  const uint64_t growth = c.growths - c0.growths;
  printf("check: working-buffer growths while streaming: %llu -> %s\n",
         static_cast<unsigned long long>(growth), growth == 0 ? "ok" : "FAILED");
  printf("check: FIFO writes per frame: %.3f (at most 3) -> %s; write(2) calls per frame %.3f\n",
         writes, writes <= 3.0 ? "ok" : "FAILED", calls);
  // The timings and their ratio do not affect the exit status, only the counts do.
  const bool ok = all && (!g_counting || allocs == 0) && growth == 0 && writes <= 3.0;
  return ok ? 0 : 1;
}
