// USB host link to the iPhone: finds the iPhone on the bus, takes it from the car's iPod handler
// when that holds it, switches it into its CarPlay configuration and opens the five pipes the
// program runs on (multiplexor in and out, NCM data in and out, NCM notifications), with one
// synchronous transfer primitive for all of them.
//
// Threads: usb_open and usb_close run on the main thread, once each. The insertion and removal
// callbacks and every transfer completion run on the USB library's thread; the insertion table
// has its own mutex, each pipe its own mutex and condition (taken only inside usb_xfer, usb_close
// and the completion; no other lock is held with it). One pipe is used by one thread at a time.
// usb_gone may be read from any thread.
//
// Transfer results (usb_xfer): 0, or an errno value. ETIMEDOUT means "no data yet" (an IN
// transfer that is still queued and is collected by the next call, an OUT transfer that we
// aborted after its time-out, or the stack's own time-out); EIO is an error completion (a stall,
// a transfer ended by an abort that was not ours, the phone gone mid-transfer): the bytes that
// did arrive are handed out with it, and one EIO is not the end of the session — readers retry
// a bounded number of times; EINVAL is a call that cannot be made (too large, closing, phone
// gone).
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "usbdi.h"
#include "vyn_clock.h"

struct usb_pipe {
  struct usbd_pipe* handle = nullptr;  // none: not open
  struct usbd_urb* urb = nullptr;
  uint8_t* buf = nullptr;  // DMA buffer
  uint32_t size = 0;       // its size
  int in = 0;              // 1: IN
  int intr = 0;            // 1: interrupt pipe, else bulk
  pthread_mutex_t m;
  pthread_cond_t cv;       // on the monotonic clock
  int ready = 0;           // mutex and condition made
  int done = 0;            // set by the completion
  int busy = 0;            // a transfer is queued and has not been collected
  int aborted = 0;         // we aborted the queued transfer
  uint32_t status = 0;     // of the last completed transfer
  uint32_t len = 0;
  uint32_t kept_at = 0;    // bytes of a collected IN transfer not yet handed out:
  uint32_t kept = 0;       //   buf[kept_at .. kept_at + kept)
};

struct usb_phone {
  struct usbd_connection* conn = nullptr;
  struct usbd_device* mux_dev = nullptr;
  struct usbd_device* data_dev = nullptr;
  struct usbd_device* comm_dev = nullptr;
  struct usbd_device* first_dev = nullptr;  // the first attach, until it serves or is let go
  usb_pipe mux_in, mux_out, ncm_in, ncm_out, ncm_notify;
  uint8_t config = 0;      // the CarPlay configuration
  uint8_t mux_iface = 0;
  uint8_t comm_iface = 0;
  uint8_t data_iface = 0;
  uint8_t data_alt = 1;
  uint32_t in_size = 16384;  // NCM input size
  int notify_ready = 0;
  uint8_t mac[6] = {};
  int mac_from_phone = 0;
};

extern usb_phone g_usb;

// Everything up to the five pipes; `seconds` to wait for an iPhone (main gives 60). 0 or -1,
// every failure one log line. After a failure usb_close releases what was made.
int usb_open(usb_phone* phone, unsigned seconds);
// One synchronous transfer of at most `size` bytes (see the head of this file).
int usb_xfer(usb_pipe* pipe, void* buffer, uint32_t size, unsigned timeout_ms,
             uint32_t* transferred);
// True once the attached iPhone was unplugged (only after a successful usb_open).
bool usb_gone();
// Aborts what is still queued, disconnects from the USB stack and frees the pipes.
void usb_close(usb_phone* phone);

// The USB library's callbacks.
void inserted(struct usbd_connection* connection, usbd_device_instance_t* instance);
void removed(struct usbd_connection* connection, usbd_device_instance_t* instance);

// The CarPlay interfaces of an attached device: the highest-numbered configuration (1 to 16)
// with the multiplexor (0xFF/0xFE/2), an NCM communication interface (2/0x0D, the first) and the
// NCM data interface (0x0A, the communication interface's number + 1). 0, or -1 with nothing.
int find_carplay(struct usbd_device* device, uint8_t* config, uint8_t* mux, uint8_t* comm,
                 uint8_t* data);
// The vendor request 0x52 that makes the iPhone come back in its CarPlay configurations; the
// result of the transfer, with the bytes it returned in `*back`.
int carplay_request(struct usbd_device* device, uint32_t* back);
// Ends the car's iPod handler processes that hold bus `bus`, device `devno` ("pidin arg"); the
// number of processes it signalled, or -1 when pidin did not run.
int end_ipod_handler(unsigned bus, unsigned devno);
// The process id a "pidin arg" line names when it is an iPod handler of bus `bus`, device
// `devno`: the line contains "-dipod", begins with the id (after blanks), and holds "busno=" and
// "devno=" each followed by a decimal number equal (as a number) to the given one. Else -1.
long ipod_handler_pid(const char* line, unsigned bus, unsigned devno);
// Opens the last bulk IN and OUT endpoints of an interface setting with buffers of `size`.
int open_bulk(struct usbd_device* device, uint8_t config, uint8_t iface, uint8_t alternate,
              usb_pipe* in, usb_pipe* out, uint32_t size);

// For tests: the clock and the pause the long waits of usb_open run on (a default vyn_clock is the
// monotonic clock, a null pause sleep_ms). Transfers always wait on the monotonic clock.
void usb_set_clock(vyn_clock now, void (*pause)(unsigned ms));
