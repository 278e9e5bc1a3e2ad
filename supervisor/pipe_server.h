// vyn_pipe_server: serves the H.264 Annex-B bytes of the video FIFO as one HTTP/1.0 response to one
// local client on 127.0.0.1:18765, and creates the ready file once that client has its head.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

namespace vyn::pipesrv {

constexpr uint16_t kPort = 18765;
constexpr char kResponseHead[] =
    "HTTP/1.0 200 OK\r\nContent-Type: video/h264\r\nConnection: close\r\n\r\n";
static_assert(sizeof(kResponseHead) - 1 == 64, "the response head is 64 bytes");
constexpr char kReadyText[] = "ready\n";

constexpr size_t kRequestCap = 4096;        // at most 4095 bytes of request and a zero
constexpr size_t kCopyCap = 65536;          // one block from the FIFO to the socket
constexpr int kRequestWaitMs = 5000;        // silence allowed between two parts of the request
constexpr int kSendWaitMs = 2000;           // wait for the socket to take more bytes
constexpr int kPollStepMs = 200;            // longest wait without looking at the stop flag

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitSetup = 2;
constexpr int kExitClient = 3;

// The request head as it arrives: bytes are received straight into `room()`, then `commit`ed.
// The head is complete once the bytes so far hold an empty line ("\r\n\r\n"); its content is not
// looked at otherwise.
class RequestReader {
 public:
  enum class State { More, Complete, TooLong };

  char* room() { return buf_ + len_; }
  size_t roomSize() const { return kRequestCap - 1 - len_; }
  // Takes `n` bytes written into room() (n <= roomSize()).
  State commit(size_t n);
  State state() const { return state_; }
  size_t size() const { return len_; }
  const char* data() const { return buf_; }

 private:
  char buf_[kRequestCap] = {};
  size_t len_ = 0;
  State state_ = State::More;
};

// Sends every byte of `data` on the non-blocking socket `fd`: each wait for room is at most
// `wait_ms`; a send interrupted or answered with EAGAIN is repeated. Fails on a time-out, an error,
// a send of 0 bytes, or when `*stop` becomes set before the last byte went out.
bool sendAll(int fd, const void* data, size_t len, const volatile sig_atomic_t* stop,
             int wait_ms = kSendWaitMs);

// The whole program after its arguments were checked: returns its exit status. `stop` is set by
// the caller's SIGTERM and SIGINT handler.
int serve(const char* fifo_path, const char* ready_path, const volatile sig_atomic_t* stop);

// Program entry: checks the arguments, installs the signal handlers, runs `serve`.
int pipeServerMain(int argc, char** argv);

}  // namespace vyn::pipesrv
