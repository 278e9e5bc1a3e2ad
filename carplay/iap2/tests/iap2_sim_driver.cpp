// One iAP2 session of the real session code with the head unit's files, clock and chip, against
// the simulated iPhone's iAP2 side over a socket pair (the iPhone on a thread of its own, on the
// monotonic clock). Run inside a sandbox where the chip's stand-in is mounted.
//
//   cp_iap2_sim_driver [options of the simulated iPhone's iAP2 side (iphone_iap2.h)]
//
// The iPhone logs to "$SIM_DIR/iphone/iap2.log" and keeps the start information in
// "$SIM_DIR/iphone/carplay-start.txt". Prints "run -> R" (iap2_run's result) and
// "iphone: verified V, starts N, faults F" (checksum, order and size faults it saw, one line
// each after it) and "iphone: bare ACKs A" (the accessory's packets without payload); exits 0, or 2 for a bad option.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "cp_iap2.h"
#include "iphone_iap2.h"

namespace {

int fd_read(void* ctx, uint8_t* buf, unsigned n, unsigned timeout_ms) {
  const int fd = *static_cast<int*>(ctx);
  struct pollfd p = {fd, POLLIN, 0};
  const int r = poll(&p, 1, static_cast<int>(timeout_ms));
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  const ssize_t got = read(fd, buf, n);
  if (got < 0) return errno == EINTR ? 0 : -1;
  return got == 0 ? -1 : static_cast<int>(got);
}

int fd_write(void* ctx, const uint8_t* data, unsigned n) {
  const int fd = *static_cast<int*>(ctx);
  while (n > 0) {
    const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    data += w;
    n -= static_cast<unsigned>(w);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* simDir = getenv("SIM_DIR");
  if (simDir == nullptr || *simDir == '\0') {
    fprintf(stderr, "cp_iap2_sim_driver: SIM_DIR is not set\n");
    return 2;
  }
  sim::Iap2PhoneOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string why;
    if (!sim::parseIap2Option(argc, argv, &i, &o, &why)) {
      fprintf(stderr, "cp_iap2_sim_driver: %s\n", why.empty() ? ("bad option " + std::string(argv[i])).c_str() : why.c_str());
      return 2;
    }
  }
  const std::string dir = std::string(simDir) + "/iphone";
  mkdir(dir.c_str(), 0755);
  o.start_path = dir + "/carplay-start.txt";
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 3;

  sim::IphoneIap2 phone;
  phone.log_path = dir + "/iap2.log";
  phone.dir = simDir;
  phone.behave(o);
  std::atomic<bool> stop{false};
  std::thread iphone([&] {
    phone.serveFd(sv[1], &stop);
    shutdown(sv[1], SHUT_RDWR);
  });

  carplay_start_info info;
  info.address = "fe80::a0e9:1cff:fe52:6b01";
  info.mac = "a2:e9:1c:52:6b:01";
  info.public_key = "5b7d0f3f0a8c4e1b9d2f6a7c3e5b8d1f0a4c6e8b2d5f7a9c1e3b5d7f9a2c4e6b";  // a test key
  info.ncm_interface = 1;
  iap2_stream s;
  s.ctx = &sv[0];
  s.read_some = fd_read;
  s.write = fd_write;
  const int r = iap2_run(&s, &info);
  printf("run -> %d\n", r);
  shutdown(sv[0], SHUT_RDWR);
  stop = true;
  iphone.join();
  close(sv[0]);
  close(sv[1]);
  printf("iphone: verified %d, starts %u, faults %zu\n", phone.verified, phone.last_start.starts,
         phone.faults.size());
  printf("iphone: bare ACKs %d\n", phone.bare_acks);
  for (const std::string& f : phone.faults) printf("iphone: fault %s\n", f.c_str());
  return 0;
}
