// Stand-in for the head unit's DSI service library: a client talks to the bus simulator
// (sim/carbus) on "$SIM_DIR/carbus.sock" in the frames of dsi_wire.h. The connection loop connects,
// greets the server with its name, role and version, reports attach through slot 3 of the client
// object's current virtual table once the server welcomes it, hands each notification to slot 7,
// reports detach through slot 4 when the socket closes, and connects again every 500 ms.
// "$SIM_DIR/dsi.log" gets one line per call a client made.
//
// Build variants leave out entry points (DSI_NO_STREAM_CTOR, DSI_NO_STREAM_CTOR_REF,
// DSI_NO_WRITE_BYTES, DSI_NO_WRITE_INT) as an older library would.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>

#include "dsi_classes.h"
#include "dsi_wire.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// Clients reach these members by fixed byte position, so the order and size of the fields may not
// change. The table pointer takes bytes 0 to 3, server starts at 4 and role at 68, and the
// reserved arrays pad the gaps: 148 + 124 = 272 is where party must begin.
static_assert(sizeof(void*) == 4, "the library's layout is the i386 one");
static_assert(offsetof(CDSIClient, server) == 4, "first field after the table pointer");
static_assert(offsetof(CDSIClient, party) == 272, "first party id");
static_assert(offsetof(CDSIClient, serverParty) == 280, "second party id");
static_assert(offsetof(CDSIClient, channel) == 304, "channel");
static_assert(offsetof(CDSIClient, socket) == 312, "socket");
static_assert(offsetof(CDSIClient, handle) == 320, "client int");
#pragma GCC diagnostic pop
// Clients allocate blocks of these fixed sizes for the objects, so a class that outgrew its block
// would make the constructor write past the end. The client object ends at byte 324 of 396, which
// leaves little room for new fields.
static_assert(sizeof(CDSIClient) <= kDsiClientBlock, "client block");
static_assert(sizeof(CDSIConnection) <= kDsiConnectionBlock, "connection block");
static_assert(sizeof(CDSIOStream) <= kDsiStreamBlock, "stream block");

namespace {

// Constructors store these tags, and the functions below compare them before they use a client or
// connection handed in from outside.
constexpr uint32_t kClientMagic = 0x44534943;      // "DSIC"
constexpr uint32_t kConnectionMagic = 0x4453494e;  // "DSIN"
constexpr int kReconnectMs = 500;

void simLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Does nothing when SIM_DIR is unset or empty. Text beyond 511 characters is cut, and the newline
// goes out in the same O_APPEND write as the text, which keeps lines from different threads apart.
void simLog(const char* fmt, ...) {
  const char* dir = getenv("SIM_DIR");
  if (!dir || !*dir) return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::string path = std::string(dir) + "/dsi.log";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = std::string(line) + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
  close(fd);
}

using Slot0 = void (*)(CDSIClient*);
using Slot1 = void (*)(CDSIClient*, CDSIMessage*);

// Calls slot `n` of the table the object holds now (a client may have replaced ours).
void** currentTable(CDSIClient* c) { return *reinterpret_cast<void***>(c); }
// The object is passed as an ordinary first argument because an i386 member function built by GCC
// takes its hidden this pointer that way. The destructor fills slots 0 and 1, so the first
// callback is slot 2.
void callSlot(CDSIClient* c, int n) { reinterpret_cast<Slot0>(currentTable(c)[n])(c); }
void callSlot(CDSIClient* c, int n, CDSIMessage* m) {
  reinterpret_cast<Slot1>(currentTable(c)[n])(c, m);
}

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The length is capped at 65535 so that it fits the u16 prefix; "abc" becomes 03 00 61 62 63. The
// pointer must not be null.
void putStr(std::string& out, const char* s) {
  size_t n = strnlen(s, 0xFFFF);
  out.push_back(static_cast<char>(n & 0xFF));
  out.push_back(static_cast<char>(n >> 8));
  out.append(s, n);
}

// Loops because a stream socket may take only part of the data. MSG_NOSIGNAL turns a closed peer
// into a false result instead of a SIGPIPE that would end the process.
bool writeAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// End of stream counts as failure even when some bytes have already arrived, so true means exactly
// n bytes were read.
bool readAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, c, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One frame (kind and body) on `fd`; false when it cannot be written whole.
bool sendFrame(int fd, uint8_t kind, const std::string& body) {
  // The length counts the kind byte too: a SUBSCRIBE with its 4-byte body carries length 5 and
  // takes 9 bytes on the wire.
  std::string f;
  putU32(f, static_cast<uint32_t>(body.size() + 1));
  f.push_back(static_cast<char>(kind));
  f += body;
  return writeAll(fd, f.data(), f.size());
}

// The length is checked before the buffer is sized: 0 would leave no kind byte, and the upper
// limit bounds the allocation. After false the position in the stream is unknown, so the caller
// has to drop the connection.
bool readFrame(int fd, uint8_t* kind, std::string* body) {
  uint8_t len[4];
  if (!readAll(fd, len, 4)) return false;
  uint32_t n = len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<uint32_t>(len[3]) << 24);
  if (n < 1 || n > dsi_wire::kMaxFrame) return false;
  body->resize(n);
  if (!readAll(fd, &(*body)[0], n)) return false;
  *kind = static_cast<uint8_t>((*body)[0]);
  body->erase(0, 1);
  return true;
}

// Has no bounds check: the caller must know that at + 4 bytes exist. The top byte is widened to
// unsigned before the shift, since 0x80 or more would overflow a signed int.
uint32_t getU32(const std::string& s, size_t at) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data()) + at;
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Returns a connected descriptor that the caller must close, or -1. A path that would leave no
// room for its terminating zero in sun_path is refused.
int connectSim() {
  const char* dir = getenv("SIM_DIR");
  if (!dir || !*dir) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = std::string(dir) + "/" + dsi_wire::kSocketName;
  if (path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// clock_nanosleep returns its error instead of setting errno, and writes the time left back into
// ts, so a signal neither shortens nor restarts the wait.
void sleepMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

// Sends one frame on the connection's socket, serialised with every other writer.
bool connectionSend(CDSIConnection* c, uint8_t kind, const std::string& body) {
  // The descriptor is tested under the lock because the connection loop sets it to -1 under the
  // same lock before closing it; a frame in progress therefore keeps its socket open.
  if (!c || c->magic != kConnectionMagic) return false;
  pthread_mutex_lock(&c->writeLock);
  bool ok = c->fd >= 0 && sendFrame(c->fd, kind, body);
  pthread_mutex_unlock(&c->writeLock);
  return ok;
}

uint32_t g_nextHandle = 1;

}  // namespace

// ---- CDSIClient

CDSIClient::CDSIClient(const char* srv, const char* rl, int maj, int min) {
  // Clearing first and copying at most 63 characters leaves a terminating zero in both names,
  // whatever the input length; a null name stays empty.
  memset(server, 0, sizeof server);
  memset(role, 0, sizeof role);
  if (srv) strncpy(server, srv, sizeof server - 1);
  if (rl) strncpy(role, rl, sizeof role - 1);
  major = maj;
  minor = min;
  connection = nullptr;
  magic = kClientMagic;
  memset(reserved, 0, sizeof reserved);
  // One number, starting at 1 and taken atomically, serves as party instance, channel index and
  // handle. The channel also points back to this object, so a client has to stay at its address:
  // streams built from a byte copy fail the ownership check.
  uint32_t h = __atomic_fetch_add(&g_nextHandle, 1, __ATOMIC_RELAXED);
  party = SPartyID{0x4D4F5354u, h};  // "MOST"
  serverParty = SPartyID{0x53525652u, 1};
  memset(reserved2, 0, sizeof reserved2);
  channel = CDSIChannel{this, h};
  socket = CDSITCPSocket{nullptr, 0};
  handle = static_cast<int32_t>(h);
  simLog("CDSIClient %s.%s %d.%d", role, server, major, minor);
}

CDSIClient::~CDSIClient() { magic = 0; }

// Nothing is sent while detached, and the id is not remembered for the next connection. A client
// therefore subscribes again on each attach, which works from slot 3 because the socket is already
// published by then.
void CDSIClient::setNotification(unsigned id) {
  simLog("setNotification 0x%x", id);
  std::string body;
  putU32(body, id);
  connectionSend(connection, dsi_wire::kSubscribe, body);
}

// The empty bodies give the connection loop something harmless to call when a client overrides
// nothing, and the reserved ones extend the table to slot 31. Their declaration order fixes the
// slot numbers.
void CDSIClient::onStarted() {}
void CDSIClient::onAttached() {}
void CDSIClient::onDetached() {}
void CDSIClient::onRequestFailed(unsigned) {}
void CDSIClient::onResponse(CDSIMessage*) {}
void CDSIClient::onNotification(CDSIMessage*) {}
void CDSIClient::reserved8() {}
void CDSIClient::reserved9() {}
void CDSIClient::reserved10() {}
void CDSIClient::reserved11() {}
void CDSIClient::reserved12() {}
void CDSIClient::reserved13() {}
void CDSIClient::reserved14() {}
void CDSIClient::reserved15() {}
void CDSIClient::reserved16() {}
void CDSIClient::reserved17() {}
void CDSIClient::reserved18() {}
void CDSIClient::reserved19() {}
void CDSIClient::reserved20() {}
void CDSIClient::reserved21() {}
void CDSIClient::reserved22() {}
void CDSIClient::reserved23() {}
void CDSIClient::reserved24() {}
void CDSIClient::reserved25() {}
void CDSIClient::reserved26() {}
void CDSIClient::reserved27() {}
void CDSIClient::reserved28() {}
void CDSIClient::reserved29() {}
void CDSIClient::reserved30() {}
void CDSIClient::reserved31() {}

// ---- CDSIConnection

CDSIConnection::CDSIConnection() {
  pthread_mutex_init(&writeLock, nullptr);
  fd = -1;
  client = nullptr;
  sequence = 0;
  magic = kConnectionMagic;
}

// A connection takes one client for its whole life; a second add returns -1, even for the same
// client. Both connection pointers are filled here, and until then the client's sends fail.
int CDSIConnection::add(CDSIClient& c) {
  if (magic != kConnectionMagic || c.magic != kClientMagic) return -1;
  if (client) {
    simLog("add refused: the connection already has a client");
    return -1;
  }
  client = &c;
  c.connection = this;
  c.socket.connection = this;
  simLog("add %s", c.role);
  return 0;
}

// Runs on the caller's thread and never returns. Without a client it only sleeps and looks again.
void CDSIConnection::start() {
  simLog("start");
  for (;;) {
    int s = client ? connectSim() : -1;
    if (s >= 0) {
      std::string hello;
      putU32(hello, static_cast<uint32_t>(client->major));
      putU32(hello, static_cast<uint32_t>(client->minor));
      putStr(hello, client->server);
      putStr(hello, client->role);
      uint8_t kind = 0;
      std::string body;
      // HELLO goes straight to the new socket while fd is still -1, so no other thread can get a
      // frame in ahead of the greeting.
      if (sendFrame(s, dsi_wire::kHello, hello) && readFrame(s, &kind, &body) &&
          kind == dsi_wire::kWelcome) {
        // The socket is published before slot 3 runs so the callback can send at once. The lock is
        // released first, because a send from the callback takes it again and would deadlock.
        pthread_mutex_lock(&writeLock);
        fd = s;
        pthread_mutex_unlock(&writeLock);
        callSlot(client, 3);
        while (readFrame(s, &kind, &body)) {
          // Other kinds and bodies too short for type and id are skipped without dropping the
          // connection.
          if (kind != dsi_wire::kNotify || body.size() < 8) continue;
          // The message and its data last only for the callback: data points into body, which the
          // next frame overwrites, so a client must copy what it keeps. A 12-byte body gives
          // length 4.
          CDSIMessage m;
          memset(&m, 0, sizeof m);
          m.type = getU32(body, 0);
          m.id = getU32(body, 4);
          // Counts from 1 and carries on across reconnects.
          m.sequence = ++sequence;
          m.length = static_cast<uint32_t>(body.size() - 8);
          m.data = reinterpret_cast<const uint8_t*>(body.data()) + 8;
          callSlot(client, 7, &m);
        }
        // Withdrawn before the close, so no writer can use a descriptor number the system may
        // already have given to something else.
        pthread_mutex_lock(&writeLock);
        fd = -1;
        pthread_mutex_unlock(&writeLock);
        close(s);
        callSlot(client, 4);
      } else {
        close(s);
      }
    }
    sleepMs(kReconnectMs);
  }
}

// ---- CDSIOStream

namespace {

// The stream is only good when it was built from one client's own channel, socket and ids.
[[maybe_unused]] bool streamArgsValid(CDSIChannel& channel, CDSITCPSocket* socket, DSI::RequestType type,
                     DSI::Command command, const SPartyID& from, const SPartyID& to) {
  // Identity is tested by address, not by value: a copy of the party ids with equal contents is
  // still refused.
  CDSIClient* c = channel.owner;
  if (!c || c->magic != kClientMagic || &c->channel != &channel) return false;
  if (socket != &c->socket) return false;
  if (&from != &c->party || &to != &c->serverParty) return false;
  return static_cast<uint32_t>(type) == dsi_wire::kRequestType &&
         static_cast<uint32_t>(command) == dsi_wire::kCommand;
}

[[maybe_unused]] void streamInit(CDSIOStream* s, CDSIChannel& channel, unsigned requestId, DSI::RequestType type,
                DSI::Command command, bool valid) {
  // An invalid stream gets no connection but still has all fields set, so writing to it and
  // destroying it work while send refuses it.
  s->client = channel.owner;
  s->connection = valid ? channel.owner->connection : nullptr;
  s->requestId = requestId;
  s->requestType = static_cast<uint32_t>(type);
  s->command = static_cast<uint32_t>(command);
  s->data = nullptr;
  s->size = 0;
  s->capacity = 0;
  s->valid = valid ? 1 : 0;
}

// Capacity starts at 64 and doubles until the data fits: 10 bytes added to 60 give 128. If realloc
// fails, the old block stays owned by the stream and valid drops to 0, so a request with a gap is
// never sent.
void streamAppend(CDSIOStream* s, const void* p, uint32_t n) {
  if (n == 0) return;
  if (s->size + n > s->capacity) {
    uint32_t cap = s->capacity ? s->capacity : 64;
    while (cap < s->size + n) cap *= 2;
    uint8_t* d = static_cast<uint8_t*>(realloc(s->data, cap));
    if (!d) {
      s->valid = 0;
      return;
    }
    s->data = d;
    s->capacity = cap;
  }
  memcpy(s->data + s->size, p, n);
  s->size += n;
}

}  // namespace

#ifndef DSI_NO_STREAM_CTOR
CDSIOStream::CDSIOStream(CDSIChannel& channel, CDSITCPSocket* sock, int hdl, DSI::RequestType type,
                         DSI::Command cmd, unsigned id, const SPartyID& from, const SPartyID& to,
                         int) {
  // The handle comparison must come last: only a passed check proves that channel.owner is not
  // null.
  bool ok = streamArgsValid(channel, sock, type, cmd, from, to) && hdl == channel.owner->handle;
  streamInit(this, channel, id, type, cmd, ok);
}
#endif

#ifndef DSI_NO_STREAM_CTOR_REF
CDSIOStream::CDSIOStream(CDSIChannel& channel, CDSITCPSocket& sock, DSI::RequestType type,
                         DSI::Command cmd, unsigned id, const SPartyID& from, const SPartyID& to,
                         int) {
  bool ok = streamArgsValid(channel, &sock, type, cmd, from, to);
  streamInit(this, channel, id, type, cmd, ok);
}
#endif

CDSIOStream::~CDSIOStream() {
  free(data);
  data = nullptr;
  size = capacity = 0;
}

#ifndef DSI_NO_WRITE_BYTES
// A null pointer with a length spoils the stream for good, while a zero length is accepted and
// adds nothing.
void CDSIOStream::write(const void* p, unsigned n) {
  if (n && !p) {
    valid = 0;
    return;
  }
  streamAppend(this, p, n);
}
#endif

// Appends the value's bytes as they lie in memory, which on i386 is the little-endian order of the
// frames.
template <typename T>
void CDSIOStream::write(const T& value) {
  streamAppend(this, &value, sizeof value);
}
#ifndef DSI_NO_WRITE_INT
// The template body is visible only here, so this instantiation is what makes the int version
// available as a symbol to clients that bind it at run time.
template void CDSIOStream::write<int>(const int&);
#endif

// Returns 0 once the frame is handed to the socket, -1 when it could not be sent and -2 for an
// invalid stream; it does not wait for an answer. The buffer is kept, so a second call repeats the
// request.
int CDSIOStream::send(int timeout) {
  if (!valid) {
    simLog("send request %u refused: stream not built from a client's own ids", requestId);
    return -2;
  }
  std::string body;
  // Three numbers precede the data: one int written to the stream gives a 16-byte body and a frame
  // length of 17.
  putU32(body, requestId);
  putU32(body, requestType);
  putU32(body, command);
  if (size) body.append(reinterpret_cast<const char*>(data), size);
  bool ok = connectionSend(connection, dsi_wire::kRequest, body);
  simLog("send request %u len=%u timeout=%d -> %s", requestId, size, timeout,
         ok ? "sent" : "not connected");
  return ok ? 0 : -1;
}
