// The Ethernet driver of the CarPlay program's TCP/IP stack on the iPhone's CDC-NCM function:
// outgoing frames become 16-bit transfer blocks (one frame a block) on the NCM data OUT pipe;
// bulk IN transfers are taken apart into the frames of their blocks and handed to the stack;
// the one network interface "nc" with its link-local IPv6 address; the receive and notification
// threads; a capture file of every frame in both directions (classic pcap, monotonic times).
//
// Threads: link_output runs on the stack's thread (or any thread holding the core lock); the
// transmit mutex keeps the sequence number and the transfer in step. ncm_input runs only on
// ncm_rx (or one test thread): its accumulation buffer belongs to that thread. Capture records
// are written under the capture mutex from whichever thread moves the frame. Counters are atomic
// words written by one thread each. No lock is held while another is taken, except the stack's
// core lock, which ncm_start holds around its interface calls.
//
// No lwIP header here: files that include the system's socket headers may include this one.
#pragma once

#include <stdint.h>

struct netif;
struct pbuf;

// Largest Ethernet frame either way, and the receive side's accumulation buffer.
enum : unsigned { NCM_FRAME_MAX = 1600, NCM_RX_BUFFER = 67584 };

// The send callback: one whole transfer out; 0 when all of it went, else -1.
typedef int (*ncm_send_fn)(void* context, const uint8_t* bytes, unsigned n);

// The USB side the threads and ncm_send run on: one synchronous transfer on a pipe (0 or an
// errno value, ETIMEDOUT for no data yet, the bytes moved in *transferred), the status word of
// the pipe's last completed transfer, and whether the iPhone is gone. The program sets it from
// its USB link once the pipes are open.
struct ncm_usb {
  int (*xfer)(void* pipe, void* buffer, uint32_t size, unsigned timeout_ms,
              uint32_t* transferred) = nullptr;
  uint32_t (*status)(void* pipe) = nullptr;
  bool (*gone)() = nullptr;
  void* data_in = nullptr;
  void* data_out = nullptr;
  void* notify = nullptr;    // none: no notification pipe
  uint32_t in_size = 16384;  // the NCM input size the accessory set (the largest block taken)
};
void ncm_set_usb(const ncm_usb& usb);

// Adds the interface "nc" (MTU 1500, this MAC address, no IPv4), makes it the default, sets it and
// its link up and gives it the link-local IPv6 address of the MAC, preferred at once. Logs
// "ncm: interface up, MAC ..., address ...". Once per process, after net_init. 0 / -1.
int ncm_start(const uint8_t mac[6], ncm_send_fn send, void* context);
// The interface's link-local address as lower-case text ("" before ncm_start).
const char* ncm_address();
// Ethernet frames counted in and out.
void ncm_counts(uint64_t* in, uint64_t* out);
// Send failures counted (by ncm_send).
uint64_t ncm_send_errors();
// Creates the capture file (a regular file, never through a link) with its header; afterwards
// every frame in and out is one record in it. A failure logs "ncm: %s could not be written" and
// capture stays off.
void ncm_pcap(const char* path);

// The stack's link output: 0 (ERR_OK), ERR_BUF for a frame above 1600 bytes, ERR_IF when the send
// callback failed.
int8_t link_output(struct netif* netif, struct pbuf* frame);
// Feeds one bulk IN transfer to the receive parser.
void ncm_input(const uint8_t* bytes, unsigned n);
// The send callback of the program: one transfer on the NCM data OUT pipe, 1000 ms.
int ncm_send(void* context, const uint8_t* bytes, unsigned n);

// Thread bodies (pthread start routines; the argument is unused): the NCM data IN reader and the
// notification reader. Both end with g_stop or when the iPhone is gone.
void* ncm_rx(void* unused);
void* ncm_notify(void* unused);

// For tests and the fuzz target: where ncm_input hands its frames (default: the interface's input,
// which queues them for the stack's thread). The function owns the buffer it is given.
void ncm_set_input(int8_t (*input)(struct pbuf* frame, struct netif* netif));
