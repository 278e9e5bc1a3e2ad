// One process's connection to one service of the head unit's DSI service bus, through the head
// unit's DSI library, which is loaded at run time and bound by the mangled names of its entry
// points (a program without the library, or with an older one, still starts and says what is
// missing).
//
// A DsiClient owns one CDSIConnection and one CDSIClient of the library, replaces three slots of
// the client object's virtual table (attach, detach, data), runs the library's connection loop on
// a detached thread of its own, subscribes notification ids and sends requests.
//
// Threads: open() runs on the caller's thread. Every callback (attach, detach, data) comes on the
// connection thread. setNotification() and sendRequest() may be called from any thread, callbacks
// included; each request builds its own stream on the caller's stack. `attached` is written only
// on the connection thread (release) and read anywhere (acquire).
//
// Limits: at most kMaxClients clients per process; the library, its objects and their connection
// thread live until the process ends (the library has no close).
//
// Closing (close(), also the destructor): from then on no callback reaches this client, and a
// callback that runs at that moment is waited for, so the client may be freed once close returns.
// The library's connection goes on without it (its slot stays taken). Never close a client from
// one of its own callbacks: the close would wait for itself.
#pragma once

#include <stdint.h>

#include <atomic>
#include <vector>

namespace vyn {

class DsiClient {
 public:
  using EventFn = void (*)(DsiClient*, void* user);
  using DataFn = void (*)(DsiClient*, uint32_t type, uint32_t id, uint32_t sequence,
                          const uint8_t* data, uint32_t length, void* user);

  static constexpr int kMaxClients = 6;

  DsiClient() = default;
  ~DsiClient();  // close()
  DsiClient(const DsiClient&) = delete;
  DsiClient& operator=(const DsiClient&) = delete;

  // Loads and binds the library, builds and hooks the objects and starts the connection thread.
  // False (with its log line) when already open, when kMaxClients are open, when no library loads,
  // when a required entry point is missing (a later open tries again), on allocation failure or
  // when the thread cannot start (the objects then stay built and registered).
  bool open(const char* server, const char* role, int major, int minor);
  // Unhooks this client from its connection (see the header comment); idempotent. A closed
  // client refuses requests and a new open.
  void close();
  void setCallbacks(EventFn attach, DataFn data, void* user);
  // False when not open or not attached.
  bool setNotification(uint32_t id);
  // False only when not open or not attached; the library's send result is only logged.
  bool sendRequest(uint32_t requestId, const std::vector<uint8_t>& payload);

  // DSI u32: zero bytes up to a multiple of 4, then the value little-endian.
  static void putU32(std::vector<uint8_t>& out, uint32_t value);
  // DSI string: DSI u32 of length + 1, the bytes, a zero byte, zero bytes up to a multiple of 4.
  static void putString(std::vector<uint8_t>& out, const char* text);

  static void* threadMain(void* connection);  // the library's connection object
  static void onAttachedTramp(void* object);
  static void onDetachedTramp(void* object);
  static void onDataTramp(void* object, void* message);

  void* libHandle = nullptr;
  void* connection = nullptr;  // the library's CDSIConnection
  void* dsiClient = nullptr;   // the library's CDSIClient; non-null means open
  std::atomic<bool> attached{false};
  bool quiet = false;  // no receive dump, no subscription log
  bool closed = false;
  EventFn attachFn = nullptr;
  DataFn dataFn = nullptr;
  EventFn detachFn = nullptr;  // set directly by the owner
  void* user = nullptr;
};

}  // namespace vyn
