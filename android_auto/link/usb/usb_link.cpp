/*
 * Finds one chosen USB device through the usbd library, attaches to it and moves bytes over its
 * control and bulk pipes. A caller sets the target, calls connect_and_attach, opens the pipes,
 * runs transfers and ends with release; the insertion and removal callbacks hand their findings to
 * connect_and_attach through variables under one mutex. A bulk transfer sleeps on a Completion
 * that the library's callback fills, so it looks synchronous to its caller. The session's
 * transfers add retries, a marker file that outlasts the process and a stop for the reader, while
 * the probe's transfer makes one attempt.
 */
#include "usb_link.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "vyn_clock.h"
#include "vyn_files.h"
#include "vyn_stock_paths.h"

namespace vyn::usb {

const char* const kIdentity[6] = {"Android", "Android Auto", "Android Auto", "2.0.1", "",
                                  "VYN-AA-TEST"};

// Six pointers of 4 bytes make 24. The check applies to 32-bit builds and lets a build with wider
// pointers pass.
static_assert(sizeof(void*) != 4 || sizeof(CaptureContext) == 24,
              "capture context: six words (OUT URB, IN URB, OUT pipe, IN pipe, OUT, IN buffer)");

namespace {

unsigned target_bus = 0;
unsigned target_device = 0;
uint32_t target_vendor = 0x22D9;
uint32_t target_product = 0x2764;

// Shared with the library's callback thread.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
usbd_device_instance_t selected;
// A count and not a flag, so that connect_and_attach can tell one match from several.
unsigned found = 0;
bool gone = false;

// The capture context whose IN transfer the session's stop aborted (null: none).
std::atomic<const CaptureContext*> stopped_in{nullptr};

// The library reports each interface separately. Taking interface 0 alone makes a phone with two
// interfaces count once.
void inserted(struct usbd_connection*, usbd_device_instance_t* inst) {
  if (inst->path != target_bus || inst->devno != target_device ||
      inst->ident.vendor != target_vendor || inst->ident.device != target_product ||
      inst->iface != 0)
    return;
  pthread_mutex_lock(&lock);
  selected = *inst;
  ++found;
  pthread_mutex_unlock(&lock);
}

void removed(struct usbd_connection*, usbd_device_instance_t* inst) {
  pthread_mutex_lock(&lock);
  // Without a match so far, selected is all zeros and must not be compared. The generation tells
  // the selected device from another one that got the same bus and device number.
  if (found != 0 && inst->path == selected.path && inst->devno == selected.devno &&
      inst->generation == selected.generation)
    gone = true;
  pthread_mutex_unlock(&lock);
}

}  // namespace

// True only for effective user 0 when every listed path refuses to open with EACCES. A path that
// opens, or fails for another reason such as a missing file, makes the answer false.
bool window_active() {
  if (geteuid() != 0) return false;
  for (const char* path : kVynStockPaths) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return false;
    }
    if (errno != EACCES) return false;
  }
  return true;
}

// Leaves either both the condition and the mutex ready or neither, so completion_destroy must
// follow a success only.
bool completion_init(Completion* r) {
  std::memset(r, 0, sizeof *r);
  pthread_condattr_t a;
  if (pthread_condattr_init(&a) != 0) return false;
  // The condition must use the same clock as the deadline in await_completion, or the timed wait
  // would compare times of two different clocks.
  bool ok = pthread_condattr_setclock(&a, CLOCK_MONOTONIC) == 0 &&
            pthread_cond_init(&r->cond, &a) == 0;
  pthread_condattr_destroy(&a);
  if (!ok) return false;
  if (pthread_mutex_init(&r->mutex, nullptr) != 0) {
    pthread_cond_destroy(&r->cond);
    return false;
  }
  return true;
}

void completion_destroy(Completion* r) {
  pthread_cond_destroy(&r->cond);
  pthread_mutex_destroy(&r->mutex);
}

// The deadline is on the monotonic clock: a car that sets its wall clock neither ends nor
// stretches a wait.
bool await_completion(Completion* r, int ms) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // Keeps tv_nsec below one second, as the timed wait requires. With 3750 ms added at 400000000
  // ns, the sum is 3 s and 1150000000 ns, which becomes 4 s and 150000000 ns.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&r->mutex);
  // A wakeup without a completion goes back to waiting. The deadline is absolute, so this does not
  // lengthen the wait.
  while (!r->done) {
    int rc = pthread_cond_timedwait(&r->cond, &r->mutex, &deadline);
    if (rc != 0 && rc != EINTR) break;
  }
  bool done = r->done != 0;
  pthread_mutex_unlock(&r->mutex);
  return done;
}

// Runs on the library's thread. The results are stored before done is set, all under the mutex, so
// a waiter that sees done also sees the status and byte count that belong to it.
void completed(struct usbd_urb* urb, struct usbd_pipe*, void* record) {
  Completion* r = static_cast<Completion*>(record);
  pthread_mutex_lock(&r->mutex);
  uint32_t status = 0, bytes = 0;
  usbd_urb_status(urb, &status, &bytes);
  r->status = status;
  r->bytes = bytes;
  r->done = 1;
  pthread_cond_signal(&r->cond);
  pthread_mutex_unlock(&r->mutex);
}

// Call this before connect_and_attach: the insertion callback reads these values without taking
// the lock.
void set_target(unsigned bus, unsigned device, uint32_t vendor, uint32_t product) {
  target_bus = bus;
  target_device = device;
  target_vendor = vendor;
  target_product = product;
}

// A failure after usbd_connect leaves the connection open in *link, so the caller has to call
// release after a false result too.
bool connect_and_attach(Link* link) {
  pthread_mutex_lock(&lock);
  // Cleared before usbd_connect, since insertions may be reported as soon as the callbacks are
  // registered.
  found = 0;
  gone = false;
  std::memset(&selected, 0, sizeof selected);
  pthread_mutex_unlock(&lock);

  usbd_device_ident_t ident = {target_vendor, target_product, USBD_CONNECT_WILDCARD,
                               USBD_CONNECT_WILDCARD, USBD_CONNECT_WILDCARD};
  usbd_funcs_t funcs = {_USBDI_NFUNCS, inserted, removed, nullptr};
  usbd_connect_parm_t parm = {};
  parm.path = nullptr;
  parm.vusb = USB_VERSION;
  parm.vusbd = USBD_VERSION;
  parm.ident = &ident;
  parm.funcs = &funcs;
  parm.connect_wait = 1;
  int rc = usbd_connect(&parm, &link->connection);
  if (rc != 0) {
    link->connection = nullptr;
    std::printf("AOA_CONNECT_FAILED code=%d\n", rc);
    return false;
  }
  // Insertions arrive on another thread, so the count is read after one second. A device reported
  // later than that is refused as matches=0.
  vyn_sleep_ms(1000, nullptr);
  pthread_mutex_lock(&lock);
  unsigned matches = found;
  bool removed_flag = gone;
  link->selected = selected;
  pthread_mutex_unlock(&lock);
  // Zero matches, several matches or a removal during the wait all refuse the target, so nothing
  // is attached on an unclear result.
  if (matches != 1 || removed_flag) {
    std::printf("AOA_TARGET_REFUSED matches=%u removed=%u expected=%04x:%04x bus=%u device=%u\n",
                matches, removed_flag ? 1u : 0u, target_vendor, target_product, target_bus,
                target_device);
    return false;
  }
  rc = usbd_attach(link->connection, &link->selected, 0, &link->device);
  if (rc != 0) {
    link->device = nullptr;
    std::printf("AOA_ATTACH_FAILED code=%d\n", rc);
    return false;
  }
  return true;
}

// Detaches before disconnecting, the reverse of the setup. The pointers are cleared, so a second
// call does nothing.
void release(Link* link) {
  if (link->device) usbd_detach(link->device);
  link->device = nullptr;
  if (link->connection) usbd_disconnect(link->connection);
  link->connection = nullptr;
}

bool request(struct usbd_urb* urb, struct usbd_pipe* pipe, void* buffer, unsigned req,
             unsigned index, unsigned length, bool device_to_host, uint32_t* bytes) {
  uint32_t flags;
  uint16_t rtype;
  if (device_to_host) {
    // In a USB setup packet 0xC0 is a vendor request to the device with data coming back, and 0x40
    // is the same with data going out. A shorter answer than asked for is accepted.
    rtype = 0xC0;
    flags = URB_DIR_IN | URB_SHORT_XFER_OK;  // 5
  } else {
    rtype = 0x40;
    flags = length > 0 ? URB_DIR_OUT : URB_DIR_NONE;  // 2 or 3
  }
  int result = usbd_setup_vendor(urb, flags, static_cast<uint16_t>(req), rtype, 0,
                                 static_cast<uint16_t>(index), length > 0 ? buffer : nullptr,
                                 length);
  // Without a callback usbd_io blocks until the request ends, here for at most 1000 ms. If the
  // setup failed it is skipped, but the line below is printed all the same.
  if (result == 0) result = usbd_io(urb, pipe, nullptr, nullptr, 1000);
  uint32_t status = 0, count = 0;
  usbd_urb_status(urb, &status, &count);
  if (bytes) *bytes = count;
  std::printf("AOA_REQUEST id=%u index=%u result=%d status=%08x bytes=%u\n", req, index, result,
              status, count);
  return result == 0 && completed_status(status);
}

// Returns 0, ENOMEM, the library's error or kForcedCompletion. The record lives on this stack and
// the callback writes to it, so once a transfer is issued the function must not return before the
// callback has run.
int bulk_transfer_ms(struct usbd_urb* urb, struct usbd_pipe* pipe, void* buffer, uint32_t length,
                     bool device_to_host, uint32_t* status, uint32_t* bytes, int ms) {
  Completion record;
  if (!completion_init(&record)) {
    *status = 0;
    *bytes = 0;
    return ENOMEM;
  }
  uint32_t flags = device_to_host ? (URB_DIR_IN | URB_SHORT_XFER_OK) : URB_DIR_OUT;  // 5 or 2
  int result = usbd_setup_bulk(urb, flags, buffer, length);
  if (result == 0)
    result = usbd_io(urb, pipe, completed, &record, static_cast<uint32_t>(ms));
  // The library's own timeout of ms should fire first; the extra second covers a callback that
  // does not come. A read of 8000 ms is thus aborted after 9 seconds.
  if (result == 0 && !await_completion(&record, ms + 1000)) {
    std::printf("AA_BULK_CALLBACK_TIMEOUT_ABORTING_NO_RETRY\n");
    usbd_abort_pipe(pipe);
    if (!await_completion(&record, 1000)) {
      // The library may still write into the buffer: nothing is cleaned up.
      std::printf("AA_BULK_ABORT_UNCONFIRMED_EXITING_NO_RETRY\n");
      // _exit does not flush stdio, so the line above would be lost without this.
      std::fflush(stdout);
      _exit(6);
    }
    // The callback did arrive after the abort, so status and bytes below are those of the aborted
    // transfer.
    result = kForcedCompletion;
  }
  pthread_mutex_lock(&record.mutex);
  *status = record.status;
  *bytes = record.bytes;
  pthread_mutex_unlock(&record.mutex);
  completion_destroy(&record);
  return result;
}

int bulk_transfer(struct usbd_urb* urb, struct usbd_pipe* pipe, void* buffer, uint32_t length,
                  bool device_to_host, uint32_t* status, uint32_t* bytes) {
  return bulk_transfer_ms(urb, pipe, buffer, length, device_to_host, status, bytes, 2000);
}

// Opens both pipes or neither: on failure *in and *out are null and nothing is left to close.
bool open_accessory_pipes(const Link& link, struct usbd_pipe** in, struct usbd_pipe** out) {
  *in = nullptr;
  *out = nullptr;
  const usbd_device_instance_t& s = link.selected;
  struct usbd_desc_node* node = nullptr;
  usbd_interface_descriptor_t* iface =
      usbd_interface_descriptor(link.device, static_cast<int>(s.config), static_cast<int>(s.iface),
                                static_cast<int>(s.alternate), &node);
  if (iface == nullptr) return false;
  usbd_endpoint_descriptor_t* in_ep = nullptr;
  usbd_endpoint_descriptor_t* out_ep = nullptr;
  for (int k = 0;; ++k) {
    usbd_endpoint_descriptor_t* e =
        usbd_endpoint_descriptor(link.device, static_cast<int>(s.config), static_cast<int>(s.iface),
                                 static_cast<int>(s.alternate), k, &node);
    if (e == nullptr) break;
    // The low two bits of bmAttributes give the transfer type, and 2 is bulk. Bit 0x80 of the
    // address marks IN, so 0x81 is an IN endpoint and 0x01 an OUT endpoint. If there are several
    // of one direction, the last one is used.
    if ((e->bmAttributes & 3) != 2) continue;
    if (e->bEndpointAddress & 0x80) in_ep = e;
    else out_ep = e;
  }
  if (in_ep == nullptr || out_ep == nullptr) return false;
  if (usbd_open_pipe(link.device, reinterpret_cast<usbd_descriptors_t*>(in_ep), in) != 0) {
    *in = nullptr;
    return false;
  }
  if (usbd_open_pipe(link.device, reinterpret_cast<usbd_descriptors_t*>(out_ep), out) != 0) {
    *out = nullptr;
    usbd_close_pipe(*in);
    *in = nullptr;
    return false;
  }
  return true;
}

// Does nothing without the marker. The marker is removed whatever the two resets return, and their
// results are printed.
void clear_pipes_after_error(struct usbd_pipe* in, struct usbd_pipe* out) {
  if (!vyn_marker_exists(kUsbErrorMarker)) return;
  int rin = usbd_reset_pipe(in);
  int rout = usbd_reset_pipe(out);
  vyn_marker_remove(kUsbErrorMarker);
  std::printf("AA_USB_PIPES_CLEARED after an earlier USB error: in=%d out=%d\n", rin, rout);
  std::fflush(stdout);
}

namespace {

// One session transfer on `c` of at most `asked` bytes (the OUT bytes already in the context's OUT
// buffer), with its retries and lines; the bytes moved in *bytes.
bool capture_move(CaptureContext* c, bool in, uint32_t asked, uint32_t* moved) {
  const int direction = in ? 1 : 0;
  const char* name = in ? "IN" : "OUT";
  int retries = 0;
  uint32_t status = 0, bytes = 0;
  for (;;) {
    // Checked before each attempt, so a stop that comes between two attempts also ends the
    // reading. It holds for this context until capture_stop_clear.
    if (in && stopped_in.load() == c) {
      std::printf("AA_USB_IN_STOPPED reading ended by the session's stop\n");
      std::fflush(stdout);
      return false;
    }
    int rc = bulk_transfer_ms(c->urb[direction], c->pipe[direction], c->buffer[direction], asked,
                              in, &status, &bytes, in ? 8000 : 2000);
    if (rc == 0 && completed_status(status) && bytes <= asked) break;
    // Comes before the failure line and the marker, so that a wanted stop is not recorded as a USB
    // error.
    if (in && stopped_in.load() == c) continue;  // our own abort: the end of reading, above
    std::printf("AA_USB_%s_FAILED rc=%d status=%08x bytes=%u%s\n", name, rc, status, bytes,
                retries > 0 ? " (retry)" : "");
    std::fflush(stdout);
    // Set even if a retry then succeeds, so the next start clears both pipes.
    if (rc == 0 && error_status(status)) {
      vyn_marker_create(kUsbErrorMarker);
    }
    // A retry needs an error completion, at most three retries so far and, for OUT, no byte sent.
    if (rc != 0 || !error_status(status) || bytes > asked || retries >= 3 || (!in && bytes > 0))
      return false;
    usbd_reset_pipe(c->pipe[direction]);
    // The bytes are already in the buffer and a retry would overwrite them, so they are returned
    // as a short read.
    if (in && bytes > 0) {
      std::printf("AA_USB_IN_PARTIAL kept %u bytes, endpoint cleared\n", bytes);
      std::fflush(stdout);
      break;
    }
    vyn_sleep_ms(20, nullptr);
    ++retries;
  }
  if (retries > 0) {
    std::printf("AA_USB_%s_RECOVERED (attempt %d)\n", name, retries);
    std::fflush(stdout);
  }
  *moved = bytes;
  return true;
}

}  // namespace

bool capture_transfer(void* context, int direction, uint8_t* data, size_t* length) {
  CaptureContext* c = static_cast<CaptureContext*>(context);
  if (c == nullptr || (direction != 0 && direction != 1) || length == nullptr || *length == 0 ||
      *length > kTransferBufferSize)
    return false;
  bool in = direction == 1;
  uint32_t asked = static_cast<uint32_t>(*length);
  // Copied once: the retries send the same buffer again.
  if (!in) std::memcpy(c->buffer[0], data, asked);
  uint32_t bytes = 0;
  if (!capture_move(c, in, asked, &bytes)) return false;
  // capture_move succeeds only with bytes no greater than asked, so this copy stays within the
  // caller's length.
  if (in) std::memcpy(data, c->buffer[1], bytes);
  *length = bytes;
  return true;
}

// On success *data points into the context's IN buffer and holds until the next IN transfer on
// that context.
bool capture_receive(void* context, size_t limit, const uint8_t** data, size_t* length) {
  CaptureContext* c = static_cast<CaptureContext*>(context);
  if (c == nullptr || data == nullptr || length == nullptr || limit == 0 ||
      limit > kTransferBufferSize)
    return false;
  uint32_t bytes = 0;
  if (!capture_move(c, true, static_cast<uint32_t>(limit), &bytes)) return false;
  *data = static_cast<const uint8_t*>(c->buffer[1]);
  *length = bytes;
  return true;
}

void capture_stop_in(CaptureContext* c) {
  // Stored before the abort, so that the reader woken by it finds the stop already set.
  stopped_in.store(c);
  usbd_abort_pipe(c->pipe[1]);
}

// Needed before the same context can read again.
void capture_stop_clear() { stopped_in.store(nullptr); }

// Unlike capture_transfer, a zero length is accepted here. One buffer serves both directions, so
// an IN transfer overwrites what was sent last. On failure *length keeps the caller's value.
bool tls_transfer(void* context, int direction, uint8_t* data, size_t* length) {
  ProbeContext* p = static_cast<ProbeContext*>(context);
  if (p == nullptr || length == nullptr || *length > kTransferBufferSize ||
      (direction != 0 && direction != 1))
    return false;
  bool in = direction == 1;
  uint32_t asked = static_cast<uint32_t>(*length);
  if (!in && asked) std::memcpy(p->buffer, data, asked);
  uint32_t status = 0, bytes = 0;
  int rc = bulk_transfer(p->urb, in ? p->in : p->out, p->buffer, asked, in, &status, &bytes);
  std::printf("AA_TLS_USB direction=%s result=%d status=%08x bytes=%u\n", in ? "in" : "out", rc,
              status, bytes);
  if (rc != 0 || !completed_status(status) || bytes > asked) return false;
  if (in && bytes) std::memcpy(data, p->buffer, bytes);
  *length = bytes;
  return true;
}

}  // namespace vyn::usb
