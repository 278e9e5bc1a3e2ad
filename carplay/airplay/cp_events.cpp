// Commands of the event channel: what we send the iPhone and what we do with its commands.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cp_airplay.h"
#include "cp_info.h"
#include "cp_util.h"

namespace {

std::string g_voice_flag = "/fs/ram3/vyn-aa-voice";
std::string g_oem_flag = "/fs/ram3/vyn-aa-oem";

}  // namespace

void airplay_set_flag_paths(const char* voice, const char* oem) {
  g_voice_flag = voice;
  g_oem_flag = oem;
}

// The pointer goes into the stored string, so a later airplay_set_flag_paths can leave it
// dangling.
const char* airplay_voice_flag() { return g_voice_flag.c_str(); }

// Consumes the list on every path, even when encoding fails, so the caller must not touch it
// afterwards. `out_len` is written only on success.
uint8_t* command_message(bp_node* list, uint32_t seq, size_t* out_len) {
  uint32_t blen = 0;
  uint8_t* body = list ? bp_encode(list, &blen) : nullptr;
  bp_free(list);
  if (!body) return nullptr;
  // The fixed text is 100 characters and each number has at most 10 digits, so the head needs at
  // most 120 and `n` is never a truncated length.
  char head[200];
  const int n = snprintf(head, sizeof head,
                         "POST /command RTSP/1.0\r\nContent-Type: application/x-apple-binary-plist"
                         "\r\nContent-Length: %u\r\nCSeq: %u\r\n\r\n",
                         blen, seq);
  uint8_t* out = static_cast<uint8_t*>(malloc(n + blen));
  if (out) {
    memcpy(out, head, n);
    memcpy(out + n, body, blen);
    *out_len = n + blen;
  }
  free(body);
  return out;
}

bp_node* command_simple(const char* type, bp_node* params) {
  bp_node* cmd = bp_dict();
  bp_set(cmd, "type", bp_str(type));
  bp_set(cmd, "params", params ? params : bp_dict());
  return cmd;
}

bp_node* command_hid(uint32_t device_id, const uint8_t* report, size_t len) {
  // Eight hexadecimal digits and the terminator. Leading zeros are not printed: 0x0A1 becomes
  // "a1".
  char id[9];
  snprintf(id, sizeof id, "%x", device_id);
  bp_node* cmd = bp_dict();
  bp_set(cmd, "type", bp_str("hidSendReport"));
  bp_set(cmd, "uuid", bp_str(id));
  bp_set(cmd, "hidReport", bp_data(report, static_cast<uint32_t>(len)));
  return cmd;
}

bp_node* handle_command(const bp_node* cmd) {
  const char* type = bp_text(cmd, "type");
  if (!type) return nullptr;
  log_plist("command", cmd);
  const bp_node* params = bp_get(cmd, "params");
  // Params of another type count as absent, so a requestViewArea carrying them gets no reply.
  if (params && params->type != BP_DICT) params = nullptr;
  if (strcmp(type, "modesChanged") == 0) {
    const bp_node* states = bp_get(params, "appStates");
    if (!states || states->type != BP_ARRAY) return nullptr;
    for (uint32_t i = 0; i < states->count; ++i) {
      const bp_node* st = states->items[i];
      // An entry without an appStateID reads as -1 and is skipped. If no entry has id 1, the voice
      // flag stays as it was.
      if (bp_num_or(st, "appStateID", -1) != 1) continue;
      const int64_t mode = bp_num_or(st, "speechMode", -1);
      // A missing speechMode reads as -1 and clears the flag. With several matching entries the
      // last one decides.
      if (mode == 1 || mode == 2)
        flag_set(g_voice_flag.c_str(), nullptr);
      else
        flag_clear(g_voice_flag.c_str());
    }
  } else if (strcmp(type, "requestUI") == 0) {
    flag_set(g_oem_flag.c_str(), "carplay\n");
    const char* url = bp_text(params, "url");
    say("airplay: the iPhone asks for the car's own screen (requestUI%s%s): the car's icon",
        url ? " " : "", url ? url : "");
  } else if (strcmp(type, "requestViewArea") == 0 && params) {
    // The reply's values are fixed; nothing from the request's params is copied into it.
    bp_node* p = bp_dict();
    bp_set(p, "uuid", bp_str(kDisplayId));
    bp_set(p, "viewAreaIndex", bp_int(0));
    bp_set(p, "adjacentViewAreas", bp_array());
    bp_set(p, "animationDurationMillis", bp_int(0));
    return command_simple("updateViewArea", p);
  }
  return nullptr;
}
