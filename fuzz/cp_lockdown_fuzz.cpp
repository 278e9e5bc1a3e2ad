// Byte 0 chooses what the rest is:
//   0  bytes from the iPhone's multiplexor pipe, cut into transfers of 1 + byte 1 * 64 bytes,
//      read by tcp_poll with one connection open on each slot (the first two to lockdown's port,
//      the third to 1234); the connections' fill never passes their buffers
//   1  a lockdown answer, looked up for every key the program reads at several sizes
//   2  a DevicePublicKey value, decoded into a buffer of exactly byte 1 * 16 bytes
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cp_lockdown.h"

namespace {

struct Feed {
  const uint8_t* p;
  size_t left;
  size_t cut;
};

// OUT transfers are taken whole; IN transfers hand out the next piece of the input, and its end
// is a failed read (which ends the polling).
int xfer(void* ctx, int in, void* buf, uint32_t size, unsigned, uint32_t* done) {
  Feed* f = static_cast<Feed*>(ctx);
  if (!in) {
    *done = size;
    return 0;
  }
  if (f->left == 0) return EIO;
  size_t n = f->left < f->cut ? f->left : f->cut;
  if (n > size) n = size;
  memcpy(buf, f->p, n);
  f->p += n;
  f->left -= n;
  *done = static_cast<uint32_t>(n);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0], arg = data[1];
  data += 2;
  size -= 2;
  if (mode == 0) {
    Feed f{data, size, 1u + arg * 64u};
    mux_link link;
    link.xfer = xfer;
    link.ctx = &f;
    mux_reset(&link);
    const uint16_t remote[MUX_SLOTS] = {LOCKDOWN_PORT, LOCKDOWN_PORT, 1234};
    for (int i = 0; i < MUX_SLOTS; ++i) {
      mux_tcp* c = mux_slot(i);
      c->used = 1;
      c->open = i != 2;  // the third one still connecting
      c->local_port = static_cast<uint16_t>(0x1001 + (i == 1 ? 0 : i));
      c->remote_port = remote[i];
    }
    for (int rounds = 0; rounds < 100000 && tcp_poll(1) == 1; ++rounds) {
      for (int i = 0; i < MUX_SLOTS; ++i)
        if (mux_slot(i)->rx_n > TCP_RX_BUFFER) abort();
      mux_stream s;
      s.conn = mux_slot(rounds % MUX_SLOTS);
      uint8_t buf[97];
      if (stream_read_some(&s, buf, sizeof buf, 0) > static_cast<int>(sizeof buf)) abort();
    }
    mux_reset(nullptr);
  } else if (mode == 1) {
    std::string text(reinterpret_cast<const char*>(data), size > LOCKDOWN_MAX_ANSWER ? LOCKDOWN_MAX_ANSWER : size);
    lockdown_set_answer(text.c_str());
    for (const char* key : {"Error", "Value", "EscrowBag", "EnableSessionSSL", "Port", "EnableServiceSSL"}) {
      for (size_t cap : {size_t(1), size_t(6), size_t(40), size_t(4096)}) {
        std::vector<char> out(cap);
        if (plist_value(key, out.data(), cap) == 1 && strnlen(out.data(), cap) >= cap) abort();
      }
    }
  } else if (mode == 2) {
    std::string value(reinterpret_cast<const char*>(data), size);
    std::vector<char> pem(static_cast<size_t>(arg) * 16);
    if (device_key_decode(value.c_str(), pem.data(), pem.size()) == 0 && strnlen(pem.data(), pem.size()) >= pem.size())
      abort();
  }
  return 0;
}
