// Fuzz target for the NCM receive parser: any bytes, cut into transfers at the places the first
// byte chooses, go through ncm_input; every frame it hands on must be a whole Ethernet frame of
// 14 to 1600 bytes.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>

#include "cp_ncm.h"
#include "lwip/pbuf.h"

namespace {

int8_t take_frame(struct pbuf* p, struct netif*) {
  if (p->tot_len < 14 || p->tot_len > NCM_FRAME_MAX) std::abort();
  uint8_t copy[NCM_FRAME_MAX];
  if (pbuf_copy_partial(p, copy, p->tot_len, 0) != p->tot_len) std::abort();
  pbuf_free(p);
  return ERR_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    ncm_set_input(take_frame);
    return true;
  }();
  (void)ready;
  if (size == 0 || size > (1u << 18)) return 0;
  // Transfers of (first byte + 1) x 16 bytes; the rest of the input is the byte stream.
  size_t piece = (static_cast<size_t>(data[0]) + 1) * 16;
  for (size_t at = 1; at < size; at += piece) {
    size_t n = size - at < piece ? size - at : piece;
    ncm_input(data + at, static_cast<unsigned>(n));
  }
  // Whatever is left waits in the buffer; an impossible header empties it for the next input.
  static const uint8_t reset[12] = {'N', 'C', 'M', 'H', 12, 0, 0, 0, 11, 0, 12, 0};
  ncm_input(reset, sizeof reset);
  return 0;
}
