// USB accessory link: the accessory-stack check, finding and attaching the one target device,
// accessory control requests, the accessory's bulk pipes, one bulk transfer with a bounded wait
// for its completion, and the two transports built on it (session and probe).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "usb_transfer.h"
#include "usbdi.h"

namespace vyn::usb {

// Accessory identity sent with SEND_STRING, by string index.
extern const char* const kIdentity[6];
// Marker: an earlier transfer completed with an error.
constexpr const char* kUsbErrorMarker = "/fs/ram3/vyn-aa-native/usb.error";
constexpr uint32_t kTransferBufferSize = 65536;

// Accessory-stack check: true only when running as root and all six opens fail with EACCES.
bool window_active();

// URB status classes.
inline bool completed_status(uint32_t s) { return (s & 0xFF000000u) == 0x01000000u; }
inline bool error_status(uint32_t s) { return (s & 0xFF000000u) == 0x02000000u; }

// Completion record of one bulk transfer.
struct Completion {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int done;
  uint32_t status;
  uint32_t bytes;
};
bool completion_init(Completion* r);  // zeroed, condition on the monotonic clock
void completion_destroy(Completion* r);
// Waits up to `ms` on the monotonic clock for the done flag; returns the flag.
bool await_completion(Completion* r, int ms);
// Completion callback: stores the URB's status and count, sets the flag, signals.
void completed(struct usbd_urb* urb, struct usbd_pipe* pipe, void* record);

// Target device and the one that was matched.
void set_target(unsigned bus, unsigned device, uint32_t vendor, uint32_t product);

struct Link {
  struct usbd_connection* connection = nullptr;
  struct usbd_device* device = nullptr;
  usbd_device_instance_t selected{};
};
// Connects, waits one second for insertion reports, requires exactly one matching device that
// has not gone away and attaches it. Prints the failure line and returns false on failure.
bool connect_and_attach(Link* link);
// Detaches and disconnects whatever `link` holds.
void release(Link* link);

// One vendor control request on the control pipe (synchronous, 1000 ms); prints its line.
bool request(struct usbd_urb* urb, struct usbd_pipe* pipe, void* buffer, unsigned request,
             unsigned index, unsigned length, bool device_to_host, uint32_t* bytes);

// One bulk transfer with a bounded wait for its completion: 0, a library error code, or 260 when
// the completion had to be forced by aborting the pipe. A completion that does not come even then
// ends the process with status 6.
constexpr int kForcedCompletion = 260;
int bulk_transfer_ms(struct usbd_urb* urb, struct usbd_pipe* pipe, void* buffer, uint32_t length,
                     bool device_to_host, uint32_t* status, uint32_t* bytes, int ms);
int bulk_transfer(struct usbd_urb* urb, struct usbd_pipe* pipe, void* buffer, uint32_t length,
                  bool device_to_host, uint32_t* status, uint32_t* bytes);

// The attached accessory's bulk pipes (last bulk endpoint of each direction of the selected
// interface). False, with what was opened closed again, when either is missing or cannot open.
bool open_accessory_pipes(const Link& link, struct usbd_pipe** in, struct usbd_pipe** out);
// Resets both pipes and removes the marker when an earlier transfer left it; prints its line.
void clear_pipes_after_error(struct usbd_pipe* in, struct usbd_pipe* out);

// Session transport: index 0 is the phone-bound direction (OUT), index 1 the host-bound (IN).
struct CaptureContext {
  struct usbd_urb* urb[2];
  struct usbd_pipe* pipe[2];
  void* buffer[2];
};
bool capture_transfer(void* context, int direction, uint8_t* data, size_t* length);
// The IN direction of capture_transfer without the copy out of the transfer buffer: on success
// *data points at the *length bytes received into the context's IN buffer (at most `limit`, which
// is 1..kTransferBufferSize), valid until the next IN transfer on the context. The same
// retries, lines and failures as capture_transfer.
bool capture_receive(void* context, size_t limit, const uint8_t** data, size_t* length);
// The session's own stop: aborts the pending IN transfer of `c` and marks the abort as asked for,
// so `capture_transfer` ends reading there (one "AA_USB_IN_STOPPED" line, false) instead of
// treating it as a USB failure (no usb.error marker, no reset, no retry). A later IN transfer on
// `c` is not started. `capture_stop_clear` forgets the mark before a new session on a context.
void capture_stop_in(CaptureContext* c);
void capture_stop_clear();

// Probe transport: one URB and one buffer for both directions.
struct ProbeContext {
  struct usbd_urb* urb;
  struct usbd_pipe* in;
  struct usbd_pipe* out;
  void* buffer;
};
bool tls_transfer(void* context, int direction, uint8_t* data, size_t* length);

}  // namespace vyn::usb
