// The pair-setup and pair-verify handlers on any TLV8 body. Byte 0 picks the handler (bit 0) and
// the session's state (bits 1..2: fresh, SRP started, SRP verified with a key, pair-verify M1
// answered); the rest is the body. Every answer is 200 with a TLV8 body holding a state item, and
// nothing is ever stored (the state directory cannot exist).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cp_airplay.h"
#include "cp_crypto.h"
#include "cp_tlv8.h"
#include "cp_util.h"

namespace {

void draw(void*, uint8_t* buf, size_t len) { memset(buf, 0x5A, len); }

const srp_state& started() {
  static srp_state st;
  static bool made = false;
  if (!made) {
    srp_start_drawn(&st, "Pair-Setup", "6172", &draw, nullptr);
    made = true;
  }
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static bool once = false;
  if (!once) {
    once = true;
    g_opt.state_dir = "/nonexistent/vyn-airplay-fuzz";
    airplay_identity();
  }
  airplay_session* s = airplay_session_new();
  if (!s) return 0;
  const int state = (data[0] >> 1) & 3;
  if (state == 1 || state == 2) {
    s->srp = started();
    s->srp_started = true;
  }
  if (state == 2) {
    s->srp_verified = true;
    memset(s->K, 0x33, sizeof s->K);
  }
  if (state == 3) {
    memset(s->verify_key, 0x44, 32);
    memset(s->peer_public, 9, 32);
    memset(s->own_public, 8, 32);
  }
  std::vector<uint8_t> body(data + 1, data + size);
  airplay_request req{};
  req.body = body.data();
  req.body_len = body.size();
  airplay_response resp{200, nullptr, nullptr, 0};
  // A pair-setup M1 reads nothing but its state item and runs the 3072-bit SRP start: it goes to
  // pair-verify instead, so that runs stay quick (its answer is tested with the SRP client).
  uint8_t st[1];
  const bool setup_m1 = tlv_get(body.data(), body.size(), 6, st, 1) == 1 && st[0] == 1;
  if ((data[0] & 1) || setup_m1)
    pair_verify(s, &req, &resp);
  else
    pair_setup(s, &req, &resp);
  if (resp.status != 200 || resp.body_len < 3 || resp.body[0] != 6) abort();
  if (resp.body_len == 6 && resp.body[3] == 7 && s->pair_verified) abort();
  free(resp.body);
  airplay_session_free(s);
  return 0;
}
