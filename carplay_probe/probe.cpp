// vyn_carplay_probe: one step of the CarPlay link at a time, for a technician at the head unit's
// shell while an iPhone is plugged in.
//
//   vyn_carplay_probe acp | usb | usb carplay | lockdown | carkit
//
//   acp           the authentication chip: how its registers are reached, its version block, its
//                 certificate (kept in "/fs/ram3/acp-cert.der") and one signature
//   usb           waits for the iPhone, attaches and lists its descriptors
//   usb carplay   the same, then asks for the CarPlay configurations and lists again
//   lockdown      the CarPlay configuration, usbmux and four questions to the phone's lockdown
//   carkit        the pair record ("/fs/ram3/carplay-pair", made once with the user's "Trust"),
//                 a lockdown session, the carkit service and the iAP2 session up to the
//                 authentication, then 10 s more of listening
//
// Exit status: 0 the step worked, 1 it did not, 2 usage, 3 a USB transfer that did not end after
// its abort. A process alarm (120 s, 300 s for carkit) ends any step that hangs.
//
// Threads: the main thread runs the step. The USB library calls `inserted` and `removed` on its
// own thread (the insertion table, its count and the removal count under `g_lock`; records are
// copied out under it) and the transfer completion `xfer_cb` (the one completion record, under its
// own mutex). No lock is held while taking the other.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <mbedtls/ssl.h>

#include "cp_acp.h"
#include "cp_iap2.h"
#include "cp_lockdown.h"
#include "cp_util.h"
#include "probe.h"
#include "probe_text.h"
#include "usbdi.h"

namespace {

constexpr const char* kUsage = "usage: vyn_carplay_probe acp | usb | usb carplay | lockdown | carkit\n";
constexpr const char* kChipPath = "/dev/i2c/i2c_0/acp";
constexpr const char* kCertPath = "/fs/ram3/acp-cert.der";
constexpr unsigned kMaxData = 128;
constexpr unsigned kMaxCert = 1280;
constexpr unsigned kTable = 32;
constexpr uint32_t kMuxBuffer = 16384;

// The replaceable clock serves only the pairing wait and the iAP2 session: both read the time
// through now_ms, and pair also pauses through it. Chip polling, USB waits and transfers call
// sleep_ms, ms_now or the monotonic clock directly, so a clock set by a test does not shorten
// them.
const probe_clock kRealClock = {vyn_clock{}, sleep_ms};
probe_clock g_clock = kRealClock;
uint64_t now_ms() { return static_cast<uint64_t>(g_clock.clock.now()); }

// --- the chip --------------------------------------------------------------------------------------

int g_offsets = 0;  // 0: way 1 (write the register, then read); 1: way 2 (file offset = register)
// Opened by acp_open and left open on its failure paths too; probe_run closes it once the step is
// over.
int g_acp = -1;

// Its 20 bytes lie within the 1 to kMaxData range that acp_sign_probe accepts.
const uint8_t kChallenge[20] = {0x76, 0x79, 0x6e, 0x20, 0x70, 0x72, 0x6f, 0x62, 0x65, 0x20,
                                0x63, 0x68, 0x61, 0x6c, 0x6c, 0x65, 0x6e, 0x67, 0x65, 0x2e};

// Way 2: up to 50 positioned reads, 1 ms apart, until one gives all n bytes.
int acp_read_offset(uint8_t reg, uint8_t* buf, unsigned n) {
  for (int i = 0; i < 50; ++i) {
    ssize_t r = pread(g_acp, buf, n, reg);
    if (r == static_cast<ssize_t>(n)) return 0;
    // A short read does not set errno, so EIO is put there to give the caller's strerror line a
    // meaning.
    if (r >= 0) errno = EIO;
    sleep_ms(1);
  }
  return -1;
}

// Register reads go through here once acp_open has settled g_offsets. The error line relies on
// errno as the chosen way left it, so nothing that may change errno belongs between the read and
// the message.
int acp_read(uint8_t reg, uint8_t* buf, unsigned n) {
  int rc = g_offsets ? acp_read_offset(reg, buf, n) : acp_read_register(g_acp, reg, buf, n);
  if (rc == 0) return 0;
  say("acp: read of register 0x%02x (%u bytes) failed: %s", reg, n, strerror(errno));
  return -1;
}

// Returns 0 only when all n bytes were taken in one write. In way 2 a short write is not continued
// from where it stopped: the whole value is written again at the same register, up to 50 times, 1
// ms apart. More than kMaxData bytes are refused before the chip is touched.
int acp_set(uint8_t reg, const uint8_t* data, unsigned n) {
  if (n > kMaxData) return -1;
  int rc = -1;
  if (!g_offsets) {
    rc = acp_write_register(g_acp, reg, data, n);
  } else {
    for (int i = 0; i < 50 && rc != 0; ++i) {
      if (i) sleep_ms(1);
      ssize_t w = pwrite(g_acp, data, n, reg);
      if (w == static_cast<ssize_t>(n)) rc = 0;
      else if (w >= 0) errno = EIO;
    }
  }
  if (rc == 0) return 0;
  say("acp: write of register 0x%02x failed: %s", reg, strerror(errno));
  return -1;
}

// Finds out which of the two ways reaches the registers by reading register 4, whose expected
// value is known, and comparing it with kId. Way 1 is tried first; way 2 is tried only if way 1
// fails or gives other bytes. Other register accesses depend on g_offsets, so this has to succeed
// before any of them.
int acp_open() {
  g_acp = open(kChipPath, O_RDWR | O_CLOEXEC);
  if (g_acp < 0) {
    say("acp: %s: %s", kChipPath, strerror(errno));
    return -1;
  }
  uint8_t v[4] = {};
  ssize_t r = read(g_acp, v, 4);
  if (r != 4) {
    // errno is saved before the first message, because printing may change it before the second
    // line uses it. A short read counts as EIO.
    int e = r < 0 ? errno : EIO;
    say("acp: plain read from offset 0: %s%02x %02x %02x %02x", "failed, ", v[0], v[1], v[2], v[3]);
    say("acp: %s", strerror(e));
    return -1;
  }
  say("acp: plain read from offset 0: %s%02x %02x %02x %02x", "", v[0], v[1], v[2], v[3]);
  static const uint8_t kId[4] = {0x00, 0x00, 0x02, 0x00};
  uint8_t b[4];
  // 0xEE occurs nowhere in kId, so a read that reports success without filling the buffer cannot
  // pass the comparison. The same fill is repeated before way 2, so that bytes from way 1 cannot
  // be mistaken for its result.
  memset(b, 0xEE, 4);
  bool taken = false;
  if (acp_read_register(g_acp, 4, b, 4) != 0) {
    say("acp: way 1 (write the register, then read): %s", strerror(errno));
  } else {
    say("acp: way 1 (write the register, then read): register 4 = %02x %02x %02x %02x", b[0], b[1], b[2],
        b[3]);
    taken = memcmp(b, kId, 4) == 0;
  }
  if (!taken) {
    memset(b, 0xEE, 4);
    if (acp_read_offset(4, b, 4) != 0) {
      say("acp: way 2 (file offset = register): %s", strerror(errno));
    } else {
      say("acp: way 2 (file offset = register): register 4 = %02x %02x %02x %02x", b[0], b[1], b[2], b[3]);
      if (memcmp(b, kId, 4) == 0) {
        g_offsets = 1;
        taken = true;
      }
    }
  }
  if (!taken) {
    say("acp: neither way reads register 4 as expected; stopping");
    return -1;
  }
  // Register 4 is read once more through acp_read, which exercises the chosen way on the path that
  // the later steps use.
  uint8_t id[4];
  if (acp_read(4, id, 4) != 0) return -1;
  say("acp: device version 0x%02x (%s), firmware 0x%02x, protocol %u.%u, device id %02x %02x %02x %02x",
      v[0], acp_version_name(v[0]), v[1], v[2], v[3], id[0], id[1], id[2], id[3]);
  return 0;
}

// `out` must hold kMaxCert bytes. Register 0x30 gives the length and the registers from 0x31 on
// give 128 bytes each, the last one only the rest. A length of 908 takes eight reads, 0x31 to
// 0x38, the last of 12 bytes; the limit of 1280 takes ten, up to 0x3A. A length of 0 or above the
// limit is refused before anything is copied, and *len is set only after the last piece.
int acp_cert_read(uint8_t* out, unsigned* len) {
  uint8_t l[2];
  if (acp_read(0x30, l, 2) != 0) return -1;
  unsigned n = get16(l);
  if (n < 1 || n > kMaxCert) return -1;
  for (unsigned at = 0, reg = 0x31; at < n; at += 128, ++reg) {
    unsigned piece = n - at < 128 ? n - at : 128;
    if (acp_read(static_cast<uint8_t>(reg), out + at, piece) != 0) return -1;
  }
  *len = n;
  return 0;
}

// Writes the challenge length, the challenge and then the start command, in that order, and polls
// the status until a signature is ready. `sig` must hold kMaxData bytes; the length the chip
// reports is checked against that before the signature is read.
int acp_sign_probe(const uint8_t* challenge, unsigned n, uint8_t* sig, unsigned* sig_len) {
  if (n == 0 || n > kMaxData) return -1;
  const uint64_t start = ms_now();
  // The length goes out high byte first; since n is at most 128, the high byte is 0.
  uint8_t l[2] = {0, static_cast<uint8_t>(n)};
  const uint8_t go = 1;
  if (acp_set(0x20, l, 2) != 0 || acp_set(0x21, challenge, n) != 0 || acp_set(0x10, &go, 1) != 0)
    return -1;
  uint8_t status = 0;
  // At least 5 s of polling (250 times 20 ms). A failed status read is passed over and only uses
  // up one round, so one bad read does not lose a signature that is still being made.
  for (int i = 0; i < 250; ++i) {
    sleep_ms(20);
    uint8_t s = 0;
    if (acp_read(0x10, &s, 1) != 0) continue;
    status = s;
    // Bits 4 to 6 hold the result and the value 1 there means ready: 0x10 passes, 0x00 and 0x20 do
    // not. This test comes before the one for bit 7, so a status of 0x90 would still count as
    // ready.
    if ((s & 0x70) == 0x10) {
      say("acp: status after signing 0x%02x (%s), %lld ms", s, "signature ready",
          static_cast<long long>(ms_now() - start));
      if (acp_read(0x11, l, 2) != 0) return -1;
      unsigned k = get16(l);
      if (k < 1 || k > kMaxData || acp_read(0x12, sig, k) != 0) return -1;
      *sig_len = k;
      return 0;
    }
    if (s & 0x80) break;
  }
  say("acp: status after signing 0x%02x (%s), %lld ms", status, (status & 0x80) ? "error" : "no result",
      static_cast<long long>(ms_now() - start));
  uint8_t code = 0;
  if (acp_read(0x05, &code, 1) == 0) say("acp: error code 0x%02x", code);
  return -1;
}

// The certificate as read, replacing the file; never through a link, only into a regular file.
bool write_cert(const uint8_t* cert, unsigned n) {
  // O_TRUNC is left out on purpose: the file is emptied only after fstat has shown it to be a
  // regular one. O_NONBLOCK keeps the open from hanging when the name belongs to a FIFO.
  int fd = open(kCertPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) == 0;
  for (unsigned at = 0; ok && at < n;) {
    ssize_t w = write(fd, cert + at, n - at);
    if (w <= 0) ok = false;
    else at += static_cast<unsigned>(w);
  }
  // close is called first in this expression so that the descriptor is released even when a write
  // failed, and its own result counts because some write errors show up only there.
  return close(fd) == 0 && ok;
}

// The exit status depends on opening the chip, reading the certificate and signing. An unexpected
// first byte or a file that cannot be written gives a line of output but does not fail the step.
int run_acp() {
  static uint8_t cert[kMaxCert];
  unsigned n = 0;
  if (acp_open() != 0 || acp_cert_read(cert, &n) != 0) return 1;
  say("acp: certificate %u bytes", n);
  hexdump("certificate, start", cert, n < 64 ? n : 64);
  // 0x30 is the DER tag of a SEQUENCE, with which an X.509 certificate begins.
  if (cert[0] != 0x30) say("acp: this does not start like a certificate (0x30): the register reads may be wrong");
  if (write_cert(cert, n)) say("acp: certificate written to %s", kCertPath);
  else say("acp: %s could not be written", kCertPath);
  uint8_t sig[kMaxData];
  unsigned sig_len = 0;
  if (acp_sign_probe(kChallenge, sizeof kChallenge, sig, &sig_len) != 0) return 1;
  hexdump("challenge", kChallenge, sizeof kChallenge);
  hexdump("signature", sig, sig_len);
  say("acp: OK");
  return 0;
}

// --- USB -------------------------------------------------------------------------------------------

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// Records are appended and never taken out or moved, even after a removal. An index therefore
// stays valid for the whole run, and a count taken earlier marks where the later insertions start.
usbd_device_instance_t g_inst[kTable];
unsigned g_count = 0;
unsigned g_removed = 0;
usbd_connection* g_conn = nullptr;

void inserted(usbd_connection*, usbd_device_instance_t* in) {
  pthread_mutex_lock(&g_lock);
  say("usb: inserted %04x:%04x bus %u device %u generation %u, configuration %u interface %u alternate %u",
      static_cast<unsigned>(in->ident.vendor), static_cast<unsigned>(in->ident.device), in->path, in->devno,
      in->generation, static_cast<unsigned>(in->config), static_cast<unsigned>(in->iface),
      static_cast<unsigned>(in->alternate));
  // The record is copied, so the table does not depend on the library's own structure after the
  // callback returns. Once kTable records are in, further insertions are logged but not kept.
  if (g_count < kTable) g_inst[g_count++] = *in;
  pthread_mutex_unlock(&g_lock);
}

void removed(usbd_connection*, usbd_device_instance_t* in) {
  pthread_mutex_lock(&g_lock);
  say("usb: removed %04x:%04x bus %u device %u interface %u", static_cast<unsigned>(in->ident.vendor),
      static_cast<unsigned>(in->ident.device), in->path, in->devno, static_cast<unsigned>(in->iface));
  // Only counted: the device's records stay in g_inst, which is why callers start from a saved
  // count instead of searching the whole table after a reconnection.
  ++g_removed;
  pthread_mutex_unlock(&g_lock);
}

unsigned count_now() {
  pthread_mutex_lock(&g_lock);
  unsigned n = g_count;
  pthread_mutex_unlock(&g_lock);
  return n;
}

// Asks for devices of vendor 0x05AC whatever their product, class, subclass or protocol. The
// callbacks can run from here on, on the library's thread. After a failure g_conn is null, which
// makes usb_disconnect do nothing.
int usb_connect() {
  usbd_device_ident_t ident = {0x05AC, USBD_CONNECT_WILDCARD, USBD_CONNECT_WILDCARD, USBD_CONNECT_WILDCARD,
                               USBD_CONNECT_WILDCARD};
  usbd_funcs_t funcs = {_USBDI_NFUNCS, inserted, removed, nullptr};
  usbd_connect_parm_t parm = {};
  parm.vusb = USB_VERSION;
  parm.vusbd = USBD_VERSION;
  parm.ident = &ident;
  parm.funcs = &funcs;
  parm.connect_wait = 1;
  int rc = usbd_connect(&parm, &g_conn);
  if (rc != 0) {
    g_conn = nullptr;
    say("usb: connect to the USB stack failed: %s", strerror(rc));
    return -1;
  }
  return 0;
}

void usb_disconnect() {
  if (g_conn) usbd_disconnect(g_conn);
  g_conn = nullptr;
}

// Returns 0 once the table holds more than `count` records, or -1 after about `seconds` of polling
// every 100 ms; 15 s is 150 polls. For a device that is about to reappear, `count` has to be taken
// before the action that makes it do so.
int wait_apple(unsigned count, unsigned seconds) {
  for (unsigned i = 0; i < seconds * 10; ++i) {
    if (count_now() > count) {
      // A device is reported interface by interface. The extra second lets the remaining records
      // arrive, because attach_any reads the count once and does not see later ones.
      sleep_ms(1000);
      return 0;
    }
    sleep_ms(100);
  }
  return -1;
}

// Tries the records from index `first` on, in the order of insertion, and stops at the first one
// the stack lets us attach to. An interface held by another driver only costs a log line. With no
// new record, or none that can be had, the result is null and *out is left alone; otherwise the
// caller detaches the device.
usbd_device* attach_any(unsigned first, usbd_device_instance_t* out) {
  const unsigned n = count_now();
  for (unsigned i = first; i < n; ++i) {
    pthread_mutex_lock(&g_lock);
    usbd_device_instance_t rec = g_inst[i];
    // Released before usbd_attach: the callbacks need this lock, and holding it across a library
    // call could make the two threads wait for each other.
    pthread_mutex_unlock(&g_lock);
    usbd_device* dev = nullptr;
    int rc = usbd_attach(g_conn, &rec, 0, &dev);
    say("usb: attach to interface %u: %s", static_cast<unsigned>(rec.iface), rc == 0 ? "OK" : strerror(rc));
    if (rc == 0) {
      *out = rec;
      return dev;
    }
  }
  return nullptr;
}

// The CarPlay configuration (the highest one with the multiplexor and an NCM communication
// interface), its multiplexor interface (the last) and the NCM communication interface it holds
// (the first).
int find_carplay(usbd_device* dev, uint8_t* config, uint8_t* mux, uint8_t* comm) {
  int found = -1;
  for (int c = 1; c <= 16; ++c) {
    if (usbd_configuration_descriptor(dev, static_cast<uint8_t>(c), nullptr) == nullptr) continue;
    int m = -1, ncm = -1;
    for (int i = 0; i < 16; ++i) {
      usbd_interface_descriptor_t* d = usbd_interface_descriptor(dev, c, i, 0, nullptr);
      if (d == nullptr) continue;
      if (d->bInterfaceClass == 0xFF && d->bInterfaceSubClass == 0xFE && d->bInterfaceProtocol == 2) m = i;
      if (d->bInterfaceClass == 0x02 && d->bInterfaceSubClass == 0x0D && ncm < 0) ncm = i;
    }
    // The loop goes on after a match, so a later one overwrites it: if configurations 2 and 3 both
    // qualify, 3 is reported. The outputs are written only for a configuration that has both
    // interfaces; on -1 they are unchanged.
    if (m >= 0 && ncm >= 0) {
      *config = static_cast<uint8_t>(c);
      *mux = static_cast<uint8_t>(m);
      *comm = static_cast<uint8_t>(ncm);
      found = 0;
    }
  }
  return found;
}

// Sends the request over a control pipe opened from the device descriptor. 0xC0 marks it as a
// vendor request to the device with data coming back, here one byte. Callers ignore the result and
// judge by whether new insertions follow.
int carplay_request(usbd_device* dev) {
  usbd_pipe* control = nullptr;
  usbd_descriptors_t* d = usbd_parse_descriptors(dev, nullptr, USB_DESC_DEVICE, 0, nullptr);
  // Each allocation is made only if the one before it worked, so testing `buf` alone covers all
  // three, and the failure path releases just what exists.
  usbd_urb* urb = d ? usbd_alloc_urb(nullptr) : nullptr;
  uint8_t* buf = urb ? static_cast<uint8_t*>(usbd_alloc(8)) : nullptr;
  if (buf == nullptr || usbd_open_pipe(dev, d, &control) != 0) {
    say("usb: no control pipe");
    if (buf) usbd_free(buf);
    if (urb) usbd_free_urb(urb);
    return -1;
  }
  memset(buf, 0, 8);
  int rc = usbd_setup_vendor(urb, URB_DIR_IN | URB_SHORT_XFER_OK, 0x52, 0xC0, 0, 4, buf, 1);
  if (rc == 0) rc = usbd_io(urb, control, nullptr, nullptr, 1000);
  uint32_t status = 0, len = 0;
  usbd_urb_status(urb, &status, &len);
  say("usb: CarPlay request (vendor 0x52, index 4): result %d, status %08x, %u byte(s) back: %02x", rc, status,
      len, buf[0]);
  usbd_close_pipe(control);
  usbd_free_urb(urb);
  usbd_free(buf);
  return rc;
}

// The returned pointer is the inside of *keep and lasts only until that string changes. Two texts
// used in one message therefore need two strings. Index 0 means in USB that there is no string,
// and gives an empty text.
const char* text(usbd_device* dev, uint8_t index, std::string* keep) {
  keep->clear();
  if (index != 0) {
    const char* s = usbd_string(dev, index, 0);
    if (s) *keep = s;
  }
  return keep->c_str();
}

void describe(usbd_device* dev) {
  usbd_device_descriptor_t* dd = usbd_device_descriptor(dev, nullptr);
  if (dd == nullptr) {
    say("usb: no device descriptor");
    return;
  }
  std::string a, b;
  text(dev, dd->iManufacturer, &a);
  text(dev, dd->iProduct, &b);
  // The USB version is packed decimal, so it is printed in hexadecimal: 0x0210 comes out as 2.10.
  say("usb: device %04x:%04x \"%s\" \"%s\", USB %x.%02x, %u configurations", dd->idVendor, dd->idProduct,
      a.c_str(), b.c_str(), dd->bcdUSB >> 8, dd->bcdUSB & 0xFF, dd->bNumConfigurations);
  int carplay = -1;
  for (int c = 1; c <= 16; ++c) {
    usbd_configuration_descriptor_t* cd = usbd_configuration_descriptor(dev, static_cast<uint8_t>(c), nullptr);
    if (cd == nullptr) continue;
    // MaxPower counts in units of 2 mA for these configurations; 250 stands for 500 mA.
    say("usb:   configuration %u \"%s\": %u interfaces, %u mA", cd->bConfigurationValue,
        text(dev, cd->iConfiguration, &a), cd->bNumInterfaces, cd->MaxPower * 2u);
    bool mux = false, ncm = false;
    for (int i = 0; i < 16; ++i) {
      for (int alt = 0; alt < 4; ++alt) {
        usbd_desc_node* node = nullptr;
        usbd_interface_descriptor_t* id = usbd_interface_descriptor(dev, c, i, alt, &node);
        if (id == nullptr) continue;
        if (id->bInterfaceClass == 0xFF && id->bInterfaceSubClass == 0xFE && id->bInterfaceProtocol == 2)
          mux = true;
        if (id->bInterfaceClass == 0x02 && id->bInterfaceSubClass == 0x0D) ncm = true;
        std::string line;
        char part[160];
        snprintf(part, sizeof part, "        interface %u alt %u: %02x/%02x/%02x %s \"%s\", endpoints", i, alt,
                 id->bInterfaceClass, id->bInterfaceSubClass, id->bInterfaceProtocol,
                 probe_class_name(id->bInterfaceClass, id->bInterfaceSubClass, id->bInterfaceProtocol),
                 text(dev, id->iInterface, &a));
        line = part;
        // The number of endpoints is not asked for; the first missing descriptor ends the list.
        // `node` ties the search to this interface and alternate setting.
        for (int e = 0;; ++e) {
          usbd_descriptors_t* ed = usbd_parse_descriptors(dev, node, USB_DESC_ENDPOINT, e, nullptr);
          if (ed == nullptr) break;
          // Only the low 11 bits are the packet size; the bits above them have another meaning for
          // high-speed periodic endpoints and would inflate the number.
          snprintf(part, sizeof part, " %02x(%s %u)", ed->endpoint.bEndpointAddress,
                   probe_transfer_type(ed->endpoint.bmAttributes), ed->endpoint.wMaxPacketSize & 0x7FFu);
          line += part;
        }
        printf("%s\n", line.c_str());
      }
    }
    if (mux && ncm) carplay = c;
  }
  if (carplay > 0) say("usb: configuration %d has the USB multiplexor and NCM: the CarPlay configuration", carplay);
  else say("usb: no configuration with both the USB multiplexor and NCM");
}

int run_usb(bool carplay) {
  if (usb_connect() != 0) return 1;
  say("usb: waiting up to 60 s for an iPhone (plug it in now if it is not)");
  if (wait_apple(0, 60) != 0) {
    say("usb: no Apple device");
    usb_disconnect();
    return 1;
  }
  usbd_device_instance_t rec;
  usbd_device* dev = attach_any(0, &rec);
  if (dev == nullptr) {
    say("usb: every interface is held by another driver (the stock iPod stack?)");
    usb_disconnect();
    return 1;
  }
  describe(dev);
  if (!carplay) {
    usbd_detach(dev);
    usb_disconnect();
    say("usb: done");
    return 0;
  }
  // Taken before the request, so that the phone's return counts as new. With 4 records now,
  // wait_apple waits for a fifth and attach_any starts at index 4, past the records of the device
  // that left.
  const unsigned count = count_now();
  carplay_request(dev);
  usbd_detach(dev);
  say("usb: waiting up to 15 s for the iPhone to re-connect");
  if (wait_apple(count, 15) != 0) {
    pthread_mutex_lock(&g_lock);
    unsigned gone = g_removed;
    pthread_mutex_unlock(&g_lock);
    say("usb: it did not re-connect (%u removal(s) seen)", gone);
    usb_disconnect();
    return 1;
  }
  dev = attach_any(count, &rec);
  if (dev) {
    describe(dev);
    usbd_detach(dev);
  }
  usb_disconnect();
  say("usb: done (unplug the iPhone to bring it back to normal)");
  return 0;
}

// --- transfers -------------------------------------------------------------------------------------

struct xfer_record {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv;
  int done = 0;
  uint32_t status = 0;
  uint32_t len = 0;
};
// One record serves both directions, so only one transfer may be under way at a time; bulk keeps
// to this by not returning while its transfer is queued. Its condition variable is initialised in
// probe_run, which has to happen before the first transfer.
xfer_record g_x;

// Runs on the library's thread. Status and length are stored under the same lock as the done flag,
// so whoever sees the flag set also sees the values that belong to it.
void xfer_cb(usbd_urb* urb, usbd_pipe*, void*) {
  uint32_t status = 0, len = 0;
  usbd_urb_status(urb, &status, &len);
  pthread_mutex_lock(&g_x.m);
  g_x.status = status;
  g_x.len = len;
  g_x.done = 1;
  pthread_cond_broadcast(&g_x.cv);
  pthread_mutex_unlock(&g_x.m);
}

// Waits for the done flag until `ms` from now on the monotonic clock (a jump of the wall clock
// neither stretches nor cuts the wait).
bool wait_done(unsigned ms) {
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // timedwait needs nanoseconds below one second, hence the carry: 1500 ms from 10.7 s gives 11 s
  // and 1.2e9 ns, which becomes 12 s and 0.2e9 ns.
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&g_x.m);
  while (!g_x.done)
    if (pthread_cond_timedwait(&g_x.cv, &g_x.m, &until) == ETIMEDOUT) break;
  // Read again after the loop and still under the lock, so a completion that arrived together with
  // the time-out counts as done.
  bool done = g_x.done != 0;
  pthread_mutex_unlock(&g_x.m);
  return done;
}

// One bulk transfer on `pipe` of the DMA buffer `buf`: 0 or an errno value (ETIMEDOUT: ended by
// our abort or by the stack's own time-out; EIO: an error completion), with status and length.
int bulk(usbd_pipe* pipe, usbd_urb* urb, bool in, void* buf, uint32_t size, unsigned timeout_ms,
         uint32_t* status, uint32_t* len) {
  // Cleared before the transfer is queued. Afterwards would be too late: a quick completion could
  // be wiped out, and the wait would run to its end for nothing.
  pthread_mutex_lock(&g_x.m);
  g_x.done = 0;
  g_x.status = g_x.len = 0;
  pthread_mutex_unlock(&g_x.m);
  *status = *len = 0;
  int rc = usbd_setup_bulk(urb, in ? (URB_DIR_IN | URB_SHORT_XFER_OK) : URB_DIR_OUT, buf, size);
  if (rc == 0) rc = usbd_io(urb, pipe, xfer_cb, nullptr, timeout_ms);
  if (rc != 0) return rc;
  int result = 0;
  // The stack has the same time-out, so the extra second lets it end the transfer itself first.
  // With 5000 ms, our abort comes after 6 s and the process gives up after 7 s.
  if (!wait_done(timeout_ms + 1000)) {
    usbd_abort_pipe(pipe);
    if (!wait_done(1000)) {
      say("usb: a transfer did not end after its abort; stopping");
      fflush(stdout);
      // The stack may still be using the request block and the buffer, so neither can be reused or
      // freed and the process ends here. _exit does not flush stdio, hence the fflush before it.
      _exit(3);
    }
    result = ETIMEDOUT;
  }
  pthread_mutex_lock(&g_x.m);
  *status = g_x.status;
  *len = g_x.len;
  pthread_mutex_unlock(&g_x.m);
  // A time-out that ended in our own abort keeps ETIMEDOUT whatever status the abort left. Status
  // and length are handed out in the error cases too, so the caller gets the bytes that did
  // arrive.
  if (result == 0 && (*status & USBD_STATUS_CLASS_MASK) != USBD_STATUS_CMP)
    result = (*status & USBD_STATUS_TIMEOUT) ? ETIMEDOUT : EIO;
  return result;
}

struct mux_pipes {
  usbd_pipe* in = nullptr;
  usbd_pipe* out = nullptr;
  usbd_urb* in_urb = nullptr;
  usbd_urb* out_urb = nullptr;
  uint8_t* in_buf = nullptr;
  uint8_t* out_buf = nullptr;
};
// A null member means not made or already released, which lets close_mux_pipes clean up after an
// open that stopped halfway.
mux_pipes g_mp;

// The multiplexor link of the shared usbmux layer over `bulk`.
int mux_xfer(void*, int in, void* buf, uint32_t size, unsigned timeout_ms, uint32_t* transferred) {
  *transferred = 0;
  // Both DMA buffers are kMuxBuffer long, and the copies below rely on this check.
  if (size > kMuxBuffer) return EINVAL;
  uint32_t status = 0;
  int rc;
  if (in) {
    rc = bulk(g_mp.in, g_mp.in_urb, true, g_mp.in_buf, size, timeout_ms, &status, transferred);
    // Limits the copy to the caller's buffer whatever length the stack reports. The copy is made
    // after an error as well; if nothing was queued the length is 0 and nothing is copied.
    if (*transferred > size) *transferred = size;
    memcpy(buf, g_mp.in_buf, *transferred);
  } else {
    memcpy(g_mp.out_buf, buf, size);
    rc = bulk(g_mp.out, g_mp.out_urb, false, g_mp.out_buf, size, timeout_ms, &status, transferred);
  }
  return rc;
}

// Pipes go first, then request blocks and buffers, so that memory is not freed while an open pipe
// could still use it. Resetting g_mp at the end makes a second call harmless.
void close_mux_pipes() {
  if (g_mp.in) usbd_close_pipe(g_mp.in);
  if (g_mp.out) usbd_close_pipe(g_mp.out);
  if (g_mp.in_urb) usbd_free_urb(g_mp.in_urb);
  if (g_mp.out_urb) usbd_free_urb(g_mp.out_urb);
  if (g_mp.in_buf) usbd_free(g_mp.in_buf);
  if (g_mp.out_buf) usbd_free(g_mp.out_buf);
  g_mp = mux_pipes{};
}

// Opens the multiplexor's last bulk IN and OUT endpoints with their request blocks and buffers.
int open_mux_pipes(usbd_device* dev, uint8_t config, uint8_t iface) {
  usbd_desc_node* node = nullptr;
  if (usbd_interface_descriptor(dev, config, iface, 0, &node) == nullptr) return -1;
  usbd_descriptors_t* in = nullptr;
  usbd_descriptors_t* out = nullptr;
  for (int e = 0;; ++e) {
    usbd_descriptors_t* ed = usbd_parse_descriptors(dev, node, USB_DESC_ENDPOINT, e, nullptr);
    if (ed == nullptr) break;
    // The low two bits of bmAttributes are the transfer type; interrupt and other endpoints are
    // passed over.
    if ((ed->endpoint.bmAttributes & 3) != USB_ATTRIB_BULK) continue;
    if (ed->endpoint.bEndpointAddress & USB_ENDPOINT_IN) in = ed;
    else out = ed;
  }
  if (in == nullptr || out == nullptr) return -1;
  int rc = usbd_open_pipe(dev, in, &g_mp.in);
  if (rc == 0) rc = usbd_open_pipe(dev, out, &g_mp.out);
  say("mux: pipes %02x in / %02x out: %s", in->endpoint.bEndpointAddress, out->endpoint.bEndpointAddress,
      rc == 0 ? "open" : strerror(rc));
  if (rc != 0) return -1;
  g_mp.in_urb = usbd_alloc_urb(nullptr);
  g_mp.out_urb = usbd_alloc_urb(nullptr);
  g_mp.in_buf = static_cast<uint8_t*>(usbd_alloc(kMuxBuffer));
  g_mp.out_buf = static_cast<uint8_t*>(usbd_alloc(kMuxBuffer));
  // On failure, what was opened or allocated stays in g_mp; run_lockdown calls close_mux_pipes
  // whether or not this succeeded.
  return g_mp.in_urb && g_mp.out_urb && g_mp.in_buf && g_mp.out_buf ? 0 : -1;
}

// The version exchange with the probe's lines; then the setup frame and the first local port.
int version_exchange() {
  // The remaining bytes of the frame stay zero. It is sent raw, and the setup frame goes through
  // mux_send only once the phone has answered with its version.
  uint8_t v[MUX_VERSION_FRAME] = {};
  put32(v, MUX_PROTO_VERSION);
  put32(v + 4, MUX_VERSION_FRAME);
  put32(v + 8, 2);
  if (mux_send_raw(v, sizeof v) != 0) return -1;
  static uint8_t frame[MUX_RX_BUFFER];
  for (;;) {
    uint32_t len = 0;
    if (mux_frame(frame, &len, 5000) != 1) {
      say("mux: no version answer");
      return -1;
    }
    // The length is tested first, so get32 reads the protocol only from a frame that is long
    // enough. Other frames are logged and skipped, with up to 5 s to wait for each next one.
    if (len == MUX_VERSION_FRAME && get32(frame) == MUX_PROTO_VERSION) break;
    say("mux: frame protocol %u, %u bytes before the version answer (ignored)", len >= 4 ? get32(frame) : 0u,
        len);
  }
  say("mux: version %u accepted", get32(frame + 8));
  const uint8_t setup = 0x07;
  if (mux_send(MUX_PROTO_SETUP, &setup, 1) != 0) return -1;
  mux_pick_port();
  return 0;
}

// A question that fails leaves no answer line and does not stop the ones after it.
void ask(mux_stream* s, const char* what, const char* lines) {
  say("lockdown: %s", what);
  if (lockdown_request(s, lines) == 0)
    printf("      answer: %s\n", probe_answer_text(lockdown_answer()).c_str());
}


// --- pair record ----------------------------------------------------------------------------------

constexpr const char* kPairDir = "/fs/ram3/carplay-pair";

// The record's directory, ours and not a link (made 0700 when `create`); -1 otherwise.
int pair_dir(bool create) {
  if (create && mkdir(kPairDir, 0700) != 0 && errno != EEXIST) return -1;
  int fd = open(kPairDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // Another owner is refused in either case. Access for group or others is refused when loading
  // but repaired when storing: a directory with mode 0755 makes pair_load fail, while pair_store
  // narrows it to 0700 and goes on. The checks work on the open descriptor, so the directory
  // examined is the one used afterwards.
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || ((st.st_mode & 077) != 0 && !create) ||
      ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// At most size - 1 bytes of a regular file of the record, NUL-terminated; -1 when missing or empty.
int file_get(int dir, const char* name, char* buf, size_t size) {
  int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? read(fd, buf, size - 1) : -1;
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  return 0;
}

// The whole file, 0600 from its creation, never through a link.
int file_put(int dir, const char* name, const char* bytes, size_t n) {
  int fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st;
  // The mode given to open counts only when the file is created; fchmod also narrows one that was
  // already there, before anything is written to it.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fchmod(fd, 0600) == 0;
  for (size_t at = 0; ok && at < n;) {
    ssize_t w = write(fd, bytes + at, n - at);
    if (w <= 0) ok = false;
    else at += static_cast<size_t>(w);
  }
  return close(fd) == 0 && ok ? 0 : -1;
}

bool g_pair_valid = false;

// Needs all six files, present and not empty. On -1, g_pair may already hold some of the fields,
// so the caller has to clear it before making a new record.
int pair_load() {
  int dir = pair_dir(false);
  if (dir < 0) return -1;
  char paired[16];
  pair_record& r = g_pair;
  int ok = file_get(dir, "host_id", r.host_id, sizeof r.host_id) == 0 &&
           file_get(dir, "buid", r.buid, sizeof r.buid) == 0 &&
           file_get(dir, "root_key.pem", r.root_key, sizeof r.root_key) == 0 &&
           file_get(dir, "root_cert.pem", r.root_cert, sizeof r.root_cert) == 0 &&
           file_get(dir, "device_cert.pem", r.device_cert, sizeof r.device_cert) == 0 &&
           file_get(dir, "paired", paired, sizeof paired) == 0;
  close(dir);
  return ok ? 0 : -1;
}

// "paired" goes first and comes last, so a record cut short is never taken for a whole one.
int pair_store(const pair_record& r, const std::string& escrow) {
  int dir = pair_dir(true);
  if (dir < 0) return -1;
  // A marker that was not there is fine. If it cannot be removed, nothing else is written, since
  // the old marker would then vouch for a mixture of old and new files.
  int rc = unlinkat(dir, "paired", 0) == 0 || errno == ENOENT ? 0 : -1;
  const struct {
    const char* name;
    const char* text;
  } files[] = {{"host_id", r.host_id},         {"buid", r.buid},          {"root_key.pem", r.root_key},
               {"root_cert.pem", r.root_cert}, {"host_key.pem", r.host_key}, {"host_cert.pem", r.host_cert},
               {"device_cert.pem", r.device_cert}};
  for (const auto& f : files)
    if (rc == 0) rc = file_put(dir, f.name, f.text, strlen(f.text));
  if (rc == 0 && !escrow.empty()) rc = file_put(dir, "escrow_bag.b64", escrow.data(), escrow.size());
  if (rc == 0) rc = file_put(dir, "paired", "1\n", 2);
  close(dir);
  return rc;
}

// Uses a connection of its own for one request and closes it again. The answer outlives the
// connection: pair reads it with plist_value afterwards. 0 means only that an answer came; it may
// still contain an error.
int request_once(const char* lines) {
  mux_stream s;
  if (lockdown_connect(&s) != 0) return -1;
  int rc = lockdown_request(&s, lines);
  tcp_close(s.conn);
  stream_clear(&s);
  return rc;
}

// Makes a new identity and repeats the same pairing request until the user has answered. The order
// matters: the BUID is needed to fetch the device key, the certificates are made from that key,
// and the request is built from the finished record.
int pair() {
  static char pem[2048];
  static char request[LOCKDOWN_MAX_REQUEST + 1];
  static char escrow_raw[LOCKDOWN_MAX_ANSWER + 1];
  pair_record& r = g_pair;
  if (r.buid[0] == 0) uuid(r.buid);
  if (fetch_device_key(r.buid, pem, sizeof pem) != 0) return -1;
  say("pair: making the pair record (two RSA-2048 keys)");
  if (make_pair_certificates(pem, &r) != 0) return -1;
  uuid(r.host_id);
  if (pair_request_lines(r, request, sizeof request) != 0) return -1;
  say("pair: asking the iPhone (answer \"Trust\" on it, with the passcode if it asks)");
  const uint64_t t0 = now_ms();
  char err[256];
  for (;;) {
    if (now_ms() - t0 >= 120000) {
      say("pair: no answer on the iPhone within 2 minutes");
      return -1;
    }
    if (request_once(request) != 0) return -1;
    if (!plist_value("Error", err, sizeof err)) break;
    // This error means that the dialog is still on the phone's screen, so the request is sent
    // again after a second, for up to 120 s. Another error is final, and an answer without an
    // error means paired.
    if (strcmp(err, "PairingDialogResponsePending") != 0) {
      say("pair: refused: %s", err);
      return -1;
    }
    g_clock.sleep(1000);
  }
  say("pair: paired");
  // The value may be wrapped and indented inside the answer, so blanks and line breaks are
  // dropped. If the phone sent none, the string stays empty and pair_store writes no file for it.
  std::string escrow;
  if (plist_value("EscrowBag", escrow_raw, sizeof escrow_raw) == 1)
    for (const char* p = escrow_raw; *p; ++p)
      if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') escrow += *p;
  // Not a failure of this run: the record is complete in g_pair, and the session continues with
  // it.
  if (pair_store(r, escrow) != 0) say("pair: the record could not be written to %s (pairing again next time)", kPairDir);
  g_pair_valid = true;
  return 0;
}

// --- iAP2 on the carkit stream ---------------------------------------------------------------------

struct probe_ia {
  uint8_t cert[kMaxCert];
  unsigned cert_len = 0;
};
probe_ia g_ia;
mux_stream g_carkit;
carplay_start_info g_info;  // only its NCM interface number is used

int carkit_write(void*, const uint8_t* data, unsigned n) { return stream_write(&g_carkit, data, n); }
const iap2_stream kCarkitStream = {nullptr, nullptr, carkit_write};

void on_marker(const uint8_t* m) {
  say("iap2: <- marker %02x %02x %02x %02x %02x %02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

void on_syn(const uint8_t* p, unsigned n) {
  // Fields up to p[9] are read below, so anything shorter than 10 bytes is not shown. Three bytes
  // per session follow the fixed part: n = 16 gives two sessions.
  if (n <= 9) return;
  say("iap2: <- SYN: version %u, %u outstanding, %u bytes, retransmit %u ms, ack %u ms, %u retransmissions, %u "
      "cumulative acks, %u sessions",
      p[0], p[1], get16(p + 2), get16(p + 4), get16(p + 6), p[8], p[9], (n - 10) / 3);
}

void on_other_session(unsigned n, uint8_t session) { say("iap2: %u bytes on session %u (ignored)", n, session); }

void send_param0(uint16_t id, const uint8_t* data, size_t n) {
  std::vector<uint8_t> b;
  prm(b, 0, data, n);
  csm_send(id, b);
}

// Answers the phone's identification and authentication messages and notes the outcome in g_iap2,
// which the loop in iap2_session watches: `accepted` and `authenticated` together start the last
// 10 s, and `end` stops it. It is called through the message hook, so the chip's signing time
// passes inside the session loop.
void probe_message(uint16_t id, const uint8_t* params, unsigned n) {
  say("iap2: <- %04x (%u bytes)", id, n + 6);
  const uint8_t* d = nullptr;
  size_t dn = 0;
  switch (id) {
    case 0x1D00:
      send_identification_as(false);
      break;
    case 0x1D02:
      say("iap2: IDENTIFICATION ACCEPTED");
      g_iap2.accepted = true;
      break;
    case 0x1D03: {
      const std::string line = "      rejected parameters:" + probe_rejected_ids(params, n);
      printf("%s\n", line.c_str());
      hexdump("1D03", params, n < 256 ? n : 256);
      g_iap2.end = true;
      break;
    }
    case 0xAA00:
      send_param0(0xAA01, g_ia.cert, g_ia.cert_len);
      break;
    case 0xAA02:
      if (prm_find(params, n, 0, &d, &dn)) {
        hexdump("challenge", d, static_cast<unsigned>(dn));
        uint8_t sig[kMaxData];
        unsigned sig_len = 0;
        // Challenges of 0 or more than kMaxData bytes are refused by acp_sign_probe, which ends
        // the session just as a chip error does.
        if (acp_sign_probe(d, static_cast<unsigned>(dn), sig, &sig_len) == 0) send_param0(0xAA03, sig, sig_len);
        else g_iap2.end = true;
      } else {
        say("iap2: challenge without parameter 0");
        g_iap2.end = true;
      }
      break;
    case 0xAA04:
      say("iap2: AUTHENTICATION FAILED");
      g_iap2.end = true;
      break;
    case 0xAA05:
      say("iap2: AUTHENTICATION SUCCEEDED");
      g_iap2.authenticated = true;
      break;
    default:
      hexdump("parameters", params, n < 128 ? n : 128);
      break;
  }
}

// Closes whatever connections are still open or being opened, not just the carkit one, while the
// multiplexor link is still there to carry it.
void close_slots() {
  for (int i = 0; i < MUX_SLOTS; ++i) {
    mux_tcp* c = mux_slot(i);
    if (c->used && c->closed == TCP_OPEN_OR_CONNECTING) tcp_close(c);
  }
}

// Runs the link from the first marker to the result. The stream, the hooks and the certificate are
// in place before anything is sent, because the phone's answers lead straight into probe_message.
int iap2_session() {
  g_iap2 = iap2_link();
  g_iap2.stream = &kCarkitStream;
  g_iap2.info = &g_info;
  g_iap2_hooks.marker = on_marker;
  g_iap2_hooks.syn = on_syn;
  g_iap2_hooks.other_session = on_other_session;
  g_iap2_hooks.message = probe_message;
  g_ia = probe_ia();
  // The chip comes first, and without its certificate nothing goes to the phone, as the request
  // for it could not be answered.
  bool ok = acp_open() == 0 && acp_cert_read(g_ia.cert, &g_ia.cert_len) == 0;
  if (ok) say("acp: certificate %u bytes", g_ia.cert_len);
  ok = ok && iap2_send_marker() == 0 && iap2_send_syn() == 0;
  if (!ok) {
    close_slots();
    say("carkit: done");
    return -1;
  }
  say("iap2: -> marker, SYN");
  const uint64_t t0 = now_ms();
  uint64_t ready_at = 0;
  static uint8_t chunk[16384];
  while (!g_iap2.end) {
    uint64_t now = now_ms();
    if (now - t0 >= 60000) break;
    const int got = stream_read_some(&g_carkit, chunk, sizeof chunk, 300);
    if (got < 0) {
      if (!g_carkit.tls) say("iap2: carkit closed by the iPhone");
      break;
    }
    if (got > 0) {
      // Keeps the receive buffer bounded: if the new bytes would take it past the limit, what is
      // waiting there is dropped and parsing restarts with the new ones.
      if (g_iap2.rx.size() + static_cast<size_t>(got) > kIap2BufferSize) g_iap2.rx.clear();
      g_iap2.rx.insert(g_iap2.rx.end(), chunk, chunk + got);
    }
    iap2_parse_packets();
    now = now_ms();
    // A quiet read lasts up to 300 ms and the window is 399 ms wide, so a silent link passes
    // through it at least once. It can also do so twice, for example at 5010 and 5310 ms, and then
    // sends two.
    if (!g_iap2.synced && now - t0 >= 5001 && now - t0 < 5400) {
      iap2_send_syn();
      say("iap2: -> SYN again");
    }
    if (g_iap2.accepted && g_iap2.authenticated) {
      if (ready_at == 0) {
        // 0 stands for "not ready yet", so a clock that reads 0 is stored as 1.
        ready_at = now ? now : 1;
        say("iap2: identified and authenticated; listening 10 s more (CarPlayAvailability 4300 expected)");
      } else if (now - ready_at > 10000) {
        break;
      }
    }
  }
  say("iap2: result: identification %s, authentication %s", g_iap2.accepted ? "accepted" : "not accepted",
      g_iap2.authenticated ? "succeeded" : "not succeeded");
  close_slots();
  say("carkit: done");
  // Decided by the two flags and not by how the loop ended: a phone that closes the stream after
  // both were set still counts as success.
  return g_iap2.accepted && g_iap2.authenticated ? 0 : -1;
}

int run_carkit() {
  if (pair_load() == 0) {
    g_pair_valid = true;
    say("pair: record from %s (HostID %s)", kPairDir, g_pair.host_id);
  } else {
    g_pair_valid = false;
    // A load that failed partway may have left fields behind. Only the BUID is carried over the
    // reset, so a stored one is used again; if none was read, pair makes a new one.
    char buid[sizeof g_pair.buid];
    snprintf(buid, sizeof buid, "%s", g_pair.buid);
    g_pair = pair_record();
    snprintf(g_pair.buid, sizeof g_pair.buid, "%s", buid);
    if (pair() != 0) return -1;
  }
  // Done before start_session, since the phone may ask for TLS there and the identity has to be
  // loaded by then.
  if (load_tls_identity() != 0) return -1;
  // StartSession (TLS on the session stream when the phone asks for it); InvalidHostID ends here.
  if (start_session() != 0) return -1;
  mux_stream* session = lockdown_session_stream();
  // The service start succeeds only if the request went through, the answer names no error and it
  // contains a port; the TLS setting is optional and counts as off when absent.
  char port_text[16], ssl[16], err[256];
  if (lockdown_request(session, "<key>Request</key>\n<string>StartService</string>\n<key>Service</key>\n"
                                "<string>com.apple.carkit.service</string>\n") != 0 ||
      lockdown_error(err, sizeof err) || !plist_value("Port", port_text, sizeof port_text))
    return -1;
  const unsigned port = static_cast<unsigned>(strtoul(port_text, nullptr, 10));
  const bool tls = plist_value("EnableServiceSSL", ssl, sizeof ssl) && strcmp(ssl, "true") == 0;
  say("carkit: port %u%s", port, tls ? ", TLS" : "");
  stream_clear(&g_carkit);
  g_carkit.conn = tcp_open(MUX_SLOT_SERVICE, static_cast<uint16_t>(port));
  // TLS has to be up before iap2_session writes its marker, because carkit_write sends through
  // this same stream.
  if (g_carkit.conn == nullptr || (tls && stream_tls(&g_carkit) != 0)) return -1;
  say("carkit: connected");
  return iap2_session();
}

int run_lockdown(bool carkit) {
  const char* step = carkit ? "carkit" : "lockdown";
  if (usb_connect() != 0) return 1;
  usbd_device* dev = nullptr;
  usbd_device_instance_t rec;
  uint8_t config = 0, mux = 0, comm = 0;
  int status = 1;
  bool stopped_said = false;
  say("usb: waiting up to 60 s for an iPhone (plug it in now if it is not)");
  if (wait_apple(0, 60) == 0) dev = attach_any(0, &rec);
  if (dev != nullptr) {
    usbd_device_descriptor_t* dd = usbd_device_descriptor(dev, nullptr);
    // A phone that already offers the configuration, for example from an earlier run without
    // unplugging, is not asked again.
    if (find_carplay(dev, &config, &mux, &comm) != 0) {
      const unsigned count = count_now();
      carplay_request(dev);
      usbd_detach(dev);
      dev = nullptr;
      if (wait_apple(count, 15) == 0) dev = attach_any(count, &rec);
      if (dev == nullptr || find_carplay(dev, &config, &mux, &comm) != 0) {
        say("usb: no CarPlay configuration after the request");
        if (dev) usbd_detach(dev);
        dev = nullptr;
        usb_disconnect();
        say("%s: stopped", step);
        return 1;
      }
      // Read again because the phone has come back as a new device and the earlier descriptor
      // belonged to the one just detached.
      dd = usbd_device_descriptor(dev, nullptr);
    }
    say("usb: %u configurations; CarPlay configuration %u, multiplexor interface %u",
        dd ? dd->bNumConfigurations : 0u, config, mux);
    // Where the search for the multiplexor's record starts. If the attached record is already in
    // the right configuration, its neighbours are in the table and the search starts at 0.
    // Otherwise selecting the configuration brings new insertions: with 6 records before the call,
    // only those from index 6 on are looked at.
    unsigned from = 0;
    if (rec.config != config) {
      from = count_now();
      int rc = usbd_select_config(dev, config);
      say("usb: select configuration %u: %s", config, rc == 0 ? "OK" : strerror(rc));
    }
    usbd_device* mdev = nullptr;
    // Up to 50 passes, 100 ms apart, so about 5 s for the interface to be reported. The count is
    // read anew in each pass to take in records that arrive meanwhile; a failed attach is also
    // tried again.
    for (int pass = 0; pass < 50 && mdev == nullptr; ++pass) {
      const unsigned n = count_now();
      for (unsigned i = from; i < n && mdev == nullptr; ++i) {
        pthread_mutex_lock(&g_lock);
        usbd_device_instance_t r = g_inst[i];
        pthread_mutex_unlock(&g_lock);
        if (r.config != config || r.iface != mux) continue;
        int rc = usbd_attach(g_conn, &r, 0, &mdev);
        say("usb: attach to interface %u of configuration %u: %s", mux, config, rc == 0 ? "OK" : strerror(rc));
        if (rc != 0) mdev = nullptr;
      }
      if (mdev == nullptr) sleep_ms(100);
    }
    if (mdev == nullptr) {
      say("usb: the multiplexor interface was not reported yet: run the command again (the iPhone stays in "
          "configuration %u until unplugged)",
          config);
    } else if (open_mux_pipes(mdev, config, mux) == 0) {
      // Lives only in this block, and the usbmux layer is given its address. The
      // mux_reset(nullptr) below must therefore stay inside the block, after the streams are
      // closed and before the pipes are.
      mux_link link;
      link.xfer = mux_xfer;
      mux_reset(&link);
      if (version_exchange() == 0) {
        if (carkit) {
          g_info.ncm_interface = comm;
          status = run_carkit() == 0 ? 0 : 1;
          // Selects the longer closing line with the advice to unplug, even if the step fails.
          stopped_said = true;
          stream_clear(&g_carkit);
          stream_clear(lockdown_session_stream());
        } else {
          mux_stream s;
          if (lockdown_connect(&s) != 0) {
            stopped_said = true;
          } else {
            say("lockdown: connected");
            ask(&s, "QueryType", "<key>Request</key>\n<string>QueryType</string>\n");
            for (const char* key : {"DeviceName", "ProductVersion", "ProductType"}) {
              std::string what = std::string("GetValue ") + key;
              std::string lines = std::string("<key>Request</key>\n<string>GetValue</string>\n<key>Key</key>\n<string>") +
                                  key + "</string>\n";
              ask(&s, what.c_str(), lines.c_str());
            }
            tcp_close(s.conn);
            stream_clear(&s);
            status = 0;
          }
        }
      }
      mux_reset(nullptr);
    }
    // Released in the reverse order of making: pipes, the multiplexor's device, the first device,
    // and last the connection they all came from.
    close_mux_pipes();
    if (mdev) usbd_detach(mdev);
    if (dev) usbd_detach(dev);
  }
  usb_disconnect();
  if (status == 0 || stopped_said)
    say("%s: %s (unplug the iPhone to bring it back to normal)", step, status == 0 ? "done" : "stopped");
  else
    say("%s: stopped", step);
  return status;
}

}  // namespace

// Null restores the real clock. g_clock has no lock, so this is to be called while no step is
// running.
void probe_set_clock(const probe_clock* clock) { g_clock = clock ? *clock : kRealClock; }

int probe_run(int argc, char** argv) {
  // Line buffering, set before the first output, makes lines appear as they happen even when the
  // output goes to a pipe or file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  alarm(120);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  // wait_done computes its deadline on the monotonic clock, and the condition must use the same
  // one; a condition made with default attributes would compare that deadline with the wall clock.
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&g_x.cv, &ca);
  pthread_condattr_destroy(&ca);
  // Stays 2 when no branch below matches, which is the exit status for wrong usage.
  int status = 2;
  if (argc == 2 && strcmp(argv[1], "acp") == 0) status = run_acp();
  else if (argc == 2 && strcmp(argv[1], "usb") == 0) status = run_usb(false);
  else if (argc == 2 && strcmp(argv[1], "lockdown") == 0) status = run_lockdown(false);
  else if (argc == 2 && strcmp(argv[1], "carkit") == 0) {
    // Replaces the 120 s alarm, since pairing alone may wait that long for the user.
    alarm(300);
    if (int rc = cp_random_init(); rc != 0) {
      tls_error("random", rc);
      return 1;
    }
    status = run_lockdown(true);
  } else if (argc == 3 && strcmp(argv[1], "usb") == 0 && strcmp(argv[2], "carplay") == 0) status = run_usb(true);
  else fputs(kUsage, stderr);
  fflush(stdout);
  if (g_acp >= 0) close(g_acp);
  return status;
}
