// The session's receive path fed arbitrary bytes from the phone's side: the frame parser, the
// header checks, the gate, the version exchange and the control channel of a real session on a
// socket pair; and the reassembly of the authenticated phase fed the same bytes as frames.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "aa_reassembly.h"
#include "aa_session.h"

namespace {

// Frames as the phone would send them: header, total when FIRST without LAST, payload (cut at the
// end of the input). Every frame goes to the reassembly of an authenticated session.
void feedReassembly(const uint8_t* data, size_t size) {
  vyn::AaReassembly r;
  std::vector<uint8_t> plain, message;
  size_t pos = 0;
  while (pos + 4 <= size) {
    uint8_t channel = data[pos] & 31;
    uint8_t flags = data[pos + 1];
    uint32_t length = (static_cast<uint32_t>(data[pos + 2]) << 8) | data[pos + 3];
    pos += 4;
    uint32_t total = 0;
    if ((flags & 3) == 1) {
      if (pos + 4 > size) break;
      total = (static_cast<uint32_t>(data[pos]) << 24) | (static_cast<uint32_t>(data[pos + 1]) << 16) |
              (static_cast<uint32_t>(data[pos + 2]) << 8) | data[pos + 3];
      pos += 4;
    }
    size_t take = length < size - pos ? length : size - pos;
    plain.assign(data + pos, data + pos + take);
    pos += take;
    // A length byte with its top bit set stands for a large fragment, to reach the limits.
    if (length & 0x8000) plain.resize(static_cast<size_t>(length & 0x7FFF) << 8, 0x5A);
    r.feed(channel, flags, total, length, (flags & 0x10) == 0, plain, message);
  }
}

struct SessionRig {
  SessionRig() {
    // The session prints a line per frame: keep the fuzzer's output readable.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
    unsetenv("VYN_AA_TLS_CERT");  // a valid VersionResponse ends at the TLS set-up
  }
  vyn::AASession session;
};

void feedSession(const uint8_t* data, size_t size) {
  static SessionRig* rig = new SessionRig();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  if (!rig->session.start(sv[0])) {
    close(sv[1]);
    return;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = send(sv[1], data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  shutdown(sv[1], SHUT_WR);
  // The session reads until the end of the input (or gives up earlier) and ends by itself.
  uint8_t sink[4096];
  while (recv(sv[1], sink, sizeof sink, 0) > 0) {
  }
  rig->session.stop();
  close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  feedReassembly(data, size);
  feedSession(data, size);
  return 0;
}
