// Runs the chip module's calls given on the command line, in order, and prints each result; the
// chip's own lines come from the module. Run inside a sandbox where the chip's stand-in is mounted.
//
//   cp_acp_driver [--fake-clock] STEP...
//     --fake-clock          waits advance a counted clock instead of sleeping (the module's clock)
//     open                  "open -> R"
//     cert FILE             "cert -> R LEN", the certificate into FILE
//     major                 "major -> N"
//     sign N FILE           a challenge of N bytes (i * 7 + 1); "sign -> R LEN", then the
//                           challenge and the signature in hexadecimal on one line into FILE
//     threads T K FILE      T threads at once, K signatures each over random challenges of 20 and
//                           32 bytes in turn; "threads -> failed F", every pair as a line in FILE
//     fds                   "chip files open: N" (descriptors of this process on the chip file)
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cp_acp.h"

namespace {

std::atomic<uint64_t> g_fake_ms{100000};
int64_t fake_now(void*) { return static_cast<int64_t>(g_fake_ms.load()); }
void fake_sleep(unsigned ms) { g_fake_ms += ms; }

std::string hex(const uint8_t* p, unsigned n) {
  std::string s;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

bool write_file(const char* path, const std::string& data) {
  FILE* f = fopen(path, "wb");
  if (!f) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

int chip_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    char link[300], target[256] = {};
    snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
    if (readlink(link, target, sizeof target - 1) > 0 && !strcmp(target, "/dev/i2c/i2c_0/acp")) ++n;
  }
  closedir(d);
  return n;
}

int sign_threads(int threads, int each, const char* path) {
  std::mutex lock;
  std::string lines;
  std::atomic<int> failed{0}, waiting{threads};
  int urandom = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (urandom < 0) return -1;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Start together so that the first signatures (and the opening) meet at the chip.
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      for (int i = 0; i < each; ++i) {
        uint8_t challenge[32], sig[128];
        unsigned n = (i + t) % 2 ? 32 : 20, len = 0;
        if (read(urandom, challenge, n) != static_cast<ssize_t>(n)) {
          ++failed;
          continue;
        }
        if (acp_sign(challenge, n, sig, &len) != 0) {
          ++failed;
          continue;
        }
        std::lock_guard<std::mutex> g(lock);
        lines += hex(challenge, n) + " " + hex(sig, len) + "\n";
      }
    });
  }
  for (auto& th : pool) th.join();
  close(urandom);
  if (!write_file(path, lines)) return -1;
  return failed.load();
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    bool more1 = i + 1 < argc, more2 = i + 2 < argc, more3 = i + 3 < argc;
    if (step == "--fake-clock") {
      static const acp_clock fake = {vyn_clock{fake_now, nullptr}, fake_sleep};
      acp_set_clock(&fake);
    } else if (step == "open") {
      printf("open -> %d\n", acp_open());
    } else if (step == "cert" && more1) {
      const uint8_t* cert = nullptr;
      unsigned len = 0;
      int r = acp_cert(&cert, &len);
      printf("cert -> %d %u\n", r, len);
      if (r == 0 && !write_file(argv[i + 1], std::string(reinterpret_cast<const char*>(cert), len)))
        return 3;
      i += 1;
    } else if (step == "major") {
      printf("major -> %d\n", acp_major());
    } else if (step == "sign" && more2) {
      unsigned n = static_cast<unsigned>(atoi(argv[i + 1]));
      std::vector<uint8_t> challenge(n + 1);
      for (unsigned k = 0; k < n; ++k) challenge[k] = static_cast<uint8_t>(k * 7 + 1);
      uint8_t sig[128];
      unsigned len = 0;
      int r = acp_sign(challenge.data(), n, sig, &len);
      printf("sign -> %d %u\n", r, len);
      if (r == 0 && !write_file(argv[i + 2], hex(challenge.data(), n) + " " + hex(sig, len) + "\n"))
        return 3;
      i += 2;
    } else if (step == "threads" && more3) {
      int f = sign_threads(atoi(argv[i + 1]), atoi(argv[i + 2]), argv[i + 3]);
      printf("threads -> failed %d\n", f);
      i += 3;
    } else if (step == "fds") {
      printf("chip files open: %d\n", chip_fds());
    } else {
      fprintf(stderr, "cp_acp_driver: bad step %s\n", argv[i]);
      return 2;
    }
  }
  return 0;
}
