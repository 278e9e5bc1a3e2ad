// Serves one AirPlay control connection over standard input and output:
//   cp_airplay_driver STATE_DIR [SETUP_CODE] [PROGRAM OPTIONS...]
//   cp_airplay_driver STATE_DIR key      prints the accessory's public key
// The program's options (from the first word starting "--" on, such as --no-audio or --fps 30)
// are read as vyn_carplay reads them.
// Where the authentication chip's device file exists, the chip is opened first.
// Log lines go to standard error (the protocol owns standard output).
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cp_acp.h"
#include "cp_airplay.h"
#include "cp_util.h"

namespace {

struct fds {
  int in, out;
};

int recv_fd(void* ctx, uint8_t* buf, size_t n, unsigned ms) {
  const fds* f = static_cast<const fds*>(ctx);
  pollfd p{f->in, POLLIN, 0};
  const int r = poll(&p, 1, static_cast<int>(ms));
  if (r == 0) return -2;
  if (r < 0) return errno == EINTR ? -2 : -1;
  const ssize_t got = read(f->in, buf, n);
  return got < 0 ? -1 : static_cast<int>(got);
}

int send_fd(void* ctx, const uint8_t* buf, size_t n) {
  const fds* f = static_cast<const fds*>(ctx);
  while (n > 0) {
    const ssize_t w = write(f->out, buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = {argv[0]}, opts = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--", 2) == 0 || opts.size() > 1) {
      opts.push_back(argv[i]);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (args.size() < 2) {
    fprintf(stderr, "usage: cp_airplay_driver STATE_DIR [SETUP_CODE] [OPTIONS]\n");
    return 2;
  }
  if (cp_options_parse(&g_opt, static_cast<int>(opts.size()), opts.data(), stderr) != 0) return 2;
  argc = static_cast<int>(args.size());
  argv = args.data();
  fds f{dup(0), dup(1)};
  dup2(2, 1);
  g_opt.state_dir = argv[1];
  if (argc > 2 && std::string(argv[2]) != "key") g_opt.setup_code = argv[2];
  const std::string voice = std::string(argv[1]) + "/voice-flag";
  const std::string oem = std::string(argv[1]) + "/oem-flag";
  airplay_set_flag_paths(voice.c_str(), oem.c_str());
  airplay_identity();
  if (argc > 2 && std::string(argv[2]) == "key") {
    // The key the CarPlay start message would carry.
    dprintf(f.out, "%s\n", airplay_public_hex());
    return 0;
  }
  // Inside a sandbox run with the chip's stand-in mounted, auth-setup has a chip to sign with.
  if (access("/dev/i2c/i2c_0/acp", F_OK) == 0) acp_open();
  airplay_session* s = airplay_session_new();
  if (!s) return 1;
  airplay_io io{&recv_fd, &send_fd, &f};
  airplay_serve(s, &io);
  airplay_session_free(s);
  fflush(stdout);
  return 0;
}
