// The multiplexor link over the iPhone's USB pipes.
#include "cp_carkit_usb.h"

#include "cp_usb.h"

namespace {

// Adapts usb_xfer to the mux_link transfer call. A nonzero `in` picks the phone's IN pipe, and
// zero picks OUT.
int usb_mux_xfer(void* ctx, int in, void* buf, uint32_t size, unsigned timeout_ms, uint32_t* transferred) {
  usb_phone* phone = static_cast<usb_phone*>(ctx);
  return usb_xfer(in ? &phone->mux_in : &phone->mux_out, buf, size, timeout_ms, transferred);
}

// Ignores the context, since usb_gone takes no phone argument.
bool usb_mux_gone(void*) { return usb_gone(); }

// Not a local, because the mux layer keeps the link by pointer.
mux_link g_usb_link;

}  // namespace

int carkit_connect(usb_phone* phone, mux_stream** out) {
  g_usb_link.xfer = usb_mux_xfer;
  g_usb_link.gone = usb_mux_gone;
  g_usb_link.ctx = phone;
  return carkit_connect_link(&g_usb_link, out);
}
