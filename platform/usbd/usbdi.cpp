// USB host library stand-in: the client side of the virtual bus (see usbdi.h, usbd_wire.h).
#include "usbdi.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "usbd_wire.h"

using usbd_wire::DeviceRecord;
using usbd_wire::Msg;
using usbd_wire::Reader;
using usbd_wire::Writer;

// Client half of a socket protocol: C entry points encode requests, send them to the bus and
// usually wait for the answer. Once usbd_connect has done the greeting, one reader thread per
// connection takes every incoming message. It files replies under their sequence number, completes
// in-flight transfers and runs the client's callbacks. Callers and that thread meet in
// usbd_connection, under its mutex and condition variable. A transfer is set up, issued with
// usbd_io, and finished by onComplete. Attached devices hold copies of their descriptors, so
// descriptor lookups need no traffic. Pipes point at their device, so they must be closed before
// it is detached.
struct usbd_urb {
  uint8_t kind = 0;
  bool ready = false;  // set up
  // The low two bits give the direction (URB_DIR_*); the whole word also goes to the bus in
  // SUBMIT.
  uint32_t flags = 0;
  uint8_t setup[8] = {};
  // The caller's buffer, not owned here. For an IN transfer the reader thread writes into it, so
  // it must stay valid until the completion or until the block is freed.
  void* addr = nullptr;
  uint32_t len = 0;
  // status and actual come from the COMPLETE message and are zeroed by usbd_io when the block is
  // issued again.
  uint32_t status = 0;
  uint32_t actual = 0;
  bool busy = false;  // issued, completion not yet seen
  bool done = false;
  // Sequence number of the SUBMIT message, which is also the key in the connection's inflight map.
  uint32_t id = 0;
  usbd_completion_fn func = nullptr;
  void* handle = nullptr;
  struct usbd_pipe* pipe = nullptr;
};

// A descriptor inside the attachment's copies: the device descriptor (set == -1) or the bytes
// [at, end) of configuration set `set`, the descriptor itself first.
struct usbd_desc_node {
  int set = -1;
  size_t at = 0, end = 0;
};

struct usbd_device {
  // Set to null by usbd_disconnect while the device object lives on; calls that need the bus check
  // it first.
  struct usbd_connection* conn = nullptr;
  usbd_device_instance_t instance{};
  usbd_device_descriptor_t descriptor{};
  std::vector<std::vector<uint8_t>> configs;  // each configuration and what follows it
  std::deque<usbd_desc_node> nodes;           // handed out, kept until the detach
  std::string text;                           // the last usbd_string
  // Set by the reader thread when the bus reports the removal. The object and its descriptors stay
  // until usbd_detach.
  bool gone = false;
};

struct usbd_pipe {
  struct usbd_device* device = nullptr;
  uint8_t endpoint = 0;  // address; 0 is the control pipe
  uint8_t type = 0;      // bmAttributes & 3
};

struct usbd_connection {
  int fd = -1;
  // After the greeting this thread alone reads the socket, so whatever it runs, callbacks
  // included, holds up every reply and completion behind it.
  std::thread reader;
  // Guards nextSeq, replies, inflight, present, attached and dead while the reader runs, along
  // with the completion fields of blocks in flight.
  std::mutex m;
  // Notified when a reply is filed, when a transfer completes and when the stream ends. Several
  // callers may wait at once, so each wait tests its own condition.
  std::condition_variable cv;
  std::mutex wm;  // one writer at a time
  // Starts at 1 because the greeting uses sequence number 0.
  uint32_t nextSeq = 1;
  std::map<uint32_t, Msg> replies;
  // Borrowed pointers to issued blocks. Taking an entry out under the mutex is what stops a later
  // completion from touching the block or its buffer.
  std::map<uint32_t, usbd_urb*> inflight;
  usbd_funcs_t funcs{};
  bool filter = false;
  usbd_device_ident_t ident{};
  // Devices reported and not yet removed. A REMOVE message names no interfaces, so onRemove takes
  // them from here.
  std::vector<DeviceRecord> present;
  std::vector<usbd_device*> attached;
  // Set once when the reader loop ends and never cleared; it releases the waiters, and usbd_io
  // then refuses new transfers with EIO.
  bool dead = false;
  usbd_wire::Assembler incoming;  // bytes read but not yet taken as messages
};

namespace {

// Host-side faults the bus asked for at connection (set-up calls have no connection to ask).
std::mutex g_faults_lock;
std::vector<uint32_t> g_setup_faults;  // ordinal numbers of usbd_setup_bulk calls that fail
// Calls to usbd_setup_bulk since the last usbd_connect in this process, whichever connection they
// were meant for.
uint32_t g_bulk_setups = 0;

// Benchmarks that tell this library's share of a caller's thread from the caller's own set
// USBD_SUBMIT_CPU to a file: the processor time the callers' threads spent in usbd_io handing
// a data transfer to the bus (building and sending the request, and the wake of the bus that
// the send causes; not the wait for its acceptance or completion) is summed per direction from
// the last usbd_connect on and written there at usbd_disconnect as one line
// "in_submits=<n> in_submit_ns=<t> out_submits=<n> out_submit_ns=<t>".
std::atomic<bool> g_count_submits{false};
// Index 1 counts IN transfers and index 0 OUT transfers, here and in g_submit_ns.
std::atomic<uint32_t> g_submits[2];
std::atomic<long long> g_submit_ns[2];

// Processor time of the calling thread only, so two readings can be subtracted only if the same
// thread took both. 2 s and 5 ns give 2000000005.
long long threadCpuNs() {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Opens the file with "w", so each report replaces the one before. An unset or empty variable, or
// a file that can't be opened, means no report and no error.
void reportSubmits() {
  const char* path = std::getenv("USBD_SUBMIT_CPU");
  if (path == nullptr || *path == '\0') return;
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return;
  std::fprintf(f, "in_submits=%u in_submit_ns=%lld out_submits=%u out_submit_ns=%lld\n",
               g_submits[1].load(), g_submit_ns[1].load(), g_submits[0].load(),
               g_submit_ns[0].load());
  std::fclose(f);
}

// Limit for each reply and for the acceptance of a transfer; the wait for a completion has its own
// limit in usbd_io.
constexpr auto kReplyWait = std::chrono::seconds(5);

// Without a filter everything matches. Otherwise vendor and product come from the device, but
// class, subclass and protocol from the interface, so one interface of a device can match while
// another does not.
bool matches(const usbd_connection* c, const DeviceRecord& d, const usbd_wire::Interface& i) {
  if (!c->filter) return true;
  auto ok = [](uint32_t want, uint32_t have) {
    return want == USBD_CONNECT_WILDCARD || want == have;
  };
  return ok(c->ident.vendor, d.vendor) && ok(c->ident.device, d.product) &&
         ok(c->ident.dclass, i.cls) && ok(c->ident.subclass, i.subclass) &&
         ok(c->ident.protocol, i.protocol);
}

// Builds what a callback receives and usbd_attach later takes. The class triple is the
// interface's, in line with matches().
usbd_device_instance_t instanceOf(const DeviceRecord& d, const usbd_wire::Interface& i) {
  usbd_device_instance_t inst{};
  inst.path = d.bus;
  inst.devno = d.devno;
  inst.generation = d.generation;
  inst.ident.vendor = d.vendor;
  inst.ident.device = d.product;
  inst.ident.dclass = i.cls;
  inst.ident.subclass = i.subclass;
  inst.ident.protocol = i.protocol;
  inst.config = d.config;
  inst.iface = i.number;
  inst.alternate = 0;
  return inst;
}

// The write lock is held for the whole message so that bytes of two requests can't mix on the
// stream. It is separate from the state mutex, so the reader can still deliver while a sender
// blocks.
bool sendMsg(usbd_connection* c, uint8_t type, uint32_t seq, const std::vector<uint8_t>& body) {
  std::lock_guard<std::mutex> g(c->wm);
  return usbd_wire::send(c->fd, type, seq, body);
}

uint32_t newSeq(usbd_connection* c) {
  std::lock_guard<std::mutex> g(c->m);
  return c->nextSeq++;
}

// Sends a request and waits for the reply with the same sequence number.
bool call(usbd_connection* c, uint8_t type, const std::vector<uint8_t>& body, Msg* reply) {
  // The number is taken before sending and the mutex released again, since the reply may be filed
  // before the wait below begins; the condition then holds at once.
  uint32_t seq = newSeq(c);
  if (!sendMsg(c, type, seq, body)) return false;
  std::unique_lock<std::mutex> g(c->m);
  bool got = c->cv.wait_for(g, kReplyWait, [&] { return c->dead || c->replies.count(seq); });
  // A dead connection also ends the wait, so the reply is looked up again. One that was filed
  // before the stream ended is still used.
  if (!got || !c->replies.count(seq)) return false;
  *reply = std::move(c->replies[seq]);
  c->replies.erase(seq);
  return true;
}

// Starts from EIO so that a body without a code does not read as success.
int resultOf(const Msg& m) {
  Reader r(m.body);
  uint32_t code = EIO;
  r.u32(&code);
  return static_cast<int>(code);
}

// For requests answered by a bare code. EIO may mean a failed send, no reply in time or a lost
// connection, as well as an EIO sent by the bus.
int simpleCall(usbd_connection* c, uint8_t type, const std::vector<uint8_t>& body) {
  Msg reply;
  if (!call(c, type, body, &reply)) return EIO;
  return resultOf(reply);
}

// Runs on the reader thread. Under the mutex it takes the block out of inflight, copies the data
// and marks it done; the callback follows with the mutex released.
void onComplete(usbd_connection* c, const Msg& m) {
  Reader r(m.body);
  uint32_t status = 0, actual = 0;
  if (!r.u32(&status) || !r.u32(&actual)) return;
  usbd_urb* urb = nullptr;
  usbd_completion_fn func = nullptr;
  void* handle = nullptr;
  usbd_pipe* pipe = nullptr;
  {
    std::lock_guard<std::mutex> g(c->m);
    auto it = c->inflight.find(m.seq);
    if (it == c->inflight.end()) return;  // freed or given up
    urb = it->second;
    c->inflight.erase(it);
    // Caps the count at the caller's buffer, and the next line caps the copy at the bytes that
    // arrived. With a 512-byte buffer and a reported 600, actual becomes 512.
    if (actual > urb->len) actual = urb->len;
    size_t data = r.left() < actual ? r.left() : actual;
    if ((urb->flags & 3u) == URB_DIR_IN && data > 0 && urb->addr)
      std::memcpy(urb->addr, r.rest(), data);
    urb->status = status;
    urb->actual = actual;
    urb->busy = false;
    urb->done = true;
    // Copied out under the mutex, because once busy is false and the mutex is released another
    // thread may set up or issue the block again.
    func = urb->func;
    handle = urb->handle;
    pipe = urb->pipe;
  }
  c->cv.notify_all();
  // No lock is held here, so the callback may take the mutex through other calls. A call that
  // waits for a reply gets none until the callback returns, because this thread is the one that
  // reads it.
  if (func) func(urb, pipe, handle);
}

// Records the device first, then calls back once per matching interface: a device with two
// interfaces and no filter gives two calls. The record is kept even if nothing matches or no
// callback is set.
void onInsert(usbd_connection* c, const Msg& m) {
  Reader r(m.body);
  DeviceRecord d;
  if (!usbd_wire::getDevice(r, &d)) return;
  {
    std::lock_guard<std::mutex> g(c->m);
    c->present.push_back(d);
  }
  if (!c->funcs.insertion) return;
  for (const auto& i : d.interfaces) {
    if (!matches(c, d, i)) continue;
    usbd_device_instance_t inst = instanceOf(d, i);
    c->funcs.insertion(c, &inst);
  }
}

// The generation is compared along with bus and device number, so a device that later gets the
// same number is not mistaken for the one removed.
void onRemove(usbd_connection* c, const Msg& m) {
  Reader r(m.body);
  uint8_t bus = 0, devno = 0;
  uint16_t gen = 0;
  if (!r.u8(&bus) || !r.u8(&devno) || !r.u16(&gen)) return;
  DeviceRecord d;
  bool known = false;
  {
    std::lock_guard<std::mutex> g(c->m);
    for (auto it = c->present.begin(); it != c->present.end(); ++it) {
      if (it->bus == bus && it->devno == devno && it->generation == gen) {
        d = *it;
        c->present.erase(it);
        known = true;
        break;
      }
    }
    // Marked before the removal callbacks run, so calls on the device that check the flag already
    // return ENODEV by then.
    for (usbd_device* dev : c->attached)
      if (dev->instance.path == bus && dev->instance.devno == devno &&
          dev->instance.generation == gen)
        dev->gone = true;
  }
  // The callbacks work from the copied record, since its entry in the list is already erased and
  // the mutex released.
  if (!known || !c->funcs.removal) return;
  for (const auto& i : d.interfaces) {
    if (!matches(c, d, i)) continue;
    usbd_device_instance_t inst = instanceOf(d, i);
    c->funcs.removal(c, &inst);
  }
}

void readerLoop(usbd_connection* c) {
  Msg m;
  while (usbd_wire::receive(c->fd, c->incoming, &m)) {
    switch (m.type) {
      case usbd_wire::kInsert: onInsert(c, m); break;
      case usbd_wire::kRemove: onRemove(c, m); break;
      case usbd_wire::kComplete: onComplete(c, m); break;
      // Everything else, such as RESULT and ACCEPT, answers a request and is left for the caller
      // waiting on that number.
      default: {
        std::lock_guard<std::mutex> g(c->m);
        c->replies[m.seq] = m;
        c->cv.notify_all();
        break;
      }
    }
  }
  // Reached at end of stream, on a read error or after the shutdown in usbd_disconnect. Waiters
  // wake now instead of sitting out their time limits.
  std::lock_guard<std::mutex> g(c->m);
  c->dead = true;
  c->cv.notify_all();
}

// Returns a descriptor, or a negative errno that usbd_connect turns positive again. With wait_s 0
// it tries once; otherwise it retries every 100 ms until the time is up, with a new socket for
// each attempt.
int openSocket(uint16_t wait_s) {
  std::string path = usbd_wire::socketPath();
  // A path as long as sun_path is refused too, because the copy below includes the terminating
  // zero.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return -ESRCH;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= end) return -ESRCH;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Common body of OPEN_PIPE, CLOSE_PIPE, RESET and ABORT. Device 3, generation 1, endpoint 0x81
// gives the bytes 03 00 01 81.
std::vector<uint8_t> pipeBody(const usbd_pipe* p) {
  Writer w;
  w.u8(p->device->instance.devno).u16(p->device->instance.generation).u8(p->endpoint);
  return std::move(w.data());
}

// Finds a set by its bConfigurationValue, byte 5 of the configuration descriptor, not by position.
// Sets shorter than that 9-byte descriptor are passed over, and *set is written only on a match.
const std::vector<uint8_t>* configSet(const usbd_device* d, int config, int* set) {
  for (size_t k = 0; k < d->configs.size(); ++k)
    if (d->configs[k].size() >= 9 && d->configs[k][5] == config) {
      if (set) *set = static_cast<int>(k);
      return &d->configs[k];
    }
  return nullptr;
}

// Offset of the next interface descriptor at or after `from`, or the end.
size_t nextInterface(const std::vector<uint8_t>& c, size_t from) {
  size_t at = from;
  while (at + 2 <= c.size()) {
    uint8_t len = c[at];
    // A length below 2 would stall the walk and one past the end would overrun it, so either ends
    // the search as if no interface followed.
    if (len < 2 || at + len > c.size()) return c.size();
    if (c[at + 1] == USB_DESC_INTERFACE) return at;
    at += len;
  }
  return c.size();
}

// Offset of the interface descriptor (iface, alt) in configuration `c`, or npos.
size_t findInterface(const std::vector<uint8_t>& c, int iface, int alt) {
  size_t at = 0;
  while (at + 2 <= c.size()) {
    uint8_t len = c[at], type = c[at + 1];
    if (len < 2 || at + len > c.size()) return std::string::npos;
    // Bytes 2 and 3 are the interface number and alternate setting; the length test comes first so
    // that a truncated descriptor can't match.
    if (type == USB_DESC_INTERFACE && len >= sizeof(usbd_interface_descriptor_t) &&
        c[at + 2] == iface && c[at + 3] == alt)
      return at;
    at += len;
  }
  return std::string::npos;
}

// Asking again for the same range returns the same node, so repeated lookups don't grow the list.
// Callers keep these pointers, and a deque's push_back leaves existing elements where they are.
usbd_desc_node* keepNode(usbd_device* d, int set, size_t at, size_t end) {
  for (usbd_desc_node& n : d->nodes)
    if (n.set == set && n.at == at && n.end == end) return &n;
  d->nodes.push_back({set, at, end});
  return &d->nodes.back();
}

}  // namespace

extern "C" {

int usbd_connect(usbd_connect_parm_t* parm, struct usbd_connection** connection) {
  if (parm == nullptr || connection == nullptr) return EINVAL;
  *connection = nullptr;
  // A client built for a newer interface than this library offers is refused before any socket is
  // opened.
  if (parm->vusbd > USBD_VERSION || parm->vusb > USB_VERSION) return EINVAL;
  int fd = openSocket(parm->connect_wait);
  if (fd < 0) return -fd;
  auto* c = new usbd_connection;
  c->fd = fd;
  if (parm->funcs) {
    // Only as many callbacks are read as nentries declares, so a caller's shorter table is not
    // read past its end. The rest stay null and are skipped.
    c->funcs.nentries = parm->funcs->nentries;
    if (parm->funcs->nentries >= 1) c->funcs.insertion = parm->funcs->insertion;
    if (parm->funcs->nentries >= 2) c->funcs.removal = parm->funcs->removal;
    if (parm->funcs->nentries >= 3) c->funcs.event = parm->funcs->event;
  }
  if (parm->ident) {
    c->filter = true;
    c->ident = *parm->ident;
  }
  // The greeting is answered before any insertion report, so the reply can be read here.
  Writer w;
  w.u16(parm->vusb).u16(parm->vusbd);
  Msg m;
  if (!usbd_wire::send(fd, usbd_wire::kHello, 0, w.data()) ||
      !usbd_wire::receive(fd, c->incoming, &m) ||
      m.type != usbd_wire::kWelcome) {
    ::close(fd);
    // The reader thread has not started yet, so the connection can be deleted without a join.
    delete c;
    return EIO;
  }
  {
    Reader r(m.body);
    uint32_t n = 0, v = 0;
    std::lock_guard<std::mutex> g(g_faults_lock);
    // The fault list and the count restart together, so the ordinals count from this connection.
    g_setup_faults.clear();
    g_bulk_setups = 0;
    if (r.u32(&n))
      for (uint32_t k = 0; k < n && r.u32(&v); ++k) g_setup_faults.push_back(v);
  }
  {
    const char* report = std::getenv("USBD_SUBMIT_CPU");
    g_count_submits = report != nullptr && *report != '\0';
    for (int k = 0; k < 2; ++k) {
      g_submits[k] = 0;
      g_submit_ns[k] = 0;
    }
  }
  // Insertion reports that came with the greeting stay in c->incoming for the thread.
  c->reader = std::thread(readerLoop, c);
  // Named so that a measurement of the client's threads can tell the stand-in's own apart.
  pthread_setname_np(c->reader.native_handle(), "usbd-standin");
  *connection = c;
  return 0;
}

int usbd_disconnect(struct usbd_connection* c) {
  if (c == nullptr) return EINVAL;
  ::shutdown(c->fd, SHUT_RDWR);
  // Joined before the descriptor is closed, so the reader can't go on reading a number the system
  // has since given to another file. The shutdown above is what ends its blocking read.
  if (c->reader.joinable()) c->reader.join();
  ::close(c->fd);
  // Attached devices outlive the connection and still belong to the caller. With conn null,
  // usbd_detach only frees them and pipe calls send nothing.
  for (usbd_device* d : c->attached) d->conn = nullptr;
  delete c;
  if (g_count_submits) reportSubmits();
  return 0;
}

int usbd_attach(struct usbd_connection* c, usbd_device_instance_t* inst, size_t extra,
                struct usbd_device** device) {
  (void)extra;
  if (c == nullptr || inst == nullptr || device == nullptr) return EINVAL;
  *device = nullptr;
  // Both go out as single bytes, so a larger value would be cut to a different number.
  if (inst->config > 0xFF || inst->iface > 0xFF) return EINVAL;
  Writer w;
  w.u8(inst->path).u8(inst->devno).u16(inst->generation);
  w.u8(static_cast<uint8_t>(inst->config)).u8(static_cast<uint8_t>(inst->iface));
  Msg reply;
  if (!call(c, usbd_wire::kAttach, w.data(), &reply)) return EIO;
  Reader r(reply.body);
  uint32_t code = EIO;
  if (!r.u32(&code)) return EIO;
  if (code != 0) return static_cast<int>(code);
  auto* d = new usbd_device;
  d->conn = c;
  d->instance = *inst;
  uint8_t count = 0;
  // The rest of the reply is the device descriptor, a count, and each configuration set with its
  // length in front. The first short field clears ok and ends the loop.
  bool ok = r.bytes(&d->descriptor, sizeof d->descriptor) && r.u8(&count);
  for (uint8_t k = 0; ok && k < count; ++k) {
    uint16_t len = 0;
    // The length is checked against what is left before rest() + len is formed, so the copy stays
    // inside the reply.
    ok = r.u16(&len) && r.left() >= len;
    if (ok) {
      d->configs.emplace_back(r.rest(), r.rest() + len);
      ok = r.skip(len);
    }
  }
  if (!ok) {
    delete d;
    return EIO;
  }
  {
    // From here on onRemove can find the device and mark it gone.
    std::lock_guard<std::mutex> g(c->m);
    c->attached.push_back(d);
  }
  *device = d;
  return 0;
}

// Frees the device whatever the bus answers, and with it every descriptor, node and string handed
// out. The return value only reports how the bus took the request; after a disconnect it is 0.
int usbd_detach(struct usbd_device* d) {
  if (d == nullptr) return EINVAL;
  int rc = 0;
  if (usbd_connection* c = d->conn) {
    Writer w;
    w.u8(d->instance.path).u8(d->instance.devno).u16(d->instance.generation);
    w.u8(static_cast<uint8_t>(d->instance.config)).u8(static_cast<uint8_t>(d->instance.iface));
    rc = simpleCall(c, usbd_wire::kDetach, w.data());
    std::lock_guard<std::mutex> g(c->m);
    for (auto it = c->attached.begin(); it != c->attached.end(); ++it)
      if (*it == d) {
        c->attached.erase(it);
        break;
      }
  }
  delete d;
  return rc;
}

// The returned pointer, like those of the other descriptor calls, points into the device's own
// copy and is valid until usbd_detach.
usbd_device_descriptor_t* usbd_device_descriptor(struct usbd_device* d,
                                                 struct usbd_desc_node** node) {
  if (node) *node = nullptr;
  if (d == nullptr) return nullptr;
  if (node) *node = keepNode(d, -1, 0, 0);
  return &d->descriptor;
}

usbd_configuration_descriptor_t* usbd_configuration_descriptor(struct usbd_device* d,
                                                               uint8_t config,
                                                               struct usbd_desc_node** node) {
  if (node) *node = nullptr;
  int set = -1;
  const std::vector<uint8_t>* c = d ? configSet(d, config, &set) : nullptr;
  if (c == nullptr) return nullptr;
  // This node spans the whole set, so a search below it can reach every interface and endpoint of
  // the configuration.
  if (node) *node = keepNode(d, set, 0, c->size());
  return reinterpret_cast<usbd_configuration_descriptor_t*>(const_cast<uint8_t*>(c->data()));
}

usbd_interface_descriptor_t* usbd_interface_descriptor(struct usbd_device* d, int config,
                                                       int iface, int alt,
                                                       struct usbd_desc_node** node) {
  if (node) *node = nullptr;
  int set = -1;
  const std::vector<uint8_t>* c = d ? configSet(d, config, &set) : nullptr;
  if (c == nullptr) return nullptr;
  size_t at = findInterface(*c, iface, alt);
  if (at == std::string::npos) return nullptr;
  // The node ends where the next interface descriptor starts, alternate settings included, so an
  // endpoint search below it can't run into another interface.
  if (node) *node = keepNode(d, set, at, nextInterface(*c, at + (*c)[at]));
  return reinterpret_cast<usbd_interface_descriptor_t*>(const_cast<uint8_t*>(&(*c)[at]));
}

usbd_endpoint_descriptor_t* usbd_endpoint_descriptor(struct usbd_device* d, int config,
                                                     int iface, int alt, int index,
                                                     struct usbd_desc_node** node) {
  if (node) *node = nullptr;
  // The interface's node serves as the root of the search, which confines index to that
  // interface's endpoints.
  usbd_desc_node* in = nullptr;
  if (usbd_interface_descriptor(d, config, iface, alt, &in) == nullptr || index < 0)
    return nullptr;
  return reinterpret_cast<usbd_endpoint_descriptor_t*>(
      usbd_parse_descriptors(d, in, USB_DESC_ENDPOINT, index, node));
}

// Returns the index-th descriptor of a type after the root and within its range. Take a 9-byte
// configuration, a 9-byte interface and two 7-byte endpoints: the interface node covers 9 to 32,
// the walk starts at 18, and endpoint index 1 is found at 25.
usbd_descriptors_t* usbd_parse_descriptors(struct usbd_device* d, struct usbd_desc_node* root,
                                           uint8_t type, int index, struct usbd_desc_node** node) {
  if (node) *node = nullptr;
  if (d == nullptr || index < 0) return nullptr;
  if (root == nullptr || root->set < 0) {
    // Above every configuration there is only the device descriptor.
    if (type != USB_DESC_DEVICE || index != 0) return nullptr;
    if (node) *node = keepNode(d, -1, 0, 0);
    return reinterpret_cast<usbd_descriptors_t*>(&d->descriptor);
  }
  if (static_cast<size_t>(root->set) >= d->configs.size()) return nullptr;
  const std::vector<uint8_t>& c = d->configs[static_cast<size_t>(root->set)];
  if (root->at + 2 > c.size()) return nullptr;
  size_t at = root->at + c[root->at];  // past the root's own descriptor
  int seen = 0;
  while (at + 2 <= root->end && at + 2 <= c.size()) {
    uint8_t len = c[at], t = c[at + 1];
    if (len < 2 || at + len > c.size()) return nullptr;
    // seen goes up only for descriptors of the wanted type, so index counts from 0 among those
    // alone.
    if (t == type && seen++ == index) {
      // An interface node takes in the descriptors that follow it, up to the next interface; other
      // nodes cover just their own bytes.
      size_t end = t == USB_DESC_INTERFACE ? nextInterface(c, at + len) : at + len;
      if (node) *node = keepNode(d, root->set, at, end);
      return reinterpret_cast<usbd_descriptors_t*>(const_cast<uint8_t*>(&c[at]));
    }
    at += len;
  }
  return nullptr;
}

char* usbd_string(struct usbd_device* d, uint8_t index, int langid) {
  if (d == nullptr || index == 0 || d->conn == nullptr || d->gone) return nullptr;
  // GET_DESCRIPTOR (string) on the default pipe, as the stack reads it from the device.
  usbd_pipe control;
  // Endpoint and type keep their zero defaults, which make this the control pipe. It is used
  // without an OPEN_PIPE request and lives only for this call.
  control.device = d;
  auto get = [&](uint8_t i, uint16_t lang, uint8_t* buf, uint32_t* len) {
    usbd_urb urb;
    if (usbd_setup_vendor(&urb, URB_DIR_IN | URB_SHORT_XFER_OK, 6, 0x80,
                          static_cast<uint16_t>((USB_DESC_STRING << 8) | i), lang, buf,
                          255) != 0 ||
        usbd_io(&urb, &control, nullptr, nullptr, 1000) != 0)
      return false;
    // usbd_io returning 0 only means that the transfer completed, so its status, length and
    // descriptor type are still checked.
    uint32_t status = 0;
    usbd_urb_status(&urb, &status, len);
    return status == USBD_STATUS_CMP && *len >= 2 && buf[1] == USB_DESC_STRING;
  };
  uint8_t buf[256] = {};
  uint32_t len = 0;
  uint16_t lang = static_cast<uint16_t>(langid);
  // Language 0 means the device's first one, read from string descriptor 0. The bytes 04 03 09 04
  // give 0x0409; fewer than 4 bytes hold no language.
  if (lang == 0) {
    if (!get(0, 0, buf, &len) || len < 4) return nullptr;
    lang = static_cast<uint16_t>(buf[2] | (buf[3] << 8));
  }
  if (!get(index, lang, buf, &len)) return nullptr;
  // Takes the smaller of the bytes received and the descriptor's own length, so neither a short
  // transfer nor a wrong length byte brings in stale buffer contents.
  uint32_t n = std::min<uint32_t>(len, buf[0]);
  d->text.clear();
  // Characters are 16-bit little-endian units after the two header bytes. Units outside printable
  // ASCII become '?', and an odd last byte is dropped.
  for (uint32_t k = 2; k + 1 < n; k += 2) {
    unsigned ch = buf[k] | (buf[k + 1] << 8);
    d->text.push_back(ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '?');
  }
  // Points into the device, so the next successful usbd_string on it overwrites the text and
  // usbd_detach frees it.
  return &d->text[0];
}

int usbd_select_config(struct usbd_device* d, uint8_t config) {
  if (d == nullptr) return EINVAL;
  if (d->conn == nullptr || d->gone) return ENODEV;
  // A configuration missing from the copies made at attach is refused here without asking the bus.
  if (configSet(d, config, nullptr) == nullptr) return EINVAL;
  Writer w;
  w.u8(d->instance.devno).u16(d->instance.generation).u8(config);
  return simpleCall(d->conn, usbd_wire::kSelectConfig, w.data());
}

int usbd_select_interface(struct usbd_device* d, uint8_t iface, uint8_t alternate) {
  if (d == nullptr) return EINVAL;
  if (d->conn == nullptr || d->gone) return ENODEV;
  Writer w;
  w.u8(d->instance.devno).u16(d->instance.generation).u8(iface).u8(alternate);
  return simpleCall(d->conn, usbd_wire::kSelectInterface, w.data());
}

int usbd_open_pipe(struct usbd_device* d, usbd_descriptors_t* desc, struct usbd_pipe** pipe) {
  if (d == nullptr || desc == nullptr || pipe == nullptr) return EINVAL;
  *pipe = nullptr;
  if (d->conn == nullptr || d->gone) return ENODEV;
  auto* p = new usbd_pipe;
  p->device = d;
  // A device descriptor stands for the default control pipe, an endpoint descriptor for its own
  // address and transfer type; other types are refused.
  if (desc->generic.bDescriptorType == USB_DESC_DEVICE) {
    p->endpoint = 0;
    p->type = 0;
  } else if (desc->generic.bDescriptorType == USB_DESC_ENDPOINT) {
    p->endpoint = desc->endpoint.bEndpointAddress;
    p->type = desc->endpoint.bmAttributes & 3u;
  } else {
    delete p;
    return EINVAL;
  }
  int rc = simpleCall(d->conn, usbd_wire::kOpenPipe, pipeBody(p));
  if (rc != 0) {
    delete p;
    return rc;
  }
  *pipe = p;
  return 0;
}

// The pipe is freed whatever the bus answers, so it must not be used again even after an error.
int usbd_close_pipe(struct usbd_pipe* p) {
  if (p == nullptr) return EINVAL;
  int rc = 0;
  if (p->device && p->device->conn) rc = simpleCall(p->device->conn, usbd_wire::kClosePipe, pipeBody(p));
  delete p;
  return rc;
}

int usbd_reset_pipe(struct usbd_pipe* p) {
  if (p == nullptr) return EINVAL;
  if (p->device == nullptr || p->device->conn == nullptr) return ENODEV;
  return simpleCall(p->device->conn, usbd_wire::kReset, pipeBody(p));
}

int usbd_abort_pipe(struct usbd_pipe* p) {
  if (p == nullptr) return EINVAL;
  if (p->device == nullptr || p->device->conn == nullptr) return ENODEV;
  return simpleCall(p->device->conn, usbd_wire::kAbort, pipeBody(p));
}

struct usbd_urb* usbd_alloc_urb(struct usbd_urb* link) {
  (void)link;
  return new (std::nothrow) usbd_urb;
}

struct usbd_urb* usbd_free_urb(struct usbd_urb* urb) {
  // Accepts null. The result is always null, so a caller can assign it back to its own pointer.
  if (urb == nullptr) return nullptr;
  // Only a transfer still in flight is known to its connection.
  if (urb->busy && urb->pipe && urb->pipe->device && urb->pipe->device->conn) {
    usbd_connection* c = urb->pipe->device->conn;
    // onComplete copies data under the same mutex, so this waits for a copy in progress, and a
    // later completion no longer finds the block.
    std::lock_guard<std::mutex> g(c->m);
    for (auto it = c->inflight.begin(); it != c->inflight.end(); ++it)
      if (it->second == urb) {
        c->inflight.erase(it);
        break;
      }
  }
  delete urb;
  return nullptr;
}

// Memory comes zeroed; size 0 gives null.
void* usbd_alloc(size_t size) { return size ? std::calloc(1, size) : nullptr; }
void usbd_free(void* ptr) { std::free(ptr); }

int usbd_setup_vendor(struct usbd_urb* urb, uint32_t flags, uint16_t request, uint16_t rtype,
                      uint16_t value, uint16_t index, void* addr, uint32_t len) {
  if (urb == nullptr || urb->busy) return EINVAL;
  uint32_t dir = flags & 3u;
  // A direction is required, no-data requests must have length 0, and bit 7 of the request type
  // must agree with the direction. The length must fit the 16-bit field of the setup packet.
  if (dir == 0 || (len > 0 && addr == nullptr) || (dir == URB_DIR_NONE && len != 0) ||
      ((rtype & 0x80u) != 0) != (dir == URB_DIR_IN) || len > 0xFFFF)
    return EINVAL;
  urb->kind = usbd_wire::kControl;
  urb->flags = flags;
  // The eight bytes of a USB setup packet, with multi-byte fields low byte first, unlike the
  // big-endian wire messages. A value of 0x0302 puts 02 in setup[2] and 03 in setup[3].
  urb->setup[0] = static_cast<uint8_t>(rtype);
  urb->setup[1] = static_cast<uint8_t>(request);
  urb->setup[2] = static_cast<uint8_t>(value);
  urb->setup[3] = static_cast<uint8_t>(value >> 8);
  urb->setup[4] = static_cast<uint8_t>(index);
  urb->setup[5] = static_cast<uint8_t>(index >> 8);
  urb->setup[6] = static_cast<uint8_t>(len);
  urb->setup[7] = static_cast<uint8_t>(len >> 8);
  urb->addr = addr;
  urb->len = len;
  urb->ready = true;
  return 0;
}

// A bulk or interrupt request block: one direction, a buffer unless it is empty.
static int setup_data_urb(struct usbd_urb* urb, uint8_t kind, uint32_t flags, void* addr,
                          uint32_t len) {
  if (urb == nullptr || urb->busy) return EINVAL;
  uint32_t dir = flags & 3u;
  if ((dir != URB_DIR_IN && dir != URB_DIR_OUT) || (len > 0 && addr == nullptr)) return EINVAL;
  urb->kind = kind;
  urb->flags = flags;
  // Clears what an earlier control request may have left, because usbd_io sends these eight bytes
  // for every kind of transfer.
  std::memset(urb->setup, 0, sizeof urb->setup);
  urb->addr = addr;
  urb->len = len;
  urb->ready = true;
  return 0;
}

int usbd_setup_bulk(struct usbd_urb* urb, uint32_t flags, void* addr, uint32_t len) {
  {
    std::lock_guard<std::mutex> g(g_faults_lock);
    // Counted before the arguments are checked, so refused calls use up an ordinal as well. The
    // first call is number 1: a list holding 3 fails the third call and leaves its block
    // unchanged.
    ++g_bulk_setups;
    for (uint32_t n : g_setup_faults)
      if (n == g_bulk_setups) return EINVAL;
  }
  return setup_data_urb(urb, usbd_wire::kBulk, flags, addr, len);
}

int usbd_setup_interrupt(struct usbd_urb* urb, uint32_t flags, void* addr, uint32_t len) {
  return setup_data_urb(urb, usbd_wire::kInterrupt, flags, addr, len);
}

int usbd_io(struct usbd_urb* urb, struct usbd_pipe* pipe, usbd_completion_fn func, void* handle,
            uint32_t timeout) {
  // ready stays set after a transfer, so a finished block can be issued again without another
  // set-up; a busy one is refused.
  if (urb == nullptr || pipe == nullptr || !urb->ready || urb->busy) return EINVAL;
  usbd_device* d = pipe->device;
  if (d == nullptr || d->conn == nullptr) return ENODEV;
  usbd_connection* c = d->conn;
  bool in = (urb->flags & 3u) == URB_DIR_IN;
  const bool counted = g_count_submits.load(std::memory_order_relaxed) &&
                       urb->kind != usbd_wire::kControl;
  const long long submit_start = counted ? threadCpuNs() : 0;
  // Control blocks go only to endpoint 0. Others need a pipe of the same transfer type and
  // direction: 0x81 has the IN bit set, so it takes only IN blocks.
  if (urb->kind == usbd_wire::kControl) {
    if (pipe->endpoint != 0) return EINVAL;
  } else if (pipe->endpoint == 0 ||
             pipe->type != (urb->kind == usbd_wire::kInterrupt ? USB_ATTRIB_INTERRUPT
                                                               : USB_ATTRIB_BULK) ||
             ((pipe->endpoint & USB_ENDPOINT_IN) != 0) != in) {
    return EINVAL;
  }
  Writer w;
  // The fixed part is 25 bytes, setup bytes included, and OUT data follows it: a 512-byte OUT
  // transfer makes a body of 537 bytes. IN transfers send only the length they want.
  w.u8(d->instance.devno).u16(d->instance.generation).u8(pipe->endpoint).u8(urb->kind);
  w.u32(urb->flags).u32(timeout).u32(urb->len).bytes(urb->setup, sizeof urb->setup);
  if (!in && urb->len > 0) w.bytes(urb->addr, urb->len);
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> g(c->m);
    // Checked under the mutex that onRemove and the end of the reader loop take, so the answer
    // still holds when the block is registered below.
    if (d->gone) return ENODEV;
    if (c->dead) return EIO;
    // Taken directly, since newSeq would lock the mutex already held here.
    id = c->nextSeq++;
    urb->id = id;
    urb->busy = true;
    urb->done = false;
    urb->status = 0;
    urb->actual = 0;
    urb->func = func;
    urb->handle = handle;
    urb->pipe = pipe;
    // Registered before the send, because the completion can arrive before send returns and would
    // otherwise find no block.
    c->inflight[id] = urb;
  }
  bool sent;
  {
    std::lock_guard<std::mutex> g(c->wm);
    sent = usbd_wire::send(c->fd, usbd_wire::kSubmit, id, w.data());
  }
  if (counted) {
    g_submits[in ? 1 : 0] += 1;
    g_submit_ns[in ? 1 : 0] += threadCpuNs() - submit_start;
  }
  std::unique_lock<std::mutex> g(c->m);
  // A bus that completes a transfer at once sends the completion alone: it stands for the
  // acceptance too.
  bool accepted = sent && c->cv.wait_for(g, kReplyWait, [&] {
    return c->dead || c->replies.count(id) || urb->done;
  });
  int code = EIO;
  // A filed reply decides first and is removed, even if the completion has come as well.
  if (accepted && c->replies.count(id)) {
    code = resultOf(c->replies[id]);
    c->replies.erase(id);
  } else if (accepted && urb->done) {
    code = 0;
  }
  // Refused, not sent or not answered: the block is withdrawn so that a late completion can't
  // reach it, and the caller may use it again.
  if (code != 0) {
    if (c->inflight.count(id) && c->inflight[id] == urb) c->inflight.erase(id);
    urb->busy = false;
    return code;
  }
  // With a callback, 0 means only that the bus took the transfer. The block stays busy until
  // onComplete, and the callback may already have run by now.
  if (func) return 0;
  // Synchronous: the bus enforces the time-out; a completion that still does not come is
  // aborted once, then given up.
  auto limit = std::chrono::milliseconds(timeout ? timeout + 1000 : 60000);
  // The wait allows one second beyond the bus's own time-out: 500 gives 1500 ms, while 0 gives 60
  // seconds.
  if (!c->cv.wait_for(g, limit, [&] { return urb->done || c->dead; })) {
    // Released because the abort waits for a reply, and both that wait and the reader filing the
    // reply need this mutex.
    g.unlock();
    usbd_abort_pipe(pipe);
    g.lock();
    c->cv.wait_for(g, std::chrono::milliseconds(1000), [&] { return urb->done || c->dead; });
  }
  // Also reached when the connection died during the wait. Removing the entry keeps a late
  // completion away from the block, which may be on the caller's stack as in usbd_string.
  if (!urb->done) {
    c->inflight.erase(id);
    urb->busy = false;
    return ETIMEDOUT;
  }
  // Says that a completion came, not that the transfer succeeded; usbd_urb_status gives the
  // outcome.
  return 0;
}

// Reads the fields without locking, so the values are final only after a synchronous usbd_io has
// returned or from the completion callback on. Either output pointer may be null.
int usbd_urb_status(struct usbd_urb* urb, uint32_t* status, uint32_t* len) {
  if (urb == nullptr) return EINVAL;
  if (status) *status = urb->status;
  if (len) *len = urb->actual;
  return 0;
}

}  // extern "C"
