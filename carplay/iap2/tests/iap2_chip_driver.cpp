// Runs one iAP2 session against the in-process iPhone with the real chip module, inside a sandbox
// run where the chip's stand-in is mounted. The iPhone asks for the certificate, sends a random
// challenge of N bytes and then accepts (0xAA05 twice) or refuses (0xAA04) the signature.
//
//   cp_iap2_chip_driver DIR N accept|refuse
//
// Prints "run -> R"; writes DIR/cert.der (the certificate the iPhone got) and DIR/pairs (the
// challenge and the signature in hexadecimal) and keeps the session's files in DIR.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cp_iap2.h"
#include "iap2_test_env.h"

using namespace iap2test;

namespace {

std::string hex(const Bytes& b) {
  std::string s;
  char x[3];
  for (uint8_t v : b) {
    snprintf(x, sizeof x, "%02x", v);
    s += x;
  }
  return s;
}

bool put(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 4) {
    fprintf(stderr, "usage: cp_iap2_chip_driver DIR N accept|refuse\n");
    return 2;
  }
  const std::string dir = argv[1];
  const size_t n = static_cast<size_t>(atoi(argv[2]));
  const bool accept = strcmp(argv[3], "accept") == 0;
  mkdir(dir.c_str(), 0755);
  Bytes challenge(n);
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || read(fd, challenge.data(), n) != static_cast<ssize_t>(n)) return 3;
  close(fd);

  Peer peer;
  // Only the files and the clock are the test's; the chip is the real module.
  const iap2_env real;
  use_test_env(dir, &peer);
  g_iap2_env.chip_open = real.chip_open;
  g_iap2_env.chip_cert = real.chip_cert;
  g_iap2_env.chip_sign = real.chip_sign;

  std::string cert, pairs;
  peer.on_message = [&](Peer& p, const Message& m) {
    if (m.id == 0x1D01) {
      p.send_message(0x1D02, {});
      p.send_message(0xAA00, {});
    } else if (m.id == 0xAA01) {
      auto prms = params(m.params);
      if (!prms.empty()) cert.assign(prms[0].second.begin(), prms[0].second.end());
      p.send_message(0xAA02, P(0, challenge));
    } else if (m.id == 0xAA03) {
      auto prms = params(m.params);
      if (!prms.empty()) pairs += hex(challenge) + " " + hex(prms[0].second) + "\n";
      if (accept) {
        p.send_message(0xAA05, {});
        p.send_message(0xAA05, {});
        p.send_message(0x4300, P(0, P8(0, 1)));
        p.send_message(0x4300, P(0, P8(0, 0)));
      } else {
        p.send_message(0xAA04, {});
      }
    }
  };
  peer.at(peer.now, [](Peer& p) {
    p.send_syn();
    p.send_message(0x1D00, {});
  });
  peer.end_at = peer.now + 3000;
  carplay_start_info info;
  info.address = "fe80::2";
  info.mac = "02:00:00:00:00:01";
  info.public_key = "00ff";
  iap2_stream s = stream_of(peer);
  const int r = iap2_run(&s, &info);
  printf("run -> %d\n", r);
  printf("subscriptions: %d, starts: %d\n", peer.count(0xAE03), peer.count(0x4301));
  if (!put(dir + "/cert.der", cert) || !put(dir + "/pairs", pairs)) return 3;
  return 0;
}
