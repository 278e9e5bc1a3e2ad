// Any bytes as the iPhone's side of the carkit stream: byte 0 picks the iPhone's maximum packet
// length and acknowledgement setting, the rest goes through the packet parser (and so the message
// parser and every case of handle_message) in two reads, then once more straight to
// handle_message as one message's parameters. The session's files go to a private folder; the
// chip is a stand-in that signs with a fixed answer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cp_iap2.h"
#include "cp_iap2_files.h"
#include "cp_util.h"

namespace {

uint64_t g_now = 1000;
int64_t fuzz_now(void*) { return static_cast<int64_t>(g_now += 100); }
int chip_open() { return 0; }
const uint8_t kCert[4] = {0x30, 0x02, 0x05, 0x00};
int chip_cert(const uint8_t** c, unsigned* n) {
  *c = kCert;
  *n = sizeof kCert;
  return 0;
}
int chip_sign(const uint8_t*, unsigned n, uint8_t* sig, unsigned* len) {
  if (n == 0 || n > 128) abort();  // the session never asks for a challenge the chip cannot take
  memset(sig, 0x5A, 128);
  *len = 128;
  return 0;
}
int sink(void*, const uint8_t* p, unsigned n) {
  if (n > kIap2MaxPacket || (n > 0 && p == nullptr)) abort();
  return 0;
}

std::string folder() {
  char tmpl[] = "/tmp/vyn-iap2-fuzz-XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = folder();
  static bool once = false;
  if (!once) {
    once = true;
    vyn::test::iap2FilesIn(dir);
    g_iap2_env.clock = vyn_clock{fuzz_now, nullptr};
    g_iap2_env.chip_open = chip_open;
    g_iap2_env.chip_cert = chip_cert;
    g_iap2_env.chip_sign = chip_sign;
    if (!freopen("/dev/null", "w", stdout)) return 0;
  }
  if (size < 1) return 0;
  static carplay_start_info info;
  static iap2_stream stream;
  stream.write = sink;
  g_iap2 = iap2_link();
  g_iap2.stream = &stream;
  g_iap2.info = &info;
  rg_reset();
  unlink(g_iap2_env.nav_rejected.c_str());
  g_iap2.phone_max = (data[0] & 0x0F) * 100u;
  g_iap2.phone_ack = data[0] >> 7;
  g_iap2.synced = (data[0] & 0x40) != 0;
  const uint8_t* p = data + 1;
  const size_t n = size - 1, half = n / 2;
  g_iap2.rx.assign(p, p + half);
  iap2_parse_packets();
  if (g_iap2.rx.size() + (n - half) <= kIap2BufferSize) g_iap2.rx.insert(g_iap2.rx.end(), p + half, p + n);
  iap2_parse_packets();
  if (g_iap2.rx.size() > kIap2BufferSize || g_iap2.ctl.size() > kIap2BufferSize) abort();
  if (n >= 2) {
    const uint16_t id = static_cast<uint16_t>(p[0] << 8 | p[1]);
    std::vector<uint8_t> params(p + 2, p + n);  // exact size, so reads past it show
    g_iap2.end = false;
    handle_message(id, params.data(), static_cast<unsigned>(params.size()));
  }
  rg_write();
  return 0;
}
