// Session runner: joins one attached accessory's transport to an Android Auto session and hands
// the phone's video to the video FIFO (live mode) or to capture files (file mode).
#pragma once

#include "usb_transfer.h"

extern "C" {
// 0 success, 2 refused set-up, 3 failure or end of a live run.
int vyn_video_capture_run(vyn_transfer_fn transfer, void* context, const char* prefix);
}

namespace vyn {
// The same, with a way to abort the transport's pending IN transfer at stop (so the reader ends
// at once) and the transport's receiving in place (the reader then takes what the phone sent
// from the transport's buffer); either may be null.
int video_capture_run(vyn_transfer_fn transfer, void* context, const char* prefix,
                      void (*abort_in)(void* context), vyn_receive_fn receive = nullptr);
// On the accessory's bulk pipes (capture_transfer): aborts the IN pipe at stop and receives in
// place.
int capture_run_usb(vyn_transfer_fn transfer, void* context, const char* prefix);
}  // namespace vyn
