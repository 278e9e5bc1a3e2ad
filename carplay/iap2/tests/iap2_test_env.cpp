/*
 * Runs an iAP2 session without hardware or real waiting: stream and clock lead to one Peer, and
 * the chip calls go to fakes.
 */
#include "iap2_test_env.h"

#include "cp_iap2_files.h"

namespace iap2test {

namespace {

// The session's clock: the peer's.
int64_t peer_now(void* peer) { return static_cast<int64_t>(static_cast<Peer*>(peer)->now); }

int fake_open() { return 0; }
const uint8_t kCert[] = {0x30, 0x82, 0x01, 0x02, 0xAA, 0xBB};
int fake_cert(const uint8_t** c, unsigned* n) {
  *c = kCert;
  *n = sizeof kCert;
  return 0;
}
int fake_sign(const uint8_t* c, unsigned n, uint8_t* sig, unsigned* len) {
  // A challenge of 01 02 03 is signed as 03 02 01, so sig needs room for n bytes.
  for (unsigned i = 0; i < n; ++i) sig[i] = c[n - 1 - i];
  *len = n;
  return 0;
}

}  // namespace

iap2_stream stream_of(Peer& peer) {
  iap2_stream s;
  s.ctx = &peer;
  s.read_some = [](void* c, uint8_t* b, unsigned n, unsigned t) { return static_cast<Peer*>(c)->read(b, n, t); };
  s.write = [](void* c, const uint8_t* p, unsigned n) { return static_cast<Peer*>(c)->write(p, n); };
  return s;
}

// The clock keeps the bare peer pointer, so the peer must outlive the session's use of it.
void use_test_env(const std::string& dir, Peer* peer) {
  vyn::test::iap2FilesIn(dir);
  g_iap2_env.clock = vyn_clock{peer_now, peer};
  g_iap2_env.chip_open = fake_open;
  g_iap2_env.chip_cert = fake_cert;
  g_iap2_env.chip_sign = fake_sign;
}

}  // namespace iap2test
