// NTB-16 framing, the interface "nc", the NCM threads and the capture file.
#include "cp_ncm.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <type_traits>

#include "cp_util.h"
#include "lwip/err.h"
#include "lwip/ethip6.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "netif/ethernet.h"

// link_output returns int8_t but is stored in lwIP's linkoutput pointer, which wants err_t.
// Another err_t type stops the build here with a clear message.
static_assert(std::is_same<err_t, int8_t>::value, "err_t is the header's int8_t");

namespace {

// 28 bytes go before the frame in a sent block: a 12-byte block header and a 16-byte datagram
// table. kMaxNdps bounds how many tables of one received block are followed.
enum : unsigned { kHead = 28, kSignatureLen = 4, kMaxNdps = 16 };

struct netif g_nc;
char g_address[64] = "";
ncm_send_fn g_send = nullptr;
void* g_send_ctx = nullptr;
ncm_usb g_io;
netif_input_fn g_input = nullptr;  // set for tests; else the interface's input

// Guards g_seq and the send itself, so blocks leave in the order of their sequence numbers.
pthread_mutex_t g_tx = PTHREAD_MUTEX_INITIALIZER;
uint16_t g_seq = 0;

std::atomic<uint64_t> g_frames_in{0}, g_frames_out{0}, g_send_errors{0};
std::atomic<bool> g_first_out{true}, g_first_in{true};

// Guards the file descriptor, which the receive thread, the senders and ncm_pcap share; -1 means
// that nothing is captured.
pthread_mutex_t g_cap = PTHREAD_MUTEX_INITIALIZER;
int g_cap_fd = -1;

// Receive side (ncm_rx only).
uint8_t g_rx[NCM_RX_BUFFER];
// The bytes from the start of g_rx up to this length are valid; a block not yet complete waits
// there for the next transfer.
unsigned g_rx_len = 0;

// Goes on after a short write or an interrupting signal; any other error, or a write of 0 bytes,
// ends it with false.
bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Writes one pcap record: seconds, microseconds, stored length, original length, then the frame.
// `n` may not exceed NCM_FRAME_MAX, the room in `record`; both callers check that first.
void capture(const uint8_t* frame, unsigned n) {
  pthread_mutex_lock(&g_cap);
  if (g_cap_fd >= 0) {
    uint8_t record[16 + NCM_FRAME_MAX];
    uint64_t ms = ms_now();
    put32le(record, static_cast<uint32_t>(ms / 1000u));
    // The clock has milliseconds while the format wants microseconds: 12345 ms become 12 s and
    // 345000.
    put32le(record + 4, static_cast<uint32_t>(ms % 1000u) * 1000u);
    put32le(record + 8, n);
    put32le(record + 12, n);
    memcpy(record + 16, frame, n);
    // One write a record: the file holds whole records whenever it is read.
    write_all(g_cap_fd, record, 16 + n);
  }
  pthread_mutex_unlock(&g_cap);
}

void rx_drop(unsigned n) {
  memmove(g_rx, g_rx + n, g_rx_len - n);
  g_rx_len -= n;
}

// Needs at least the 14 bytes of an Ethernet header, as the log line reads up to byte 13;
// parse_block drops shorter ones.
void deliver(const uint8_t* frame, unsigned n) {
  capture(frame, n);
  g_frames_in.fetch_add(1, std::memory_order_relaxed);
  if (g_first_in.exchange(false)) {
    say("ncm: first frame in (%u bytes, from %02x:%02x:%02x:%02x:%02x:%02x, type %04x)", n,
        frame[6], frame[7], frame[8], frame[9], frame[10], frame[11], get16(frame + 12));
  }
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(n), PBUF_POOL);
  // With no buffer left the frame is dropped, though it has already been captured and counted.
  if (p == nullptr) return;
  pbuf_take(p, frame, static_cast<u16_t>(n));
  netif_input_fn input = g_input != nullptr ? g_input : g_nc.input;
  // The input function owns the buffer once it returns ERR_OK; otherwise it still belongs to this
  // function and is freed here.
  if (input == nullptr || input(p, &g_nc) != ERR_OK) pbuf_free(p);
}

// The datagrams of one whole block of `len` bytes at the start of the buffer.
void parse_block(const uint8_t* b, unsigned len) {
  unsigned ndp = get16le(b + 10);
  for (unsigned taken = 0; taken < kMaxNdps; ++taken) {
    // The table must lie inside the block with its 8-byte head and at least one 4-byte entry.
    // Three letters are compared, so the fourth byte of the signature may have any value.
    if (ndp == 0 || ndp + 12 > len || memcmp(b + ndp, "NCM", 3) != 0) break;
    unsigned ndp_len = get16le(b + ndp + 4);
    // Bounded by the table's own length and by the block, so a false table length cannot lead to
    // reads past the block.
    for (unsigned e = ndp + 8; e + 4 <= ndp + ndp_len && e + 4 <= len; e += 4) {
      unsigned at = get16le(b + e);
      unsigned n = get16le(b + e + 2);
      if (at == 0 || n == 0) break;
      // A bad entry is skipped and the ones after it are still delivered, unlike the zero entry
      // above, which ends the table.
      if (at + n > len || n < 14 || n > NCM_FRAME_MAX) continue;
      deliver(b + at, n);
    }
    // The offset of the next table, 0 ending the chain. Tables that point back at each other end
    // at the kMaxNdps limit.
    ndp = get16le(b + ndp + 6);
  }
}

err_t nc_init(struct netif* nc) {
  nc->name[0] = 'n';
  nc->name[1] = 'c';
  nc->mtu = 1500;
  nc->hwaddr_len = 6;
  nc->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_LINK_UP | NETIF_FLAG_ETHERNET | NETIF_FLAG_MLD6;
  nc->output_ip6 = ethip6_output;
  nc->linkoutput = link_output;
  return ERR_OK;
}

}  // namespace

void ncm_set_usb(const ncm_usb& usb) { g_io = usb; }

void ncm_set_input(int8_t (*input)(struct pbuf*, struct netif*)) { g_input = input; }

int ncm_start(const uint8_t mac[6], ncm_send_fn send, void* context) {
  // The send function is in place before the interface comes up, since the stack may send from
  // that moment.
  g_send = send;
  g_send_ctx = context;
  // The stack's own thread is running, so the interface may be changed only with the core lock
  // held.
  LOCK_TCPIP_CORE();
  memcpy(g_nc.hwaddr, mac, 6);
  if (netif_add_noaddr(&g_nc, nullptr, nc_init, tcpip_input) == nullptr) {
    UNLOCK_TCPIP_CORE();
    say("ncm: no network interface");
    return -1;
  }
  netif_set_default(&g_nc);
  netif_set_up(&g_nc);
  netif_set_link_up(&g_nc);
  // The 1 has the address made from the MAC: 02:00:00:00:00:01 gives fe80::ff:fe00:1.
  netif_create_ip6_linklocal_address(&g_nc, 1);
  // Marks the address as usable at once, without waiting for duplicate address detection.
  netif_ip6_addr_set_state(&g_nc, 0, IP6_ADDR_PREFERRED);
  char text[64];
  const char* got = ip6addr_ntoa_r(netif_ip6_addr(&g_nc, 0), text, sizeof text);
  UNLOCK_TCPIP_CORE();
  unsigned i = 0;
  for (; got != nullptr && got[i] != '\0' && i < 63; ++i) {
    // lwIP writes the hexadecimal digits as capitals; the text handed out has small letters.
    g_address[i] = static_cast<char>(tolower(static_cast<unsigned char>(got[i])));
  }
  g_address[i] = '\0';
  say("ncm: interface up, MAC %02x:%02x:%02x:%02x:%02x:%02x, address %s", mac[0], mac[1], mac[2],
      mac[3], mac[4], mac[5], g_address);
  return 0;
}

const char* ncm_address() { return g_address; }

void ncm_counts(uint64_t* in, uint64_t* out) {
  if (in != nullptr) *in = g_frames_in.load();
  if (out != nullptr) *out = g_frames_out.load();
}

uint64_t ncm_send_errors() { return g_send_errors.load(); }

void ncm_pcap(const char* path) {
  // Non-blocking open, so that a FIFO under the name cannot hold the start-up.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  struct stat st;
  // Anything but a regular file is refused. The last step turns blocking mode back on, as the
  // non-blocking flag was meant for the open alone.
  bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            fcntl(fd, F_SETFL, 0) == 0;
  uint8_t head[24];
  // The 24-byte pcap file header: the magic number, version 2.4, two zero fields, a frame limit of
  // 65535 and link type 1, Ethernet.
  put32le(head, 0xA1B2C3D4u);
  put16le(head + 4, 2);
  put16le(head + 6, 4);
  put32le(head + 8, 0);
  put32le(head + 12, 0);
  put32le(head + 16, 65535);
  put32le(head + 20, 1);
  ok = ok && write_all(fd, head, sizeof head);
  if (!ok) {
    if (fd >= 0) close(fd);
    say("ncm: %s could not be written", path);
    return;
  }
  // The descriptor is swapped under the lock, so no record can go to a file that is just being
  // closed.
  pthread_mutex_lock(&g_cap);
  if (g_cap_fd >= 0) close(g_cap_fd);
  g_cap_fd = fd;
  pthread_mutex_unlock(&g_cap);
}

// lwIP calls this for each outgoing frame. It puts one frame into one block and sends it before
// returning, so the caller keeps its pbuf.
int8_t link_output(struct netif* netif, struct pbuf* frame) {
  (void)netif;
  unsigned n = frame->tot_len;
  if (n > NCM_FRAME_MAX) return ERR_BUF;
  // The extra byte is room for the zero that may follow the block.
  uint8_t block[kHead + NCM_FRAME_MAX + 1];
  pbuf_copy_partial(frame, block + kHead, static_cast<u16_t>(n), 0);
  capture(block + kHead, n);

  unsigned len = n + kHead;
  pthread_mutex_lock(&g_tx);
  // Block header at 0, table at 12, frame at 28. The table's 16 bytes are its head, one entry and
  // the zero entry that ends it. A 60-byte frame gives block length 88 and the entry 28, 60.
  memcpy(block, "NCMH", 4);
  put16le(block + 4, 12);
  put16le(block + 6, g_seq++);
  put16le(block + 8, static_cast<uint16_t>(len));
  put16le(block + 10, 12);
  memcpy(block + 12, "NCM0", 4);
  put16le(block + 16, 16);
  put16le(block + 18, 0);
  put16le(block + 20, kHead);
  put16le(block + 22, static_cast<uint16_t>(n));
  put32le(block + 24, 0);
  // The zero byte counts for the transfer but not for the length in the header: a 484-byte frame
  // makes a block of 512 and a transfer of 513.
  unsigned transfer = len;
  // A transfer never ends on a packet boundary: a zero byte after a block of 512 x k.
  if (len % 512 == 0) block[transfer++] = 0;
  int rc = g_send != nullptr ? g_send(g_send_ctx, block, transfer) : -1;
  g_frames_out.fetch_add(1, std::memory_order_relaxed);
  pthread_mutex_unlock(&g_tx);

  if (g_first_out.exchange(false)) say("ncm: first frame out (%u bytes)", n);
  return rc == 0 ? ERR_OK : ERR_IF;
}

// Puts transfers back together into blocks: the bytes are appended to g_rx, then whole blocks are
// parsed and removed from its front. A block may be spread over several calls, and one call may
// bring several.
void ncm_input(const uint8_t* bytes, unsigned n) {
  // g_rx_len is at most the buffer size, so the subtraction cannot wrap. On overflow the old bytes
  // go and the new ones are kept if they fit.
  if (n > NCM_RX_BUFFER - g_rx_len) {
    say("ncm: receive buffer overflow, %u bytes dropped", g_rx_len);
    g_rx_len = 0;
    if (n > NCM_RX_BUFFER) return;
  }
  memcpy(g_rx + g_rx_len, bytes, n);
  g_rx_len += n;

  // 12 bytes are a full block header, the least needed to read the length.
  while (g_rx_len > 11) {
    if (memcmp(g_rx, "NCMH", kSignatureLen) != 0) {
      unsigned drop = 0;
      for (unsigned i = 1; i + kSignatureLen <= g_rx_len; ++i) {
        if (memcmp(g_rx + i, "NCMH", kSignatureLen) == 0) {
          drop = i;
          break;
        }
      }
      // Without a signature, the last bytes may still begin one: keep them.
      if (drop == 0) drop = g_rx_len - kSignatureLen;
      // A block of 512 x k bytes may have its trailing zero arrive with the next transfer. That is
      // normal, so this single byte is dropped without a log line.
      bool lone_zero = drop == 1 && g_rx[0] == 0;
      rx_drop(drop);
      if (!lone_zero) say("ncm: %u bytes outside a block skipped", drop);
      continue;
    }
    unsigned len = get16le(g_rx + 8);
    // A block is never larger than the input size the accessory set; a longer length is a
    // broken header, and waiting for its bytes would swallow the blocks behind it.
    unsigned most = g_io.in_size < NCM_RX_BUFFER ? g_io.in_size : NCM_RX_BUFFER;
    // A length below 12 must not go on: with 0, nothing would be removed from the buffer and the
    // loop would not end.
    if (len < 12 || len > most) {
      say("ncm: block length %u: buffer reset", len);
      g_rx_len = 0;
      return;
    }
    if (g_rx_len < len) return;
    parse_block(g_rx, len);
    unsigned used = len;
    // Takes the trailing zero along when it is already here; if it comes later, the lone_zero case
    // above drops it.
    if (len % 512 == 0 && g_rx_len > len && g_rx[len] == 0) used++;
    rx_drop(used);
  }
}

int ncm_send(void* context, const uint8_t* bytes, unsigned n) {
  (void)context;
  uint32_t sent = 0;
  int rc = g_io.xfer != nullptr
               ? g_io.xfer(g_io.data_out, const_cast<uint8_t*>(bytes), n, 1000, &sent)
               : EINVAL;
  // A transfer that ends without an error but short counts as failed too, because the block did
  // not arrive whole.
  if (rc == 0 && sent == n) return 0;
  uint64_t errors = g_send_errors.fetch_add(1) + 1;
  // The first five failures are logged one by one; later ones show just in the total that ncm_rx
  // prints.
  if (errors <= 5) {
    uint32_t status = g_io.status != nullptr ? g_io.status(g_io.data_out) : 0;
    say("ncm: send of %u bytes: result %d, status %08x, %u sent", n, rc, status, sent);
  }
  return -1;
}

// Asked between transfers, so a thread notices the end once its current read has returned.
static bool link_ends() { return g_stop.load() != 0 || (g_io.gone != nullptr && g_io.gone()); }

void* ncm_rx(void* unused) {
  (void)unused;
  static uint8_t buf[65536];
  uint64_t transfers = 0, bytes = 0, empty = 0;
  uint32_t last_status = 0;
  unsigned empty_lines = 0;
  uint64_t next_line = ms_now() + 10000;
  // Asks for 2048 bytes more than the largest block, within the buffer: an input size of 16384
  // gives 18432.
  uint32_t ask = g_io.in_size + 2048 < sizeof buf ? g_io.in_size + 2048 : sizeof buf;
  while (!link_ends()) {
    uint32_t got = 0;
    int rc = g_io.xfer(g_io.data_in, buf, ask, 1000, &got);
    if (got > 0) {
      if (transfers == 0) hexdump("ncm: first transfer in", buf, got < 48 ? got : 48);
      transfers++;
      bytes += got;
      ncm_input(buf, got);
    } else {
      empty++;
      uint32_t status = g_io.status != nullptr ? g_io.status(g_io.data_in) : 0;
      // Logs a status when it differs from the last one, and at most eight times, so a lasting
      // error does not fill the log.
      if (status != last_status && empty_lines < 8) {
        say("ncm: read ended without data: result %d, status %08x", rc, status);
        empty_lines++;
      }
      last_status = status;
      // A timeout is an idle link and is read again at once. Other errors may return immediately,
      // so the pause keeps the loop from spinning.
      if (rc != 0 && rc != ETIMEDOUT) sleep_ms(100);
    }
    uint64_t now = ms_now();
    // Looked at after each read, idle or not, so the line also appears while no data arrives.
    if (now >= next_line) {
      next_line = now + 10000;
      say("ncm: %llu transfers in (%llu bytes), %llu empty, frames %llu in / %llu out, %llu send "
          "errors",
          static_cast<unsigned long long>(transfers), static_cast<unsigned long long>(bytes),
          static_cast<unsigned long long>(empty),
          static_cast<unsigned long long>(g_frames_in.load()),
          static_cast<unsigned long long>(g_frames_out.load()),
          static_cast<unsigned long long>(g_send_errors.load()));
    }
  }
  return nullptr;
}

// Reads the notifications and logs the first ten; nothing else depends on what they say. run
// starts this thread only when the pipe is ready, so g_io.notify is set.
void* ncm_notify(void* unused) {
  (void)unused;
  uint8_t buf[64];
  unsigned seen = 0;
  while (!link_ends()) {
    uint32_t got = 0;
    int rc = g_io.xfer(g_io.notify, buf, sizeof buf, 1000, &got);
    if (got > 0) {
      if (seen < 10) hexdump("ncm: notification", buf, got);
      seen++;
    } else if (rc != 0 && rc != ETIMEDOUT) {
      sleep_ms(500);
    }
  }
  return nullptr;
}
