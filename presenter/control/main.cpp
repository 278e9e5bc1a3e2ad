// vyn_gpu_video: shows the phone's H.264 stream from the video FIFO in a window.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "gpu.h"
#include "nv_kd.h"
#include "options.h"
#include "presenter.h"
#include "raw.h"
#include "session.h"

namespace {

int presenter_entry(int, char**) {
  std::fflush(stdout);
  // Stop signals are taken on this thread (the launcher's own thread may keep them blocked).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  int status = g_opts.raw_mode ? raw_frame_path() : session_loop();
  std::fflush(stdout);
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int r = parse_options(argc, argv, &g_opts);
  if (r != 0) return r;
  if (!g_opts.fifo_path && !g_opts.raw_mode) return kExitUsage;
  read_switch_files(&g_opts);
  unlink("/fs/ram3/vyn-aa-videowait");
  install_signal_handlers();
  setenv("NV_NMSDK_TASK_TIMEOUT_MS", "3000", 0);
  void* kd = dlopen("libKD.so", RTLD_NOW | RTLD_GLOBAL);
  auto launch = kd ? reinterpret_cast<int (*)(NvKdEntry, int, char**)>(dlsym(kd, "NvKdLaunch"))
                   : nullptr;
  const char* decoder = "";
  if (g_opts.native1280)
    decoder = gpu_path_built() ? ", native1280: GPU H.264 decoder (FFmpeg fallback)"
                               : ", native1280: FFmpeg H.264 decoder (no GPU decoder in this build)";
  log_line("vyn_gpu_video start (libKD %p)%s", kd, decoder);
  if (launch && !g_opts.dry_run) {
    // The launcher's thread inherits this mask; the entry takes the stop signals back.
    block_stop_signals();
    return launch(presenter_entry, argc, argv);
  }
  // Without the launcher (no libKD, or a dry run) the chosen path runs on this thread.
  int status = g_opts.raw_mode ? raw_frame_path() : session_loop();
  std::fflush(stdout);
  _exit(status);
}
