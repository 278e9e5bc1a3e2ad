// handle_command on any decoded property list. The flag files point into a folder that cannot
// exist, so nothing is written; an answer it returns must be an updateViewArea that encodes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cp_airplay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = false;
  if (!once) {
    once = true;
    airplay_set_flag_paths("/nonexistent/vyn-airplay-fuzz/voice", "/nonexistent/vyn-airplay-fuzz/oem");
  }
  bp_node* cmd = bp_decode(data, static_cast<uint32_t>(size));
  if (!cmd) return 0;
  bp_node* answer = handle_command(cmd);
  bp_free(cmd);
  if (answer) {
    const char* type = bp_text(answer, "type");
    if (!type || strcmp(type, "updateViewArea") != 0) abort();
    size_t n = 0;
    uint8_t* msg = command_message(answer, 1, &n);
    if (!msg) abort();
    free(msg);
  }
  return 0;
}
