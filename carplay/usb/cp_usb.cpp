/*
 * Brings an iPhone up for CarPlay over the USB stack and then moves bytes through its pipes. Stack
 * callbacks append device records to a table behind a lock; the opening sequence reads that table
 * to pick the newest device, find the configuration with the multiplexor and NCM interfaces,
 * switch to it and open the pipes. Transfers run asynchronously: a completion callback stores the
 * result in the pipe, and the calling thread waits for it on a condition variable. Closing turns
 * new transfers away, aborts the queued ones, disconnects, and only then frees memory.
 */
#include "cp_usb.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <string>

#include "cp_util.h"

usb_phone g_usb;

namespace {

constexpr unsigned kTableSize = 64;
constexpr uint32_t kMuxBuffer = 16384;
constexpr uint32_t kNotifyBuffer = 64;
constexpr uint32_t kPauseBits = 0x0A000000u;  // status bits that add a pause to an empty read

// Guards g_table and g_count, which the insertion callback changes while the opening sequence
// reads them.
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
usbd_device_instance_t g_table[kTableSize];
unsigned g_count = 0;

// Set once by removed(); from then on usb_xfer queues nothing new but still collects a transfer
// already queued.
std::atomic<int> g_gone{0};
// Stays 0 while usb_open runs, because the phone may leave the bus and return under a new device
// number there; such a removal must not count as unplugging.
std::atomic<int> g_armed{0};
// Path and device number of the latest successful attach, which removed() compares with the device
// that left.
std::atomic<unsigned> g_att_path{0};
std::atomic<unsigned> g_att_devno{0};
// While set, failed attaches are not logged; the retry loop in usb_open would otherwise repeat the
// message for each interface on each try.
std::atomic<int> g_quiet{0};
std::atomic<int> g_closing{0};

vyn_clock g_clock;
void (*g_pause)(unsigned) = sleep_ms;

// Records are only appended until connect_stack empties the table, so an index below this count
// stays valid for as long as the connection is kept.
unsigned count() {
  pthread_mutex_lock(&g_table_lock);
  unsigned n = g_count;
  pthread_mutex_unlock(&g_table_lock);
  return n;
}

// Hands out a copy, so the caller needs no lock afterwards. When k is out of range, *out is left
// untouched.
bool record(unsigned k, usbd_device_instance_t* out) {
  pthread_mutex_lock(&g_table_lock);
  bool ok = k < g_count;
  if (ok) *out = g_table[k];
  pthread_mutex_unlock(&g_table_lock);
  return ok;
}

// The newest record of device (path, devno) with that configuration and interface.
bool find_record(unsigned path, unsigned devno, uint32_t config, uint32_t iface,
                 usbd_device_instance_t* out) {
  bool found = false;
  pthread_mutex_lock(&g_table_lock);
  // Runs backwards because the same interface can be recorded more than once and the latest entry
  // must win. With three records k takes the values 2, 1, 0, and the test before the decrement
  // ends the unsigned loop.
  for (unsigned k = g_count; k-- > 0 && !found;) {
    const usbd_device_instance_t& r = g_table[k];
    if (r.path == path && r.devno == devno && r.config == config && r.iface == iface) {
      *out = r;
      found = true;
    }
  }
  pthread_mutex_unlock(&g_table_lock);
  return found;
}

// Waits for an insertion after the first `before` records: checks every 100 ms, `checks` times,
// ends early on g_stop; after a new one a second more, so that the device's other interfaces are
// reported too.
bool wait_for(unsigned before, unsigned checks) {
  for (unsigned k = 0; k < checks && !g_stop; ++k) {
    if (count() > before) {
      g_pause(1000);
      return true;
    }
    g_pause(100);
  }
  // A record that came in during the last pause still counts.
  return count() > before;
}

// On success the device becomes the one whose removal is watched. On failure *dev is null, so
// callers can test the handle itself.
bool attach(usb_phone* phone, const usbd_device_instance_t& rec, struct usbd_device** dev) {
  usbd_device_instance_t inst = rec;
  int rc = usbd_attach(phone->conn, &inst, 0, dev);
  if (rc != 0) {
    *dev = nullptr;
    if (!g_quiet)
      say("usb: attach to configuration %u interface %u: %s", static_cast<unsigned>(rec.config),
          static_cast<unsigned>(rec.iface), strerror(rc));
    return false;
  }
  g_att_path = rec.path;
  g_att_devno = rec.devno;
  return true;
}

// Any interface of the newest device: its records in arrival order. The records of other
// devices are left alone, so the request and the removal watch never go to another device.
bool attach_newest(usb_phone* phone, struct usbd_device** dev, usbd_device_instance_t* got) {
  usbd_device_instance_t newest;
  // The count is read once, so records that arrive during the loop are not considered in this
  // call.
  unsigned n = count();
  if (n == 0 || !record(n - 1, &newest)) return false;
  for (unsigned k = 0; k < n; ++k) {
    usbd_device_instance_t r;
    if (!record(k, &r) || r.path != newest.path || r.devno != newest.devno) continue;
    if (attach(phone, r, dev)) {
      *got = r;
      return true;
    }
  }
  return false;
}

// Attaches to interface `iface` of the CarPlay configuration of the attached device, `tries`
// times 200 ms apart.
bool attach_iface(usb_phone* phone, const usbd_device_instance_t& base, uint8_t iface,
                  struct usbd_device** dev) {
  // Thirty tries with 200 ms pauses give an interface that is still held about six seconds to come
  // free.
  for (int t = 0; t < 30 && !g_stop; ++t) {
    usbd_device_instance_t r;
    // The lookup is repeated on each try, so a record reported late is used once it is there.
    // Until then one is made from the attached device's record with the configuration, interface
    // and alternate replaced.
    if (!find_record(base.path, base.devno, phone->config, iface, &r)) {
      r = base;
      r.config = phone->config;
      r.iface = iface;
      r.alternate = 0;
    }
    if (attach(phone, r, dev)) return true;
    g_pause(200);
  }
  return false;
}

// The condition variable uses the monotonic clock because the deadlines in abort_and_wait and
// usb_xfer are computed from it; a change of the wall clock then neither cuts a wait short nor
// stretches it.
void pipe_init(usb_pipe* p) {
  pthread_mutex_init(&p->m, nullptr);
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(&p->cv, &a);
  pthread_condattr_destroy(&a);
  // Tells usb_xfer and usb_close that the mutex may be locked, and pipe_free that there is
  // something to destroy.
  p->ready = 1;
}

// Called by the stack when a queued transfer ends; handle is the usb_pipe that usb_xfer passed
// along. It sets done but leaves busy alone, so the result waits in the pipe until a usb_xfer call
// collects it.
void completed(struct usbd_urb* urb, struct usbd_pipe*, void* handle) {
  usb_pipe* p = static_cast<usb_pipe*>(handle);
  uint32_t status = 0, len = 0;
  usbd_urb_status(urb, &status, &len);
  pthread_mutex_lock(&p->m);
  p->status = status;
  p->len = len;
  p->done = 1;
  pthread_cond_broadcast(&p->cv);
  pthread_mutex_unlock(&p->m);
}

// Opens the pipe of an endpoint descriptor with its request block and DMA buffer.
int pipe_open(struct usbd_device* dev, usbd_endpoint_descriptor_t* e, usb_pipe* p,
              uint32_t size, int* rc) {
  *rc = usbd_open_pipe(dev, reinterpret_cast<usbd_descriptors_t*>(e), &p->handle);
  if (*rc != 0) {
    p->handle = nullptr;
    return -1;
  }
  p->in = (e->bEndpointAddress & USB_ENDPOINT_IN) != 0;
  // The low two bits of bmAttributes hold the transfer type; usb_xfer uses this flag to choose
  // between interrupt and bulk setup.
  p->intr = (e->bmAttributes & 3) == USB_ATTRIB_INTERRUPT;
  p->urb = usbd_alloc_urb(nullptr);
  p->buf = static_cast<uint8_t*>(usbd_alloc(size));
  p->size = size;
  // *rc is still 0 here, which lets open_bulk report a lack of memory instead of an error text.
  // Whatever was obtained stays in the pipe for pipe_free.
  if (p->urb == nullptr || p->buf == nullptr) return -1;
  pipe_init(p);
  return 0;
}

// When `pipe` has a transfer queued: aborts it and waits up to `ms` for its end. True when it
// ended (or none was queued).
bool abort_and_wait(usb_pipe* p, unsigned ms) {
  pthread_mutex_lock(&p->m);
  // A transfer that has ended but was not collected yet has busy and done both set and needs no
  // abort.
  bool queued = p->busy && !p->done;
  // Marked before the abort is issued, so that usb_xfer can tell an abort of ours from one that
  // came from elsewhere.
  if (queued) p->aborted = 1;
  pthread_mutex_unlock(&p->m);
  if (!queued) return true;
  // Called without the mutex, since completed() needs it to report the end of the transfer.
  usbd_abort_pipe(p->handle);
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // pthread_cond_timedwait requires tv_nsec below one second. For example, 700000000 ns plus 500
  // ms gives 1200000000, which becomes one second more and 200000000 ns.
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&p->m);
  // The flag is tested before each wait, so a completion that came before this point is not missed
  // and a spurious wakeup does no harm.
  while (!p->done)
    if (pthread_cond_timedwait(&p->cv, &p->m, &until) == ETIMEDOUT) break;
  bool ended = p->done != 0;
  pthread_mutex_unlock(&p->m);
  return ended;
}

// Copes with a pipe that was opened only partway, as each member is tested before its release. The
// pipe must have no transfer queued and no thread inside usb_xfer, because its buffer and mutex go
// away here.
void pipe_free(usb_pipe* p) {
  if (p->urb) usbd_free_urb(p->urb);  // before its pipe
  if (p->handle) usbd_close_pipe(p->handle);
  if (p->buf) usbd_free(p->buf);
  if (p->ready) {
    pthread_mutex_destroy(&p->m);
    pthread_cond_destroy(&p->cv);
  }
  *p = usb_pipe();
}

// One NCM class request on the default pipe of `dev`: the bytes moved, or -1.
int ncm_request(struct usbd_device* dev, uint8_t rtype, uint8_t request, uint16_t value,
                uint16_t index, void* data, uint32_t len) {
  usbd_pipe* control = nullptr;
  // The device descriptor stands for the default control pipe, so opening a pipe on it gives the
  // channel for class requests.
  usbd_descriptors_t* d = usbd_parse_descriptors(dev, nullptr, USB_DESC_DEVICE, 0, nullptr);
  int rc = d ? usbd_open_pipe(dev, d, &control) : ENODEV;
  uint32_t status = 0, moved = 0;
  usbd_urb* urb = rc == 0 ? usbd_alloc_urb(nullptr) : nullptr;
  void* buf = len ? usbd_alloc(len) : nullptr;
  if (rc == 0 && (urb == nullptr || (len && buf == nullptr))) rc = ENOMEM;
  if (rc == 0) {
    // Bit 0x80 of the request type means device to host. So 0xA1 reads, 0x21 with data writes, and
    // 0x21 with length 0 has no data stage at all.
    uint32_t dir = (rtype & 0x80) ? (URB_DIR_IN | URB_SHORT_XFER_OK)
                                  : (len ? URB_DIR_OUT : URB_DIR_NONE);
    // The transfer works on memory from usbd_alloc, so the caller's bytes are copied in before a
    // write and out after a read.
    if (buf && !(rtype & 0x80)) memcpy(buf, data, len);
    rc = usbd_setup_vendor(urb, dir, request, rtype, value, index, buf, len);
    // Without a callback usbd_io blocks until the request ends, here for at most 1000 ms, so the
    // buffers can be released right below.
    if (rc == 0) rc = usbd_io(urb, control, nullptr, nullptr, 1000);
    if (rc == 0) {
      usbd_urb_status(urb, &status, &moved);
      if ((status & USBD_STATUS_CMP_ERR) != 0) rc = EIO;
      else if ((rtype & 0x80) && moved) memcpy(data, buf, moved);
    }
  }
  if (urb) usbd_free_urb(urb);
  if (buf) usbd_free(buf);
  if (control) usbd_close_pipe(control);
  if (rc != 0) {
    say("usb: NCM request %02x: %s, status %08x", request, strerror(rc), status);
    return -1;
  }
  return static_cast<int>(moved);
}

// The MAC address from the NCM communication interface's Ethernet descriptor and its string.
bool phone_mac(usb_phone* phone, struct usbd_device* dev) {
  usbd_desc_node* node = nullptr;
  if (!usbd_interface_descriptor(dev, phone->config, phone->comm_iface, 0, &node)) return false;
  // Goes through the interface's class-specific descriptors until there are no more or the
  // Ethernet one with a string turns up.
  for (int k = 0;; ++k) {
    usbd_descriptors_t* cs = usbd_parse_descriptors(dev, node, USB_DESC_CS_INTERFACE, k, nullptr);
    if (cs == nullptr) return false;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(cs);
    // A descriptor of three bytes or fewer has no b[3], and string index 0 means that there is no
    // string.
    if (b[0] <= 3 || b[2] != 0x0F || b[3] == 0) continue;
    const char* s = usbd_string(dev, b[3], 0);
    if (s == nullptr || strlen(s) < 12) return false;
    unsigned v[6];
    for (int i = 0; i < 6; ++i) {
      // The string holds twelve hex digits, two for each byte: "0A1B2C3D4E5F" gives 0x0A, 0x1B and
      // so on. For a pair such as "G1" strtoul stops at the G, *end is not the terminator, and the
      // address is refused.
      char pair[3] = {s[2 * i], s[2 * i + 1], '\0'};
      char* end = nullptr;
      v[i] = static_cast<unsigned>(strtoul(pair, &end, 16));
      if (*end != '\0' || pair[0] == '\0') return false;
    }
    // Copied only after all six pairs have parsed, so a bad string leaves the record's address as
    // it was, and step 16 of usb_open makes one up.
    for (int i = 0; i < 6; ++i) phone->mac[i] = static_cast<uint8_t>(v[i]);
    phone->mac_from_phone = 1;
    say("usb: NCM MAC address %s", s);
    return true;
  }
}

// Step 10: the CarPlay configuration selected and its interfaces reported.
int select_carplay(usb_phone* phone, struct usbd_device* dev, const usbd_device_instance_t& at) {
  // The result is only logged. What decides is whether a record of the multiplexor interface in
  // the new configuration appears within about three seconds; a return of 1 asks the caller to
  // connect to the stack again.
  int rc = usbd_select_config(dev, phone->config);
  say("usb: select configuration %u: %s", phone->config, rc == 0 ? "OK" : strerror(rc));
  usbd_device_instance_t r;
  for (int k = 0; k < 30 && !g_stop; ++k) {
    if (find_record(at.path, at.devno, phone->config, phone->mux_iface, &r)) return 0;
    g_pause(100);
  }
  if (find_record(at.path, at.devno, phone->config, phone->mux_iface, &r)) return 0;
  say("usb: the new interfaces were not reported: connecting to the USB stack again");
  return 1;
}

bool connect_stack(usb_phone* phone) {
  // Only the vendor is fixed; the wildcards leave product, class, subclass and protocol open.
  usbd_device_ident_t ident = {0x05AC, USBD_CONNECT_WILDCARD, USBD_CONNECT_WILDCARD,
                               USBD_CONNECT_WILDCARD, USBD_CONNECT_WILDCARD};
  usbd_funcs_t funcs = {_USBDI_NFUNCS, inserted, removed, nullptr};
  usbd_connect_parm_t parm = {};
  parm.vusb = USB_VERSION;
  parm.vusbd = USBD_VERSION;
  parm.ident = &ident;
  parm.funcs = &funcs;
  parm.connect_wait = 1;
  pthread_mutex_lock(&g_table_lock);
  // Emptied before the connection is made, because inserted() can run as soon as it exists and a
  // later reset could drop fresh records.
  g_count = 0;
  pthread_mutex_unlock(&g_table_lock);
  int rc = usbd_connect(&parm, &phone->conn);
  if (rc != 0) {
    phone->conn = nullptr;
    say("usb: connection to the USB stack failed: %s", strerror(rc));
    return false;
  }
  return true;
}

// Whole decimal number right after `key` in `line`, or -1.
long number_after(const char* line, const char* key) {
  const char* p = strstr(line, key);
  if (p == nullptr) return -1;
  p += strlen(key);
  // strtol would accept leading blanks and a sign, so the first character must be a digit:
  // "devno=5," gives 5, while "devno=-5" and "devno= 5" give -1.
  if (*p < '0' || *p > '9') return -1;
  errno = 0;
  long v = strtol(p, nullptr, 10);
  // errno is set when the number does not fit a long, and that counts as no number.
  return errno == 0 ? v : -1;
}

}  // namespace

// Replaces the clock and the pause used while opening; a null pause brings back sleep_ms. The
// timeouts of usb_xfer do not depend on either.
void usb_set_clock(vyn_clock now, void (*pause)(unsigned ms)) {
  g_clock = now;
  g_pause = pause ? pause : sleep_ms;
}

void inserted(struct usbd_connection*, usbd_device_instance_t* inst) {
  say("usb: %04x:%04x device %u configuration %u interface %u",
      static_cast<unsigned>(inst->ident.vendor), static_cast<unsigned>(inst->ident.device),
      static_cast<unsigned>(inst->devno), static_cast<unsigned>(inst->config),
      static_cast<unsigned>(inst->iface));
  pthread_mutex_lock(&g_table_lock);
  // With 64 records held, further insertions are logged but not stored.
  if (g_count < kTableSize) g_table[g_count++] = *inst;
  pthread_mutex_unlock(&g_table_lock);
}

void removed(struct usbd_connection*, usbd_device_instance_t* inst) {
  if (!g_armed || inst->path != g_att_path || inst->devno != g_att_devno) return;
  // A removal can be reported more than once for a device with several interfaces; the exchange
  // lets only the first report through to the log.
  if (g_gone.exchange(1) == 0) say("usb: the iPhone was unplugged");
}

bool usb_gone() { return g_gone != 0; }

// Returns 0 when a configuration has all three interfaces, otherwise -1 with the outputs
// untouched. The search does not stop at the first match, so if configurations 4 and 5 both
// qualify, 5 is returned.
int find_carplay(struct usbd_device* dev, uint8_t* config, uint8_t* mux, uint8_t* comm,
                 uint8_t* data) {
  int found = -1;
  for (int c = 1; c <= 16; ++c) {
    if (usbd_configuration_descriptor(dev, static_cast<uint8_t>(c), nullptr) == nullptr) continue;
    // Reset for each configuration, so that interface numbers from two configurations are never
    // mixed.
    int m = -1, n = -1, d = -1;
    for (int i = 0; i < 16; ++i) {
      usbd_interface_descriptor_t* id = usbd_interface_descriptor(dev, c, i, 0, nullptr);
      if (id == nullptr) continue;
      if (id->bInterfaceClass == 0xFF && id->bInterfaceSubClass == 0xFE &&
          id->bInterfaceProtocol == 2)
        m = i;
      if (n < 0 && id->bInterfaceClass == 2 && id->bInterfaceSubClass == 0x0D) n = i;
    }
    // The data interface must directly follow the communication interface: with NCM at 2,
    // interface 3 has to be of class 0x0A.
    if (n >= 0 && n + 1 < 16) {
      usbd_interface_descriptor_t* id = usbd_interface_descriptor(dev, c, n + 1, 0, nullptr);
      if (id && id->bInterfaceClass == 0x0A) d = n + 1;
    }
    if (m >= 0 && n >= 0 && d >= 0) {
      *config = static_cast<uint8_t>(c);
      *mux = static_cast<uint8_t>(m);
      *comm = static_cast<uint8_t>(n);
      *data = static_cast<uint8_t>(d);
      found = 0;
    }
  }
  return found;
}

// Returns 0, an error number, or -1 when the control pipe cannot be opened. usb_open does not look
// at the result; it judges success by whether a new insertion follows.
int carplay_request(struct usbd_device* dev, uint32_t* back) {
  *back = 0;
  usbd_pipe* control = nullptr;
  usbd_descriptors_t* d = usbd_parse_descriptors(dev, nullptr, USB_DESC_DEVICE, 0, nullptr);
  if (d == nullptr || usbd_open_pipe(dev, d, &control) != 0) {
    say("usb: no control pipe");
    return -1;
  }
  uint8_t* buf = static_cast<uint8_t*>(usbd_alloc(8));
  usbd_urb* urb = usbd_alloc_urb(nullptr);
  int rc = buf && urb ? 0 : ENOMEM;
  if (rc == 0) {
    memset(buf, 0, 8);
    // A vendor request that reads at most one byte from the device; the byte's value is not
    // examined, only its count goes back to the caller.
    rc = usbd_setup_vendor(urb, URB_DIR_IN | URB_SHORT_XFER_OK, 0x52, 0xC0, 0, 4, buf, 1);
  }
  if (rc == 0) rc = usbd_io(urb, control, nullptr, nullptr, 1000);
  if (rc == 0) {
    uint32_t status = 0;
    usbd_urb_status(urb, &status, back);
    if ((status & USBD_STATUS_CMP_ERR) != 0) rc = EIO;
  }
  say("usb: CarPlay request (vendor 0x52): result %d, %u byte(s) back", rc, *back);
  if (urb) usbd_free_urb(urb);
  if (buf) usbd_free(buf);
  usbd_close_pipe(control);
  return rc;
}

// Gives the process number at the start of a listing line, or -1 unless the line has "-dipod" and
// names exactly this bus and device. For bus 0 and device 5, a line starting with 4123 and
// containing "-dipod busno=0,devno=5" gives 4123; for device 6 it gives -1.
long ipod_handler_pid(const char* line, unsigned bus, unsigned devno) {
  if (strstr(line, "-dipod") == nullptr) return -1;
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return -1;
  errno = 0;
  long pid = strtol(p, nullptr, 10);
  // Zero and negative numbers must not get through, because kill() takes them as process groups.
  if (errno != 0 || pid <= 0) return -1;
  long b = number_after(line, "busno="), d = number_after(line, "devno=");
  if (b < 0 || d < 0 || static_cast<unsigned long>(b) != bus ||
      static_cast<unsigned long>(d) != devno)
    return -1;
  return pid;
}

// Returns how many processes were signalled, or -1 when the listing failed and none had been
// found. It blocks for up to about three seconds while they exit.
int end_ipod_handler(unsigned bus, unsigned devno) {
  FILE* f = popen("pidin arg", "re");
  if (f == nullptr) {
    say("usb: pidin did not run");
    return -1;
  }
  pid_t pids[8];
  int n = 0;
  char line[1024];
  const pid_t self = getpid();
  bool rest = false;  // inside a line longer than the buffer: its rest is no line of its own
  while (fgets(line, sizeof line, f) != nullptr) {
    bool continued = rest;
    rest = strchr(line, '\n') == nullptr;
    if (continued) continue;
    long pid = ipod_handler_pid(line, bus, devno);
    // Leaves this process out and stops signalling once the eight slots of pids are used.
    if (pid <= 0 || pid == self || n >= 8) continue;
    size_t len = strcspn(line, "\n");
    say("usb: ending the car's iPod handler: %.160s", std::string(line, len).c_str());
    kill(static_cast<pid_t>(pid), SIGTERM);
    pids[n++] = static_cast<pid_t>(pid);
  }
  int st = pclose(f);
  if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    say("usb: pidin did not run");
    // Processes signalled before the listing failed are still waited for below.
    if (n == 0) return -1;
  }
  for (int k = 0; k < 30; ++k) {
    bool any = false;
    // Signal 0 delivers nothing and only checks whether the process still exists.
    for (int i = 0; i < n; ++i) any = any || kill(pids[i], 0) == 0;
    if (!any) return n;
    sleep_ms(100);
  }
  for (int i = 0; i < n; ++i)
    if (kill(pids[i], 0) == 0) {
      say("usb: process %d still there: SIGKILL", static_cast<int>(pids[i]));
      kill(pids[i], SIGKILL);
    }
  return n;
}

int open_bulk(struct usbd_device* dev, uint8_t config, uint8_t iface, uint8_t alt, usb_pipe* in,
              usb_pipe* out, uint32_t size) {
  usbd_desc_node* node = nullptr;
  usbd_endpoint_descriptor_t *ein = nullptr, *eout = nullptr;
  if (usbd_interface_descriptor(dev, config, iface, alt, &node) != nullptr) {
    for (int k = 0;; ++k) {
      usbd_descriptors_t* e = usbd_parse_descriptors(dev, node, USB_DESC_ENDPOINT, k, nullptr);
      if (e == nullptr) break;
      // Other endpoint types are passed over; if a direction has several bulk endpoints, the last
      // one is taken.
      if ((e->endpoint.bmAttributes & 3) != USB_ATTRIB_BULK) continue;
      if (e->endpoint.bEndpointAddress & USB_ENDPOINT_IN) ein = &e->endpoint;
      else eout = &e->endpoint;
    }
  }
  if (ein == nullptr || eout == nullptr) {
    say("usb: interface %u alternate %u has no bulk pipes", iface, alt);
    return -1;
  }
  int rc = 0;
  // The OUT pipe is tried only when the IN pipe opened. If the second fails, the first stays open
  // in its usb_pipe until usb_close.
  bool ok = pipe_open(dev, ein, in, size, &rc) == 0 && pipe_open(dev, eout, out, size, &rc) == 0;
  say("usb: interface %u pipes %02x in / %02x out: %s", iface, ein->bEndpointAddress,
      eout->bEndpointAddress, ok ? "open" : rc ? strerror(rc) : "no memory");
  return ok ? 0 : -1;
}

// Returns 0 with all bulk pipes open, or -1 with whatever was obtained left in *phone for
// usb_close. The record is overwritten without releasing anything, so one that is in use has to be
// closed first.
int usb_open(usb_phone* phone, unsigned seconds) {
  // 1. A clear record and a connection to the stack.
  *phone = usb_phone();
  g_gone = 0;
  g_armed = 0;
  g_quiet = 0;
  g_closing = 0;
  if (!connect_stack(phone)) return -1;

  // 2. The first insertion.
  say("usb: waiting up to %u s for an iPhone", seconds);
  // wait_for checks every 100 ms, so 30 seconds make 300 checks.
  if (!wait_for(0, seconds * 10)) {
    say("usb: no iPhone");
    return -1;
  }

  // 3. The bus settles: the count stays the same for 2 s (at most 10 s).
  {
    // since moves on with each change of the count, while start stays and bounds the whole wait.
    // If the last record comes 1500 ms after the start, the loop ends at about 3500 ms.
    int64_t start = g_clock.now(), since = start;
    unsigned last = count();
    while (!g_stop && g_clock.now() - since < 2000 && g_clock.now() - start < 10000) {
      g_pause(100);
      unsigned n = count();
      if (n != last) {
        last = n;
        since = g_clock.now();
      }
    }
  }

  // 4. Several device numbers: the newest record is the iPhone as it is now.
  {
    // At least one record exists because wait_for succeeded, so n - 1 is a valid index.
    unsigned n = count(), distinct = 0;
    usbd_device_instance_t newest;
    record(n - 1, &newest);
    for (unsigned k = 0; k < n; ++k) {
      usbd_device_instance_t r;
      record(k, &r);
      bool seen = false;
      for (unsigned j = 0; j < k && !seen; ++j) {
        usbd_device_instance_t q;
        record(j, &q);
        // A device is known by path and number together: records (0,3), (0,3), (0,4) make two
        // devices. The total only serves the message; attach_newest finds the newest by itself.
        seen = q.devno == r.devno && q.path == r.path;
      }
      if (!seen) ++distinct;
    }
    if (distinct > 1)
      say("usb: the iPhone re-connected (%u device numbers seen), using device %u", distinct,
          static_cast<unsigned>(newest.devno));
  }

  // 5. Attach to an interface; when every one is held, end the car's iPod handler.
  struct usbd_device* dev = nullptr;
  usbd_device_instance_t at;
  if (!attach_newest(phone, &dev, &at)) {
    usbd_device_instance_t newest;
    record(count() - 1, &newest);
    g_quiet = 1;
    end_ipod_handler(newest.path, newest.devno);
    bool ok = false;
    // Up to 100 tries with 100 ms pauses. Each tenth failure looks for handlers again, so one
    // started in the meantime is ended too.
    for (int t = 1; t <= 100 && !g_stop && !ok; ++t) {
      g_pause(100);
      ok = attach_newest(phone, &dev, &at);
      if (!ok && t % 10 == 0) end_ipod_handler(newest.path, newest.devno);
    }
    g_quiet = 0;
    if (!ok) {
      say("usb: every interface of the iPhone is held");
      return -1;
    }
    say("usb: interface %u free now", static_cast<unsigned>(at.iface));
  }
  // Kept in the record so that usb_close detaches it if a later step fails.
  phone->first_dev = dev;

  // 7. The CarPlay configuration, after the request when the phone does not show it yet.
  if (find_carplay(dev, &phone->config, &phone->mux_iface, &phone->comm_iface,
                   &phone->data_iface) != 0) {
    uint32_t back = 0;
    // Taken before the request, since it is also the index of the first record that arrives after
    // it: with 6 records now, the returning phone begins at index 6.
    unsigned before = count();
    carplay_request(dev, &back);
    usbd_detach(dev);
    // Cleared together with the detach, so that usb_close does not detach the same handle again.
    phone->first_dev = dev = nullptr;
    bool ok = wait_for(before, 150);
    usbd_device_instance_t r;
    // Attaching again also moves the removal watch to the phone's new device number.
    ok = ok && record(before, &r) && attach(phone, r, &dev);
    if (ok) {
      at = r;
      phone->first_dev = dev;
      ok = find_carplay(dev, &phone->config, &phone->mux_iface, &phone->comm_iface,
                        &phone->data_iface) == 0;
    }
    if (!ok) {
      say("usb: no CarPlay configuration (multiplexor + NCM) after the request");
      return -1;
    }
  }

  // 8.
  say("usb: CarPlay configuration %u: multiplexor interface %u, NCM interfaces %u / %u",
      phone->config, phone->mux_iface, phone->comm_iface, phone->data_iface);

  // 9. The MAC address from the phone.
  if (!phone_mac(phone, dev)) say("usb: no NCM MAC address in the descriptors");

  // 10. The configuration selected; a handle that is already one of its interfaces is kept.
  if (at.config != phone->config) {
    int r = select_carplay(phone, dev, at);
    usbd_detach(dev);  // it belongs to the configuration before
    phone->first_dev = dev = nullptr;
    // The new connection starts with an empty table, and up to 50 checks wait for the phone to be
    // reported again.
    if (r != 0) {
      usbd_disconnect(phone->conn);
      phone->conn = nullptr;
      if (!connect_stack(phone) || !wait_for(0, 50)) return -1;
    }
  } else if (at.iface == phone->mux_iface) {
    phone->mux_dev = dev;
    // The handle changes owner: it may sit in only one field, because usb_close detaches each
    // field that is set.
    phone->first_dev = nullptr;
  } else if (at.iface == phone->data_iface) {
    phone->data_dev = dev;
    phone->first_dev = nullptr;
  }

  // 11. The multiplexor.
  if (phone->mux_dev == nullptr && !attach_iface(phone, at, phone->mux_iface, &phone->mux_dev)) {
    say("usb: the multiplexor interface %u is not there", phone->mux_iface);
    return -1;
  }
  if (open_bulk(phone->mux_dev, phone->config, phone->mux_iface, 0, &phone->mux_in,
                &phone->mux_out, kMuxBuffer) != 0)
    return -1;

  // 12. The NCM data interface.
  if (phone->data_dev == nullptr &&
      !attach_iface(phone, at, phone->data_iface, &phone->data_dev)) {
    say("usb: the NCM data interface %u is not there (held by another driver?)",
        phone->data_iface);
    return -1;
  }

  // 13. NCM parameters: none of these stop the start-up.
  {
    uint8_t p[28] = {};
    // The request travels over the multiplexor's handle because the default pipe belongs to the
    // whole device; the index argument names the communication interface it is meant for.
    int n = ncm_request(phone->mux_dev, 0xA1, 0x80, 0, phone->comm_iface, p, sizeof p);
    if (n >= 28) {
      uint16_t formats = get16le(p + 2);
      uint32_t in_max = get32le(p + 4);
      say("usb: NCM formats %04x, in: max %u, divisor %u, remainder %u, alignment %u; out: max "
          "%u, divisor %u, remainder %u, alignment %u, %u datagrams",
          formats, in_max, get16le(p + 8), get16le(p + 10), get16le(p + 12), get32le(p + 16),
          get16le(p + 20), get16le(p + 22), get16le(p + 24), get16le(p + 26));
      // Bit 1 says that the phone also supports the 32-bit format, so the 16-bit one is chosen
      // explicitly only when there is a choice.
      if (formats & 2) {
        int r = ncm_request(phone->mux_dev, 0x21, 0x84, 0, phone->comm_iface, nullptr, 0);
        say("usb: NCM 16-bit format: %s", r >= 0 ? "set" : "not set");
      }
      // The input size can only shrink here: a phone limit of 8192 lowers a larger in_size to
      // 8192, and a limit of 0 is ignored.
      if (in_max != 0 && in_max < phone->in_size) phone->in_size = in_max;
    } else {
      say("usb: no NCM parameters (%d bytes)", n);
    }
    uint8_t size[4];
    put32le(size, phone->in_size);
    int r = ncm_request(phone->mux_dev, 0x21, 0x86, 0, phone->comm_iface, size, sizeof size);
    say("usb: NCM input size %u: %s", phone->in_size, r >= 0 ? "set" : "not set");
  }

  // 14. Notifications: the communication interface's interrupt IN.
  {
    usbd_device_instance_t r = at;
    // Without a record of its own, the interface is addressed through the attached device's record
    // with configuration and interface replaced.
    if (!find_record(at.path, at.devno, phone->config, phone->comm_iface, &r)) {
      r.config = phone->config;
      r.iface = phone->comm_iface;
    }
    if (attach(phone, r, &phone->comm_dev)) {
      usbd_desc_node* node = nullptr;
      usbd_endpoint_descriptor_t* e = nullptr;
      if (usbd_interface_descriptor(phone->comm_dev, phone->config, phone->comm_iface, 0, &node))
        for (int k = 0; e == nullptr; ++k) {
          usbd_descriptors_t* d =
              usbd_parse_descriptors(phone->comm_dev, node, USB_DESC_ENDPOINT, k, nullptr);
          if (d == nullptr) break;
          if ((d->endpoint.bmAttributes & 3) == USB_ATTRIB_INTERRUPT &&
              (d->endpoint.bEndpointAddress & USB_ENDPOINT_IN))
            e = &d->endpoint;
        }
      if (e != nullptr) {
        int rc = 0;
        int ok = pipe_open(phone->comm_dev, e, &phone->ncm_notify, kNotifyBuffer, &rc);
        say("usb: NCM notifications %02x: %s", e->bEndpointAddress,
            phone->ncm_notify.handle ? "open" : strerror(rc));
        // Notifications are optional: if anything is missing, this stays 0 and the start-up goes
        // on.
        phone->notify_ready = ok == 0 && phone->ncm_notify.urb && phone->ncm_notify.buf;
      }
    }
  }

  // 15. Alternate setting 1 of the NCM data interface and its pipes.
  {
    // The alternate setting has to be selected before its pipes are opened, because the bulk
    // endpoints belong to that setting.
    int rc = usbd_select_interface(phone->data_dev, phone->data_iface, phone->data_alt);
    say("usb: NCM data interface %u alternate %u: %s", phone->data_iface, phone->data_alt,
        rc == 0 ? "OK" : strerror(rc));
    if (rc != 0) return -1;
    if (open_bulk(phone->data_dev, phone->config, phone->data_iface, phone->data_alt,
                  &phone->ncm_in, &phone->ncm_out, phone->in_size + 2048) != 0)
      return -1;
  }

  // 16. A MAC address of our own: unicast, locally administered.
  if (!phone->mac_from_phone) {
    cp_random(phone->mac, sizeof phone->mac);
    // Clears the two low bits of the first byte, then sets the locally administered one: 0x5B
    // becomes 0x58 and then 0x5A.
    phone->mac[0] = static_cast<uint8_t>((phone->mac[0] & 0xFC) | 0x02);
  }

  // 17.
  g_armed = 1;
  return 0;
}

// Returns 0, ETIMEDOUT, EINVAL for a pipe that cannot be used now, EIO, or the stack's own error
// from queueing. A read that times out stays queued and a later call collects it; a write that
// times out is aborted before the call returns.
int usb_xfer(usb_pipe* p, void* buffer, uint32_t size, unsigned timeout_ms,
             uint32_t* transferred) {
  uint32_t dummy = 0;
  uint32_t* out = transferred ? transferred : &dummy;
  *out = 0;
  if (p == nullptr || p->handle == nullptr || !p->ready || size > p->size || g_closing)
    return EINVAL;
  pthread_mutex_lock(&p->m);
  // Bytes left over from a transfer collected into a smaller buffer go first.
  if (p->in && p->kept > 0) {
    uint32_t n = size < p->kept ? size : p->kept;
    memcpy(buffer, p->buf + p->kept_at, n);
    p->kept_at += n;
    p->kept -= n;
    pthread_mutex_unlock(&p->m);
    *out = n;
    return 0;
  }
  if (g_gone && !p->busy) {
    pthread_mutex_unlock(&p->m);
    return EINVAL;
  }
  // A write pipe is still busy only when an earlier write did not end; its buffer may be in use by
  // the stack and must not be overwritten.
  if (!p->in && p->busy) {
    pthread_mutex_unlock(&p->m);
    return EIO;
  }
  if (!p->busy) {
    if (!p->in) memcpy(p->buf, buffer, size);
    // Reset before queueing, as the completion may arrive before the mutex is taken again.
    p->done = 0;
    p->aborted = 0;
    uint32_t flags = p->in ? (URB_DIR_IN | URB_SHORT_XFER_OK) : URB_DIR_OUT;
    int rc = p->intr ? usbd_setup_interrupt(p->urb, flags, p->buf, size)
                     : usbd_setup_bulk(p->urb, flags, p->buf, size);
    if (rc == 0) {
      // Set before the mutex is released, so that usb_close sees the transfer and can abort it.
      p->busy = 1;
      // The completion takes the pipe's mutex: it is released while the transfer is queued.
      pthread_mutex_unlock(&p->m);
      rc = usbd_io(p->urb, p->handle, completed, p, 0);
      pthread_mutex_lock(&p->m);
      if (rc != 0) p->busy = 0;
    }
    if (rc != 0) {
      pthread_mutex_unlock(&p->m);
      return rc;
    }
  }
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += timeout_ms / 1000;
  until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (!p->done)
    if (pthread_cond_timedwait(&p->cv, &p->m, &until) == ETIMEDOUT) break;
  bool ours = false;  // ended by our own abort
  if (!p->done) {
    if (p->in) {
      pthread_mutex_unlock(&p->m);
      return ETIMEDOUT;  // still queued: the next call collects it
    }
    // abort_and_wait locks the mutex itself.
    pthread_mutex_unlock(&p->m);
    if (!abort_and_wait(p, 2000)) {
      say("usb: a write did not end after its abort; ending the session");
      // The pipe stays busy, so later writes on it are turned away with EIO.
      g_stop = 1;
      return EIO;
    }
    pthread_mutex_lock(&p->m);
    ours = true;
  }
  p->busy = 0;
  uint32_t status = p->status, len = p->len;
  uint32_t n = len;
  if (p->in) {
    // The reported length is held to the buffer size, so neither the copy nor the kept part can
    // run past the buffer.
    if (len > p->size) len = n = p->size;
    if (n > size) {
      p->kept_at = size;
      p->kept = n - size;
      n = size;
    }
    memcpy(buffer, p->buf, n);
  }
  // Also covers an abort issued by usb_close on another thread.
  ours = ours || p->aborted;
  pthread_mutex_unlock(&p->m);
  *out = n;
  // A write that finished without an error after our abort still counts as timed out; *out says
  // how much was moved.
  if ((status & USBD_STATUS_CMP_ERR) == 0) return ours && !p->in ? ETIMEDOUT : 0;
  // The pause keeps a caller that retries at once from spinning on reads that fail empty.
  if (p->in && len == 0 && (status & kPauseBits)) sleep_ms(50);
  if ((status & USBD_STATUS_TIMEOUT) || ((status & USBD_STATUS_ABORTED) && ours)) return ETIMEDOUT;
  // A stall halts the endpoint until it is cleared: clear it, so that one failed transfer stays
  // one (the callers retry).
  if (status & USBD_STATUS_STALL) usbd_reset_pipe(p->handle);
  return EIO;
}

void usb_close(usb_phone* phone) {
  // Set before the aborts, so that later usb_xfer calls are refused and cannot queue new work.
  g_closing = 1;
  usb_pipe* pipes[5] = {&phone->mux_in, &phone->mux_out, &phone->ncm_in, &phone->ncm_out,
                        &phone->ncm_notify};
  unsigned left = 0;
  // The second round catches a transfer queued by a usb_xfer call that had passed the closing
  // check just before the flag was set. left is counted afresh, so the message reflects the last
  // round only.
  for (int round = 0; round < 2; ++round) {
    if (round) sleep_ms(100);
    left = 0;
    for (usb_pipe* p : pipes)
      if (p->handle && p->ready && !abort_and_wait(p, 2000)) ++left;
  }
  if (left) say("usb: %u transfer(s) did not end before the disconnect", left);
  // Must come before pipe_free, because a completion writes into the usb_pipe and locks its mutex.
  if (phone->conn) usbd_disconnect(phone->conn);
  phone->conn = nullptr;
  // Nothing completes any more: the pipes and handles can go.
  for (usb_pipe* p : pipes) pipe_free(p);
  // Goes through the addresses of the fields, so that each handle is cleared in the record once it
  // is detached.
  for (usbd_device** d : {&phone->mux_dev, &phone->data_dev, &phone->comm_dev, &phone->first_dev})
    if (*d) {
      usbd_detach(*d);
      *d = nullptr;
    }
}
