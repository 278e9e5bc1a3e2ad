// Binding of the head unit's DSI library and the hooked client object (see dsi_client.h).
#include "dsi_client.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dsi_layout.h"

namespace vyn {
namespace {

using ConnCtorFn = void (*)(void* self);
using ConnAddFn = int (*)(void* self, void* client);
using ConnStartFn = void (*)(void* self);
using ClientCtorFn = void (*)(void* self, const char* server, const char* role, int major,
                              int minor);
using SetNotificationFn = void (*)(void* self, unsigned id);
using StreamCtorFn = void (*)(void* self, void* channel, void* socket, int handle,
                              unsigned requestType, unsigned command, unsigned requestId,
                              const void* from, const void* to, int flags);
using StreamCtorRefFn = void (*)(void* self, void* channel, void* socket, unsigned requestType,
                                 unsigned command, unsigned requestId, const void* from,
                                 const void* to, int flags);
using StreamWriteFn = void (*)(void* self, const void* data, unsigned length);
using StreamWriteIntFn = void (*)(void* self, const int* value);
using StreamSendFn = int (*)(void* self, int timeout);
using StreamDtorFn = void (*)(void* self);

// The library's entry points, in the order they are resolved. Resolved while `clientVtable` is set.
struct Symbols {
  ConnCtorFn connCtor;
  ConnAddFn connAdd;
  ConnStartFn connStart;
  ClientCtorFn clientCtor;
  SetNotificationFn setNotification;
  StreamCtorFn streamCtor;
  StreamWriteFn streamWrite;
  // Looked up only when streamCtor is absent, as streamWriteInt is for streamWrite. One of each
  // pair may be null, so sendRequest() has to test before it calls.
  StreamCtorRefFn streamCtorRef;
  StreamWriteIntFn streamWriteInt;
  StreamSendFn streamSend;
  StreamDtorFn streamDtor;
  // Set last by resolve() and cleared with the rest on failure, so a non-null value stands for a
  // usable table.
  void* clientVtable;
};

// One opened client object of the library. `lock` is held while a callback of the owner runs and
// while the owner leaves (close), so that no callback starts or is still running once it has gone.
// Slots are never reused: the library's objects and their connection thread live on.
struct Slot {
  void* object;
  DsiClient* owner;
  pthread_mutex_t lock;
};

Symbols g_s;
Slot g_slots[DsiClient::kMaxClients];
// Published with release after the slot is filled; read with acquire by lookup().
std::atomic<int> g_nslots{0};
// Guards the resolving of g_s and the adding of slots. The trampolines do not take it: they rely
// on g_nslots and on the slot's own lock.
pthread_mutex_t g_symMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> warned{false};

bool resolved() { return g_s.clientVtable != nullptr; }

void* need(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  printf("[DsiClient]   dlsym %-70s %s\n", name, p ? "ok" : "MISSING");
  return p;
}

// Copies the bits, because C++ does not guarantee a cast between data and function pointers. A
// null from dlsym() stays null, which the tests for the alternative entry points rely on.
template <typename T>
T fn(void* p) {
  T f;
  static_assert(sizeof f == sizeof p, "function and data pointers are the same size");
  memcpy(&f, &p, sizeof f);
  return f;
}

template <typename T>
void* addr(T f) {
  void* p;
  memcpy(&p, &f, sizeof p);
  return p;
}

// Resolves the table from `lib`; false (table cleared) when a required entry point is missing.
bool resolve(void* lib) {
  memset(&g_s, 0, sizeof g_s);
  // The results are gathered with &=, which does not stop at the first failure, so the log names
  // each required entry point that is missing.
  bool ok = true;
  void* p;
  ok &= (p = need(lib, "_ZN14CDSIConnectionC1Ev")) != nullptr;
  g_s.connCtor = fn<ConnCtorFn>(p);
  ok &= (p = need(lib, "_ZN14CDSIConnection3addER10CDSIClient")) != nullptr;
  g_s.connAdd = fn<ConnAddFn>(p);
  ok &= (p = need(lib, "_ZN14CDSIConnection5startEv")) != nullptr;
  g_s.connStart = fn<ConnStartFn>(p);
  ok &= (p = need(lib, "_ZN10CDSIClientC1EPKcS1_ii")) != nullptr;
  g_s.clientCtor = fn<ClientCtorFn>(p);
  ok &= (p = need(lib, "_ZN10CDSIClient15setNotificationEj")) != nullptr;
  g_s.setNotification = fn<SetNotificationFn>(p);
  g_s.streamCtor = fn<StreamCtorFn>(need(
      lib,
      "_ZN11CDSIOStreamC1ER11CDSIChannelP13CDSITCPSocketiN3DSI11RequestTypeENS4_7CommandEjRK8SPartyIDS9_i"));
  g_s.streamWrite = fn<StreamWriteFn>(need(lib, "_ZN11CDSIOStream5writeEPKvj"));
  // Either form of the constructor will do; this one takes the socket by reference and no handle.
  // A MISSING in the log for the first form is therefore not a failure in itself.
  if (!g_s.streamCtor) {
    g_s.streamCtorRef = fn<StreamCtorRefFn>(need(
        lib,
        "_ZN11CDSIOStreamC1ER11CDSIChannelR13CDSITCPSocketN3DSI11RequestTypeENS4_7CommandEjRK8SPartyIDS9_i"));
  }
  if (!g_s.streamWrite) {
    g_s.streamWriteInt = fn<StreamWriteIntFn>(need(lib, "_ZN11CDSIOStream5writeIiEEvRKT_"));
  }
  ok &= g_s.streamCtor || g_s.streamCtorRef;
  ok &= g_s.streamWrite || g_s.streamWriteInt;
  ok &= (p = need(lib, "_ZN11CDSIOStream4sendEi")) != nullptr;
  g_s.streamSend = fn<StreamSendFn>(p);
  ok &= (p = need(lib, "_ZN11CDSIOStreamD1Ev")) != nullptr;
  g_s.streamDtor = fn<StreamDtorFn>(p);
  ok &= (p = need(lib, "_ZTV10CDSIClient")) != nullptr;
  g_s.clientVtable = p;
  // Clearing the table makes resolved() false again, so a later open() can try anew.
  if (!ok) memset(&g_s, 0, sizeof g_s);
  return ok;
}

// The slot of a library object, -1 when none.
int slotOf(void* object) {
  int n = g_nslots.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    if (g_slots[i].object == object) return i;
  }
  if (!warned.exchange(true)) {
    printf("[DsiClient] WARNING: callback for unknown client %p (%d registered)\n", object, n);
  }
  // With a single registered client there is only one candidate, and it gets the callback although
  // the address differs. With several the owner cannot be told, and the callback is dropped.
  return n == 1 ? 0 : -1;
}

// Holds a slot's lock for one callback; `owner` is null once the client has been closed.
class Delivery {
 public:
  // The lock is taken before owner is read. If close() came first, owner is null; if this came
  // first, close() waits until the trampoline returns. Reading owner before locking would let the
  // client be destroyed in between.
  explicit Delivery(void* object) : slot_(slotOf(object)) {
    if (slot_ < 0) return;
    pthread_mutex_lock(&g_slots[slot_].lock);
    owner = g_slots[slot_].owner;
  }
  ~Delivery() {
    if (slot_ >= 0) pthread_mutex_unlock(&g_slots[slot_].lock);
  }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  DsiClient* owner = nullptr;

 private:
  int slot_;
};

// The first few callbacks that come for a closed client are logged.
std::atomic<int> g_droppedLogged{0};
// fetch_add() returns the count before the addition, so the values 0 to 3 are logged. Callbacks
// for which slotOf() found no slot end here too, as their owner is also null.
void noteDropped(const char* what) {
  if (g_droppedLogged.fetch_add(1) < 4) printf("[DsiClient] %s for a closed client: dropped\n", what);
}

uint8_t* clientBytes(void* object) { return static_cast<uint8_t*>(object); }

// Uses memcpy so that neither the alignment of the offset nor the type of the library's object
// matters.
template <typename T>
T readAt(const void* base, size_t offset) {
  T v;
  memcpy(&v, static_cast<const uint8_t*>(base) + offset, sizeof v);
  return v;
}

}  // namespace

// Loads the library, builds its two objects, replaces the client's table, registers the slot, and
// only then adds the client and starts the thread. The order matters: once the thread runs a
// callback may come at once, and it needs both the table and the slot. True means that the thread
// has started, not that the server is attached; onAttachedTramp() reports that.
bool DsiClient::open(const char* server, const char* role, int major, int minor) {
  if (dsiClient) {
    printf("[DsiClient] open: this client is already open\n");
    return false;
  }
  if (closed) {
    printf("[DsiClient] open: this client was closed\n");
    return false;
  }
  // An early check that spares building objects for nothing. The one that decides is repeated
  // under the mutex, where no other thread can add a slot.
  if (g_nslots.load(std::memory_order_acquire) >= kMaxClients) {
    printf("[DsiClient] open: too many clients (max %d)\n", kMaxClients);
    return false;
  }
  if (!libHandle) {
    // The variable replaces only the first path; the others are still tried in turn.
    const char* env = getenv("VYN_DSI_LIB");
    const char* paths[] = {
        env && *env ? env : "/opt/sys/lib/libsys_dsi_colibry.so.3",
        "/opt/sys/lib/libsys_dsi_colibry.cpp-ne.so.8",
        "/fs/sda0/opt/sys/lib/libsys_dsi_colibry.cpp-ne.so.8",
        "libsys_dsi_colibry.cpp-ne.so.8",
    };
    for (const char* path : paths) {
      libHandle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
      const char* err = libHandle ? nullptr : dlerror();
      printf("[DsiClient] dlopen(%s) -> %s\n", path, libHandle ? "OK" : (err ? err : "failed"));
      if (libHandle) break;
    }
    if (!libHandle) return false;
  }

  pthread_mutex_lock(&g_symMutex);
  if (!resolved() && !resolve(libHandle)) {
    printf("[DsiClient] required symbols missing, aborting\n");
    pthread_mutex_unlock(&g_symMutex);
    return false;
  }
  Symbols s = g_s;
  pthread_mutex_unlock(&g_symMutex);

  // Raw zeroed memory, because the library's own constructors build the objects in it; the sizes
  // must not be smaller than the real objects.
  void* conn = calloc(1, dsi_layout::kConnectionBytes);
  void* cli = calloc(1, dsi_layout::kClientBytes);
  if (!conn || !cli) {
    free(conn);
    free(cli);
    return false;
  }
  printf("[DsiClient] constructing connection + client %s.%s %d.%d\n", role, server, major, minor);
  s.connCtor(conn);
  s.clientCtor(cli, server, role, major, minor);
  connection = conn;
  dsiClient = cli;

  // The client object's table: a copy of the library's first 32 slots (past the offset-to-top
  // and type-information words) with our three trampolines. Never freed.
  void** table = static_cast<void**>(calloc(dsi_layout::kVtableSlots, sizeof(void*)));
  if (!table) return false;
  memcpy(table, static_cast<void**>(s.clientVtable) + 2, dsi_layout::kVtableSlots * sizeof(void*));
  table[dsi_layout::kSlotAttached] = addr(&DsiClient::onAttachedTramp);
  table[dsi_layout::kSlotDetached] = addr(&DsiClient::onDetachedTramp);
  table[dsi_layout::kSlotData] = addr(&DsiClient::onDataTramp);
  // The table pointer is the first word of the object. The constructor has set it already, so this
  // must come after that call, and before the connection thread can call through it.
  memcpy(cli, &table, sizeof table);

  pthread_mutex_lock(&g_symMutex);
  int n = g_nslots.load(std::memory_order_relaxed);
  bool registered = n < kMaxClients;
  if (registered) {
    g_slots[n].object = cli;
    g_slots[n].owner = this;
    pthread_mutex_init(&g_slots[n].lock, nullptr);
    g_nslots.store(n + 1, std::memory_order_release);
  }
  pthread_mutex_unlock(&g_symMutex);
  if (!registered) {
    // Another thread took the last slot meanwhile: the objects stay built but unregistered.
    printf("[DsiClient] open: too many clients (max %d)\n", kMaxClients);
    return false;
  }

  int rc = s.connAdd(conn, cli);
  printf("[DsiClient] CDSIConnection::add -> %d\n", rc);

  pthread_t t;
  pthread_attr_t attr;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The thread is given the library's connection, which is never freed, not this client.
    started = pthread_create(&t, &attr, &DsiClient::threadMain, conn) == 0;
    pthread_attr_destroy(&attr);
  }
  printf("[DsiClient] connection thread %s\n", started ? "started" : "FAILED");
  fflush(stdout);
  return started;
}

DsiClient::~DsiClient() { close(); }

// Once this returns no callback reaches the client: a running one has finished, and later ones
// find owner null. It must not be called from a callback of the same client, because the
// trampoline holds the slot's lock there. The library's objects are not freed, and closed keeps
// open() from being used again.
void DsiClient::close() {
  int n;
  pthread_mutex_lock(&g_symMutex);
  n = g_nslots.load(std::memory_order_relaxed);
  pthread_mutex_unlock(&g_symMutex);
  // owner may be read only under its lock, so a running callback of another client is waited for
  // as well.
  for (int i = 0; i < n; ++i) {
    // Waits for a callback of this client that is running now.
    pthread_mutex_lock(&g_slots[i].lock);
    if (g_slots[i].owner == this) g_slots[i].owner = nullptr;
    pthread_mutex_unlock(&g_slots[i].lock);
  }
  closed = true;
  attached.store(false, std::memory_order_release);
  dsiClient = nullptr;
}

// Takes no lock, while the trampolines read these fields on the connection thread, so the call
// belongs before open().
void DsiClient::setCallbacks(EventFn attach, DataFn data, void* u) {
  attachFn = attach;
  dataFn = data;
  user = u;
}

// False before the attach and after a detach or close(). It takes no slot lock, so a callback may
// call it directly.
bool DsiClient::setNotification(uint32_t id) {
  if (!dsiClient || !attached.load(std::memory_order_acquire)) return false;
  g_s.setNotification(dsiClient, id);
  if (!quiet) printf("[DsiClient] setNotification(0x%x)\n", id);
  return true;
}

bool DsiClient::sendRequest(uint32_t requestId, const std::vector<uint8_t>& payload) {
  if (!dsiClient || !attached.load(std::memory_order_acquire)) {
    printf("[DsiClient] sendRequest: not attached\n");
    return false;
  }
  // Room for a stream object of the library, built in place through a pointer. The compiler knows
  // nothing of that object, so streamDtor() has to be called by hand before the buffer goes.
  alignas(8) uint8_t stream[dsi_layout::kStreamBytes];
  memset(stream, 0, sizeof stream);
  uint8_t* c = clientBytes(dsiClient);
  void* channel = c + dsi_layout::kChannelOffset;
  void* socket = c + dsi_layout::kSocketOffset;
  const void* from = c + dsi_layout::kPartyOffset;
  const void* to = c + dsi_layout::kServerPartyOffset;
  if (g_s.streamCtor) {
    g_s.streamCtor(stream, channel, socket, readAt<int>(c, dsi_layout::kHandleOffset),
                   dsi_layout::kRequestType, dsi_layout::kCommand, requestId, from, to, 0);
  } else {
    g_s.streamCtorRef(stream, channel, socket, dsi_layout::kRequestType, dsi_layout::kCommand,
                      requestId, from, to, 0);
  }
  if (!payload.empty()) {
    if (g_s.streamWrite) {
      g_s.streamWrite(stream, payload.data(), static_cast<unsigned>(payload.size()));
    } else {
      // Without the block write the payload goes word by word. word starts at 0, so a short last
      // piece is filled with zeros: 6 bytes make two words, the second with two bytes of payload.
      for (size_t i = 0; i < payload.size(); i += 4) {
        int word = 0;
        size_t n = payload.size() - i < 4 ? payload.size() - i : 4;
        memcpy(&word, payload.data() + i, n);
        g_s.streamWriteInt(stream, &word);
      }
    }
  }
  // rc is only logged: true from this method means that the request was handed to the library, not
  // that the send succeeded.
  int rc = g_s.streamSend(stream, -1);
  g_s.streamDtor(stream);
  printf("[DsiClient] TX request id=0x%x payload=%u bytes -> send rc=%d\n", requestId,
         static_cast<unsigned>(payload.size()), rc);
  fflush(stdout);
  return true;
}

// The padding puts each number on a word boundary: with 5 bytes in out, three zeros come first and
// the value takes bytes 8 to 11, lowest byte first.
void DsiClient::putU32(std::vector<uint8_t>& out, uint32_t value) {
  while (out.size() % 4) out.push_back(0);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The count includes the terminating zero but not the padding: "ab" gives the count 3, the two
// letters, the zero and one byte of padding, 8 bytes in all. Null is written like an empty text,
// with the count 1.
void DsiClient::putString(std::vector<uint8_t>& out, const char* text) {
  size_t n = text ? strlen(text) : 0;
  putU32(out, static_cast<uint32_t>(n + 1));
  out.insert(out.end(), text, text + n);
  out.push_back(0);
  while (out.size() % 4) out.push_back(0);
}

void* DsiClient::threadMain(void* connection) {
  printf("[DsiClient] CDSIConnection::start() entering sender loop (blocks)\n");
  fflush(stdout);
  // g_s is read without the mutex: it was complete before this thread was created, and resolve()
  // does not run again once it has succeeded.
  g_s.connStart(connection);
  printf("[DsiClient] CDSIConnection::start() returned\n");
  fflush(stdout);
  return nullptr;
}

void DsiClient::onAttachedTramp(void* object) {
  Delivery delivery(object);
  DsiClient* d = delivery.owner;
  if (!d) return noteDropped("attach");
  // Set before the callback, so that setNotification() and sendRequest() already work from within
  // it.
  d->attached.store(true, std::memory_order_release);
  printf("[DsiClient] ATTACHED to server\n");
  fflush(stdout);
  if (d->attachFn) d->attachFn(d, d->user);
}

void DsiClient::onDetachedTramp(void* object) {
  Delivery delivery(object);
  DsiClient* d = delivery.owner;
  if (!d) return noteDropped("detach");
  d->attached.store(false, std::memory_order_release);
  printf("[DsiClient] DETACHED from server\n");
  fflush(stdout);
  if (d->detachFn) d->detachFn(d, d->user);
}

void DsiClient::onDataTramp(void* object, void* message) {
  if (!message) return;
  Delivery delivery(object);
  DsiClient* d = delivery.owner;
  if (!d) return noteDropped("data");
  uint32_t type = readAt<uint32_t>(message, dsi_layout::kMsgTypeOffset);
  uint32_t id = readAt<uint32_t>(message, dsi_layout::kMsgIdOffset);
  uint32_t seq = readAt<uint32_t>(message, dsi_layout::kMsgSequenceOffset);
  uint32_t len = readAt<uint32_t>(message, dsi_layout::kMsgLengthOffset);
  const uint8_t* data = readAt<const uint8_t*>(message, dsi_layout::kMsgDataOffset);
  if (!d->quiet) {
    printf("[DsiClient] RX type=0x%x id=0x%x seq=%u len=%u:", type, id, seq, len);
    if (data) {
      for (uint32_t i = 0; i < len && i < 48; ++i) printf(" %02x", data[i]);
    }
    printf("\n");
    fflush(stdout);
  }
  // Runs with the slot's lock held. The data pointer is passed on without a copy and can be null,
  // so the receiver has to test it; len is the full length, although the log stops at 48 bytes.
  if (d->dataFn) d->dataFn(d, type, id, seq, data, len, d->user);
}

}  // namespace vyn
