// The volume pop-up on the multimedia library's stand-in with a clock the caller drives: a 1280 x
// 480 display stream as the presenter opens it, the pop-up's mixer and sub-picture, then one step
// per argument (run in the sandbox, where "/fs/ram3" is the test's own):
//   v:COUNTER,LEVEL,MAXIMUM,MUTED,TYPE  the controller bridge's volume line, replacing the file
//   MS                                 the clock at MS, one step with the picture shown
//   hMS                                the clock at MS, one step with the picture hidden
// After each step every new line of $SIM_DIR/subpicture.txt is printed as "@MS <line without
// the library's own time>". Exit status 0, or 1 when the set-up fails.
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "nv_video.h"
#include "volume.h"
#include "vyn_files.h"

namespace {

int64_t g_now = 0;
int64_t clockNow(void*) { return g_now; }

int noop() { return 0; }

void logLine(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
}

// The lines of the library's record after the first `seen`, without their time.
void printNew(const std::string& record, size_t* seen, int64_t at) {
  std::ifstream in(record);
  std::string line;
  for (size_t i = 0; std::getline(in, line); ++i) {
    if (i < *seen) continue;
    *seen = i + 1;
    size_t sp = line.find(' ');
    printf("@%lld %s\n", static_cast<long long>(at), sp == std::string::npos ? line.c_str() : line.c_str() + sp + 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* sim = getenv("SIM_DIR");
  if (!sim) return 1;
  const std::string record = std::string(sim) + "/subpicture.txt";
  void* lib = dlopen("libnmsdk.so", RTLD_NOW | RTLD_GLOBAL);
  auto get = lib ? reinterpret_cast<INvVideo* (*)()>(dlsym(lib, NV_GET_NV_VIDEO_SYMBOL)) : nullptr;
  INvVideo* nv = get ? get() : nullptr;
  if (!nv || nv->Init() < 0) return 1;
  static NvCallback table[32];
  for (NvCallback& c : table) c = noop;
  static NvCallbackRecord callbacks{table};
  static uint8_t ctx[32];
  NvStream* stream = nullptr;
  if (nv->VideoOpen(&stream, &callbacks, 0, ctx) < 0 || !stream) return 1;
  NvStreamConfig c{};
  c.width = 1280;
  c.height = 480;
  c.aspect = 1.0f;
  c.rate = 30.0f;
  c.bitrate_lo = 50000000;
  c.count = 4;
  c.stream_id = static_cast<uint32_t>(-28);
  if (nv->VideoConfigure(stream, &c) < 0) return 1;
  vol_set_clock(vyn_clock{clockNow, nullptr});
  vp_set_log(logLine);
  vp_mixer(nv, stream, 1280, 480);
  NvBuffer* buffers[3] = {};
  for (NvBuffer*& b : buffers)
    if (nv->VideoBufferCreate(&b, 1280, 480, 0, 0) < 0) return 1;
  nv->VideoStreamCreate(stream, buffers, 3);
  vp_open(nv, stream, 1280, 480, 1280, 480);
  size_t seen = 0;
  printNew(record, &seen, 0);
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strncmp(a, "v:", 2) == 0) {
      std::string line(a + 2);
      for (char& ch : line)
        if (ch == ',') ch = ' ';
      if (!vyn_atomic_replace_text("/fs/ram3/vyn-aa-volume", (line + "\n").c_str())) return 1;
      continue;
    }
    const bool hidden = a[0] == 'h';
    g_now = atoll(hidden ? a + 1 : a);
    vp_policy(hidden ? 0 : 1);
    printNew(record, &seen, g_now);
  }
  return 0;
}
