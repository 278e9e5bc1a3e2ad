// Test driver: runs one of the supervisor's discovery and audio functions in the working
// directory, the way the supervisor does (base library path set first), and prints what it did.
//
//   sv_core_probe audio               set_audio_mode, then the audio variables
//   sv_core_probe cleanup <conn>      audio_route_cleanup with audio_conn = <conn>
//   sv_core_probe find [carplay]      find_phone, then its answer and the phone flag
//   sv_core_probe fps                 n1280_fps
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sv_children.h"
#include "sv_discovery.h"
#include "vyn_log.h"

namespace {

const char* const kAudioVars[] = {
    "VYN_AUDIO_MODE",   "VYN_SDR_DROP",      "VYN_SNDLINK",     "VYN_BROWSER_CONN",
    "VYN_SNDLINK_RETRIES", "VYN_A2I_ENDPOINT", "VYN_SNDLINK_ANY", "VYN_PROMPT_CONN",
    "VYN_PROMPT_ENDPOINT"};

int usage() {
  fprintf(stderr, "usage: sv_core_probe audio | cleanup <conn> | find [carplay] | fps\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vyn_log_line_buffered();
  setenv("LD_LIBRARY_PATH", SV_BASE_LIB_PATH, 1);
  if (argc < 2) return usage();
  if (strcmp(argv[1], "audio") == 0) {
    set_audio_mode();
    printf("audio_conn=0x%x\n", static_cast<unsigned>(audio_conn));
    for (const char* v : kAudioVars) {
      const char* value = getenv(v);
      printf("%s%s%s\n", v, value ? "=" : " unset", value ? value : "");
    }
    return 0;
  }
  if (strcmp(argv[1], "cleanup") == 0 && argc == 3) {
    audio_conn = static_cast<int32_t>(strtol(argv[2], nullptr, 0));
    audio_route_cleanup();
    return 0;
  }
  if (strcmp(argv[1], "find") == 0) {
    g_carplay = argc > 2 && strcmp(argv[2], "carplay") == 0;
    int32_t bus = -1, dev = -1;
    int kind = find_phone(&bus, &dev);
    printf("kind=%d bus=%d dev=%d present=%d\n", kind, bus, dev, g_phone_present);
    return 0;
  }
  if (strcmp(argv[1], "fps") == 0) {
    printf("%s\n", n1280_fps());
    return 0;
  }
  return usage();
}
