// The session runner on the accessory's bulk pipes: the reader takes the phone's bytes from the
// IN transfer buffer, and at stop the pending IN transfer is aborted so the reader ends at once.
#include "session_runner.h"
#include "usb_link.h"

namespace vyn {

namespace {
void abort_capture_in(void* context) {
  usb::capture_stop_in(static_cast<usb::CaptureContext*>(context));
}
}  // namespace

int capture_run_usb(vyn_transfer_fn transfer, void* context, const char* prefix) {
  usb::capture_stop_clear();
  const bool bulk = transfer == usb::capture_transfer;
  return video_capture_run(transfer, context, prefix, bulk ? abort_capture_in : nullptr,
                           bulk ? usb::capture_receive : nullptr);
}

}  // namespace vyn
