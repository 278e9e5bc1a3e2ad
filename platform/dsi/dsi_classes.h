// Our declarations of the classes of the head unit's DSI service library (libsys_dsi_colibry), as
// far as its MOST clients use them. Programs do not include this: they load the library at run
// time and bind these names by their mangled symbols. The stand-in implements them; the byte
// positions below are the ones the clients rely on (i386).
//
// Calls back into the client only through the client object's current virtual table (its first
// word): slot 3 on attach, slot 4 on detach, slot 7 for each notification, all on the thread that
// runs CDSIConnection::start(). A client may replace that table with a copy of its own.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

namespace DSI {
enum RequestType { kRequestTypeDefault = 0x100 };
enum Command { kCommandDefault = 7 };
}  // namespace DSI

class CDSIClient;
class CDSIConnection;

struct SPartyID {
  uint32_t service;
  uint32_t instance;
};

struct CDSIChannel {
  CDSIClient* owner;
  uint32_t index;
};

struct CDSITCPSocket {
  CDSIConnection* connection;
  int32_t reserved;
};

// The message object handed to virtual slot 7.
struct CDSIMessage {
  uint32_t reserved0[2];
  uint32_t length;  // byte 8
  uint32_t reserved1;
  const uint8_t* data;  // byte 16
  uint32_t reserved2[12];
  uint32_t type;      // byte 68
  uint32_t id;        // byte 72
  uint32_t sequence;  // byte 76
};
static_assert(offsetof(CDSIMessage, length) == 8, "message length");
static_assert(offsetof(CDSIMessage, data) == 16, "message data");
static_assert(offsetof(CDSIMessage, type) == 68, "message type");
static_assert(offsetof(CDSIMessage, id) == 72, "message id");
static_assert(offsetof(CDSIMessage, sequence) == 76, "message sequence");

class CDSIClient {
 public:
  CDSIClient(const char* server, const char* role, int major, int minor);
  virtual ~CDSIClient();  // slots 0 and 1

  void setNotification(unsigned id);

  virtual void onStarted();                     // slot 2
  virtual void onAttached();                    // slot 3
  virtual void onDetached();                    // slot 4
  virtual void onRequestFailed(unsigned id);    // slot 5
  virtual void onResponse(CDSIMessage* msg);    // slot 6
  virtual void onNotification(CDSIMessage* m);  // slot 7
  virtual void reserved8();
  virtual void reserved9();
  virtual void reserved10();
  virtual void reserved11();
  virtual void reserved12();
  virtual void reserved13();
  virtual void reserved14();
  virtual void reserved15();
  virtual void reserved16();
  virtual void reserved17();
  virtual void reserved18();
  virtual void reserved19();
  virtual void reserved20();
  virtual void reserved21();
  virtual void reserved22();
  virtual void reserved23();
  virtual void reserved24();
  virtual void reserved25();
  virtual void reserved26();
  virtual void reserved27();
  virtual void reserved28();
  virtual void reserved29();
  virtual void reserved30();
  virtual void reserved31();

  char server[64];
  char role[64];
  int32_t major;
  int32_t minor;
  CDSIConnection* connection;
  uint32_t magic;
  uint8_t reserved[124];
  SPartyID party;        // byte 272
  SPartyID serverParty;  // byte 280
  uint8_t reserved2[16];
  CDSIChannel channel;   // byte 304
  CDSITCPSocket socket;  // byte 312
  int32_t handle;        // byte 320
};

class CDSIConnection {
 public:
  CDSIConnection();
  int add(CDSIClient& client);
  void start();  // the connection loop; does not return

  pthread_mutex_t writeLock;  // one frame at a time on the socket
  int fd;                     // -1 while not connected
  CDSIClient* client;
  uint32_t sequence;
  uint32_t magic;
};

class CDSIOStream {
 public:
  CDSIOStream(CDSIChannel& channel, CDSITCPSocket* socket, int handle, DSI::RequestType type,
              DSI::Command command, unsigned requestId, const SPartyID& from, const SPartyID& to,
              int flags);
  CDSIOStream(CDSIChannel& channel, CDSITCPSocket& socket, DSI::RequestType type,
              DSI::Command command, unsigned requestId, const SPartyID& from, const SPartyID& to,
              int flags);
  ~CDSIOStream();

  void write(const void* data, unsigned length);
  template <typename T>
  void write(const T& value);
  int send(int timeout);

  CDSIClient* client;
  CDSIConnection* connection;
  uint32_t requestId;
  uint32_t requestType;
  uint32_t command;
  uint8_t* data;
  uint32_t size;
  uint32_t capacity;
  int32_t valid;
};

// Sizes of the blocks the clients allocate for these objects.
constexpr size_t kDsiClientBlock = 396;
constexpr size_t kDsiConnectionBlock = 204;
constexpr size_t kDsiStreamBlock = 256;
