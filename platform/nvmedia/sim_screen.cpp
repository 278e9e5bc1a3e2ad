/*
 * Keeps the simulated screen's state in files under the directory that dir() names; show() and
 * putWindow() return at once when there is none. show() numbers a picture, looks up its window in
 * the table that putWindow() rewrites, appends the line with the MD5, then hands the picture, or
 * the overlay's copy of it, to a background thread that encodes the PNG. The files that show()
 * opens stay open in function statics, so they remain in the directory of the first call.
 * Processor time from CpuSpan objects adds up in one atomic counter that show() writes out.
 */
#include "sim_screen.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include "vyn_files.h"

namespace simscreen {

namespace {

// Held by putWindow() from reading the table to replacing it, so that two threads cannot lose each
// other's row. windowVisible() reads without it and relies on the file being replaced as a whole.
std::mutex g_table_mu;

// Parses the rows that putWindow() prints, so the two format strings must change together. A
// missing file gives an empty table, reading stops at the first row that does not yield all seven
// fields, and of two rows with one id the later wins.
std::map<uint32_t, Window> readTable(const std::string& path) {
  std::map<uint32_t, Window> t;
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return t;
  Window w;
  while (std::fscanf(f, "window %u visible %d at %u %u size %u %u z %u\n", &w.id, &w.visible,
                     &w.x, &w.y, &w.width, &w.height, &w.z) == 7)
    t[w.id] = w;
  std::fclose(f);
  return t;
}

// Table-driven CRC-32 as PNG chunks need it, with the register inverted on entry and on return. A
// new sum starts from crc 0; passing an earlier result continues that sum.
uint32_t crc32(uint32_t crc, const uint8_t* p, size_t n) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// Most significant byte first, as PNG fields and the zlib checksum require: 320 becomes 00 00 01
// 40.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The length field counts the data alone, while the CRC covers type and data; that is why `start`
// is taken after the length has been written.
void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, crc32(0, out.data() + start, out.size() - start));
}

// Reads the calling thread's own clock, so a difference is meaningful only between two readings on
// one thread. Gives 0 when the clock cannot be read.
int64_t threadCpuUs() {
  struct timespec t;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0;
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

std::atomic<int64_t> g_cpu_us{0};
std::atomic<long> g_png_tid{0};

uint8_t clip(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The latest shown picture, written as PNG by a background thread: the first picture at once (a
// run always leaves one), then whenever the pictures have paused for 100 ms (the end of a run, a
// still screen). Asked for with SIM_SCREEN_PNG=live, it follows the pictures as they come, at most
// four times a second. The picture is kept in a buffer reused from picture to picture.
struct PngWriter {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
  bool started = false;
  bool live = false;
  uint64_t offers = 0;
  std::string path;
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> pic;

  void offer(const std::string& p, uint32_t width, uint32_t height, const uint8_t* y,
             const uint8_t* u, const uint8_t* v) {
    std::lock_guard<std::mutex> lock(mu);
    size_t ys = static_cast<size_t>(width) * height, cs = ys / 4;
    // Y, U and V lie back to back: 320x240 needs 76800 + 19200 + 19200 = 115200 bytes. run()
    // splits its copy by the same arithmetic.
    pic.resize(ys + 2 * cs);
    std::memcpy(pic.data(), y, ys);
    std::memcpy(pic.data() + ys, u, cs);
    std::memcpy(pic.data() + ys + cs, v, cs);
    w = width;
    h = height;
    if (path != p) path = p;
    pending = true;
    // The settling loop in run() watches this counter, because `pending` is already true there and
    // cannot reveal a further picture.
    ++offers;
    if (!started) {
      started = true;
      const char* mode = std::getenv("SIM_SCREEN_PNG");
      live = mode != nullptr && std::strcmp(mode, "live") == 0;
      std::thread([this] { run(); }).detach();
    }
    cv.notify_one();
  }

  void run() {
    std::vector<uint8_t> copy;
    bool first = true;
    for (;;) {
      std::string p;
      uint32_t width, height;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [this] { return pending; });
        if (!first && !live) {
          // Settle: until no picture came for 100 ms.
          for (;;) {
            const uint64_t seen = offers;
            // The wait releases the lock, so offer() can replace the picture meanwhile; each new
            // one restarts the 100 ms.
            if (!cv.wait_for(lock, std::chrono::milliseconds(100),
                             [&] { return offers != seen; }))
              break;
          }
        }
        // Cleared only after settling, in the same locked section as the copy: pictures that came
        // during the wait are covered by this write, and a later one sets it again.
        pending = false;
        copy.assign(pic.begin(), pic.end());
        width = w;
        height = h;
        p = path;
      }
      first = false;
      size_t ys = static_cast<size_t>(width) * height, cs = ys / 4;
      g_png_tid.store(static_cast<long>(syscall(SYS_gettid)));
      {
        // Opened after the waiting and outside the lock, so that encoding is measured alone and
        // does not hold up offer().
        CpuSpan span;
        writePng(p, width, height, copy.data(), copy.data() + ys, copy.data() + ys + cs);
      }
      if (live) {
        struct timespec pause = {0, 250000000};
        nanosleep(&pause, nullptr);
      }
    }
  }
};

PngWriter& pngWriter() {
  static PngWriter* w = new PngWriter;  // never destroyed: its thread may outlive exit handlers
  return *w;
}

}  // namespace

void addCpuUs(int64_t us) { g_cpu_us.fetch_add(us); }

CpuSpan::CpuSpan() : start_us(threadCpuUs()) {}
CpuSpan::~CpuSpan() { addCpuUs(threadCpuUs() - start_us); }

// Creates only the last path level, so SIM_DIR itself must exist. An unset and an empty SIM_DIR
// are treated alike.
std::string dir() {
  const char* sim = std::getenv("SIM_DIR");
  if (!sim || !*sim) return "";
  std::string d = std::string(sim) + "/screen";
  mkdir(d.c_str(), 0755);
  return d;
}

uint32_t windowOfStream(int32_t stream_id) { return static_cast<uint32_t>(stream_id + 1052); }

void putWindow(const Window& w) {
  std::string d = dir();
  if (d.empty()) return;
  std::lock_guard<std::mutex> lock(g_table_mu);
  std::string path = d + "/windows.txt";
  auto t = readTable(path);
  t[w.id] = w;
  std::string text;
  char line[160];
  // The map iterates by id, so the file's rows come out sorted whatever the order of the calls.
  for (const auto& [id, row] : t) {
    std::snprintf(line, sizeof line, "window %u visible %d at %u %u size %u %u z %u\n", id,
                  row.visible, row.x, row.y, row.width, row.height, row.z);
    text += line;
  }
  vyn_atomic_replace_text(path.c_str(), text.c_str());
}

int windowVisible(uint32_t id) {
  std::string d = dir();
  if (d.empty()) return 0;
  auto t = readTable(d + "/windows.txt");
  auto it = t.find(id);
  return it == t.end() ? 0 : it->second.visible;
}

// Hashing the three planes in turn gives the MD5 of one contiguous I420 buffer. Returns an empty
// string when the context cannot be allocated.
std::string md5I420(uint32_t width, uint32_t height, const uint8_t* y, const uint8_t* u,
                    const uint8_t* v) {
  AVMD5* ctx = av_md5_alloc();
  if (!ctx) return "";
  size_t ys = static_cast<size_t>(width) * height, cs = ys / 4;
  av_md5_init(ctx);
  av_md5_update(ctx, y, ys);
  av_md5_update(ctx, u, cs);
  av_md5_update(ctx, v, cs);
  uint8_t sum[16];
  av_md5_final(ctx, sum);
  av_free(ctx);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
  return hex;
}

bool writePng(const std::string& path, uint32_t width, uint32_t height, const uint8_t* y,
              const uint8_t* u, const uint8_t* v) {
  // Raw scanlines: filter byte 0, then RGB (BT.601, limited range).
  size_t row = 1 + 3 * static_cast<size_t>(width);
  std::vector<uint8_t> raw(row * height);
  for (uint32_t r = 0; r < height; ++r) {
    uint8_t* o = raw.data() + r * row;
    *o++ = 0;
    for (uint32_t c = 0; c < width; ++c) {
      // Luma 16 maps to 0 and 235 to (298 * 219 + 128) >> 8 = 255; values outside that range are
      // left to clip().
      int Y = y[static_cast<size_t>(r) * width + c] - 16;
      // One chroma sample serves a 2x2 block: at width 320, row 3 and column 5 use sample 1 * 160
      // + 2 = 162.
      size_t ci = static_cast<size_t>(r / 2) * (width / 2) + c / 2;
      int U = u[ci] - 128, V = v[ci] - 128;
      *o++ = clip((298 * Y + 409 * V + 128) >> 8);
      *o++ = clip((298 * Y - 100 * U - 208 * V + 128) >> 8);
      *o++ = clip((298 * Y + 516 * U + 128) >> 8);
    }
  }
  // zlib stream of stored blocks.
  std::vector<uint8_t> z = {0x78, 0x01};
  // Adler-32 over the uncompressed scanlines. Reducing at every byte keeps both sums below 65521,
  // so `b` fits the upper half of the final word.
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  size_t pos = 0;
  // A stored block holds at most 65535 bytes. A 320x240 picture has 240 * 961 = 230640 raw bytes
  // and takes four blocks, the last of 34035. The loop tests at its end so that empty input still
  // gets a final block.
  do {
    size_t n = raw.size() - pos > 65535 ? 65535 : raw.size() - pos;
    // Block header: the final-block flag, then the length and its complement, both low byte first.
    z.push_back(pos + n == raw.size() ? 1 : 0);
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + pos, raw.begin() + pos + n);
    pos += n;
  } while (pos < raw.size());
  put32(z, (b << 16) | a);

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  // Eight bits per channel, colour type 2 (RGB), then the standard compression and filter methods
  // and no interlacing.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return vyn_atomic_replace(path.c_str(), png.data(), png.size());
}

namespace {
thread_local Overlay* t_overlay = nullptr;
}  // namespace

void setThreadOverlay(Overlay* overlay) { t_overlay = overlay; }

// One lock covers the whole call, so numbers, lines and timestamps keep the same order when
// several threads show pictures. The overlay's compose() runs under it too and must not call
// show().
void show(int32_t stream_id, uint32_t width, uint32_t height, const uint8_t* y, const uint8_t* u,
          const uint8_t* v) {
  static std::mutex mu;
  static int fd = -1;
  static int cpu_fd = -1;
  static unsigned long n = 0;
  std::string d = dir();
  if (d.empty()) return;
  std::lock_guard<std::mutex> lock(mu);
  std::string frames = d + "/frames.txt";
  if (fd < 0) {
    // Numbering goes on from the lines that an earlier process left.
    std::string old;
    char buf[4096];
    ssize_t r;
    int in = open(frames.c_str(), O_RDONLY | O_CLOEXEC);
    if (in >= 0) {
      // Counts line ends: after 12 old lines the next picture gets number 13.
      while ((r = read(in, buf, sizeof buf)) > 0)
        for (ssize_t i = 0; i < r; ++i) n += buf[i] == '\n';
      close(in);
    }
    fd = open(frames.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
  }
  int visible = windowVisible(windowOfStream(stream_id));
  char line[128];
  int len = std::snprintf(line, sizeof line, "%lu %d %u %u %d %s\n", ++n, stream_id, width,
                          height, visible, md5I420(width, height, y, u, v).c_str());
  // The whole line goes out in one write to a descriptor opened for appending.
  if (write(fd, line, static_cast<size_t>(len)) != len) std::perror("frames.txt");
  static const bool times = std::getenv("SIM_SCREEN_TIMES") != nullptr;
  static int times_fd = -1;
  if (times) {
    // When each picture was recorded (monotonic microseconds), for latency benchmarks.
    struct timespec at;
    // Read after the picture has been hashed and its line written, so the time includes that work.
    clock_gettime(CLOCK_MONOTONIC, &at);
    if (times_fd < 0)
      times_fd = open((d + "/shown_at.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    char when[64];
    int wl = std::snprintf(when, sizeof when, "%lu %lld\n", n,
                           static_cast<long long>(at.tv_sec) * 1000000 + at.tv_nsec / 1000);
    if (times_fd >= 0 && write(times_fd, when, static_cast<size_t>(wl)) != wl)
      std::perror("shown_at.txt");
  }
  std::vector<uint8_t> composited;
  // `n` already has this picture's number. The planes may now point into `composited`, which has
  // to live until offer() has copied them.
  if (t_overlay && t_overlay->compose(n, width, height, y, u, v, &composited)) {
    const size_t ys = static_cast<size_t>(width) * height;
    y = composited.data();
    u = y + ys;
    v = u + ys / 4;
  }
  pngWriter().offer(d + "/last.png", width, height, y, u, v);
  // Truncated once on opening; later rewrites go to offset 0. The total holds finished spans only,
  // so a span that a caller keeps open around this call is not yet in it.
  if (cpu_fd < 0)
    cpu_fd = open((d + "/standin.cpu").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (cpu_fd >= 0) {
    // Fixed width, so each rewrite covers the last one.
    len = std::snprintf(line, sizeof line, "cpu_us %015lld caller_tid %010ld png_tid %010ld\n",
                        static_cast<long long>(g_cpu_us.load()),
                        static_cast<long>(syscall(SYS_gettid)), g_png_tid.load());
    if (pwrite(cpu_fd, line, static_cast<size_t>(len), 0) != len) std::perror("standin.cpu");
  }
}

}  // namespace simscreen
