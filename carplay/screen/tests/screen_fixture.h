// Test equipment of the screen stream: socket pairs behind the stream's socket seam (the test
// holds the iPhone's end), a clock the test moves, a counter of key-frame requests, a FIFO reader
// thread, and the stream messages as the iPhone sends them.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cp_screen.h"

namespace stest {

using Bytes = std::vector<uint8_t>;

// The iPhone's address as the control connection's peer reports it.
net_addr iphoneAddr();
net_addr otherAddr();

// The seams set to the test's: sockets, clock at `start_ms`, key-frame counter, the marker path.
void installSeams(const std::string& marker, uint64_t start_ms = 1000000);
void setClock(uint64_t ms);
void advance(uint64_t ms);
uint64_t keyRequests();  // forceKeyFrame calls since installSeams
// Runs on every key-frame request (after counting), on the receiver thread; null: none.
void onKeyRequest(std::function<void()> fn);

// The iPhone connects to the stream listener from `from`: returns the test's end (-1 on failure).
int connectStream(const net_addr& from);

// A stream message: the 128-byte header (length little-endian, type) and the payload.
Bytes message(uint8_t type, const Bytes& payload);
// A video frame sealed under `key` with nonce counter `counter` (the header is the additional
// data).
Bytes sealedFrame(const uint8_t key[32], uint64_t counter, const Bytes& plain);
// Length-prefixed units.
Bytes prefixed(const std::vector<Bytes>& units, unsigned nal_len);
// The configuration payload: four bytes, "avcC", an avcC record of the sets.
Bytes configPayload(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps, unsigned nal_len);
bool sendAll(int fd, const Bytes& b);

// Waits until screen_count().messages reaches `n` (false after 20 s).
bool waitMessages(uint64_t n);
// Waits until `pred` holds (false after 20 s).
bool waitFor(const std::function<bool()>& pred);

// Reads a FIFO on its own thread until the writer closes it, or until stop(); `pause` holds the
// reading while set (the FIFO fills up).
class FifoReader {
 public:
  explicit FifoReader(const std::string& path);
  ~FifoReader();
  void start();  // opens (blocking until a writer is there) and reads
  Bytes bytes();
  bool ended() const { return ended_; }
  // While paused nothing is read; pause(true) returns once the reading has stopped.
  void pause(bool on);
  void stop();  // closes its end and joins
  bool waitEnded();
  bool waitBytes(size_t n);

 private:
  std::string path_;
  std::thread t_;
  std::mutex m_;
  Bytes data_;
  std::atomic<bool> ended_{false}, paused_{false}, idle_{false}, stop_{false};
  std::atomic<int> fd_{-1};
};

// Index of `needle` in `hay` from `from`, or npos.
size_t find(const Bytes& hay, const Bytes& needle, size_t from = 0);
// The access-unit delimiter the stream writes after every frame.
extern const Bytes kAudBytes;

}  // namespace stest
