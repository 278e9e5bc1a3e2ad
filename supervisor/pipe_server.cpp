#include "pipe_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "vyn_clock.h"
#include "vyn_log.h"
#include "vyn_signal.h"

namespace vyn::pipesrv {

namespace {

const char kPrefix[] = "pipe_server: ";

enum class Wait { Ready, TimedOut, Stopped, Failed };

// Waits up to `total_ms` (negative: without end) for `events` on `fd`, in steps of at most
// kPollStepMs so that a stop is seen even when its signal came just before the wait began.
Wait waitFor(int fd, short events, int total_ms, const volatile sig_atomic_t* stop) {
  const int64_t end = total_ms < 0 ? 0 : vyn_clock_ms() + total_ms;
  for (;;) {
    if (*stop) return Wait::Stopped;
    int step = kPollStepMs;
    if (total_ms >= 0) {
      int64_t left = end - vyn_clock_ms();
      if (left <= 0) return Wait::TimedOut;
      if (left < step) step = static_cast<int>(left);
    }
    struct pollfd p = {fd, events, 0};
    int n = poll(&p, 1, step);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (n > 0) return Wait::Ready;  // readiness, or an error or hang-up the next call reports
  }
}

int openListener() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    vyn_log(kPrefix, "socket failed: %s", strerror(errno));
    return -1;
  }
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    vyn_log(kPrefix, "SO_REUSEADDR failed: %s", strerror(errno));
    close(fd);
    return -1;
  }
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    vyn_log(kPrefix, "bind 127.0.0.1:%u failed: %s", kPort, strerror(errno));
    close(fd);
    return -1;
  }
  if (listen(fd, 1) != 0) {
    vyn_log(kPrefix, "listen failed: %s", strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// The one client, non-blocking; -1 with `*status` set when there is none.
int acceptClient(int listener, const volatile sig_atomic_t* stop, int* status) {
  for (;;) {
    Wait w = waitFor(listener, POLLIN, -1, stop);
    if (w == Wait::Stopped) {
      *status = kExitOk;
      return -1;
    }
    if (w != Wait::Ready) {
      vyn_log(kPrefix, "waiting for the client failed: %s", strerror(errno));
      *status = kExitClient;
      return -1;
    }
    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // A connection that went away between the wait and the accept leaves nothing to take.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
      continue;
    vyn_log(kPrefix, "accept failed: %s", strerror(errno));
    *status = kExitClient;
    return -1;
  }
}

// Reads the request head; kExitOk when it is complete, else the exit status (kExitOk for a stop).
int readRequest(int client, const volatile sig_atomic_t* stop, bool* complete) {
  RequestReader req;
  *complete = false;
  while (req.state() == RequestReader::State::More) {
    Wait w = waitFor(client, POLLIN, kRequestWaitMs, stop);
    if (w == Wait::Stopped) return kExitOk;
    if (w == Wait::TimedOut) {
      vyn_log(kPrefix, "no complete request within %d ms (%zu bytes so far)", kRequestWaitMs,
              req.size());
      return kExitClient;
    }
    if (w == Wait::Failed) {
      vyn_log(kPrefix, "waiting for the request failed: %s", strerror(errno));
      return kExitClient;
    }
    ssize_t n = recv(client, req.room(), req.roomSize(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      vyn_log(kPrefix, "request ended early: %s", n == 0 ? "client closed" : strerror(errno));
      return kExitClient;
    }
    req.commit(static_cast<size_t>(n));
  }
  if (req.state() != RequestReader::State::Complete) {
    vyn_log(kPrefix, "request head without an empty line in %zu bytes", req.size());
    return kExitClient;
  }
  *complete = true;
  return kExitOk;
}

bool writeReady(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    vyn_log(kPrefix, "cannot create the ready file %s: %s", path, strerror(errno));
    return false;
  }
  const size_t len = sizeof kReadyText - 1;
  ssize_t n;
  do {
    n = write(fd, kReadyText, len);
  } while (n < 0 && errno == EINTR);
  bool ok = n == static_cast<ssize_t>(len);
  if (close(fd) != 0) ok = false;
  if (!ok) {
    // A ready file that is there but empty would tell the supervisor the stream is up.
    vyn_log(kPrefix, "cannot write the ready file %s: %s", path, strerror(errno));
    unlink(path);
  }
  return ok;
}

// Copies from the FIFO to the client until a stop or until the client is gone.
void copyStream(int fifo, int client, const volatile sig_atomic_t* stop) {
  static char block[kCopyCap];
  while (!*stop) {
    struct pollfd p = {fifo, POLLIN, 0};
    int n = poll(&p, 1, kPollStepMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      vyn_log(kPrefix, "waiting for the FIFO failed: %s", strerror(errno));
      return;
    }
    if (n == 0) continue;
    ssize_t got = read(fifo, block, sizeof block);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      vyn_log(kPrefix, "reading the FIFO failed: %s", strerror(errno));
      return;
    }
    if (got == 0) continue;  // cannot happen while we hold a write end ourselves
    if (!sendAll(client, block, static_cast<size_t>(got), stop)) {
      if (!*stop) vyn_log(kPrefix, "client gone");
      return;
    }
  }
}

volatile sig_atomic_t g_stop = 0;

void stopped(int) { g_stop = 1; }

}  // namespace

RequestReader::State RequestReader::commit(size_t n) {
  if (state_ != State::More) return state_;
  if (n > roomSize()) n = roomSize();
  // The empty line may straddle two receives: look again from three bytes before the new ones.
  size_t from = len_ >= 3 ? len_ - 3 : 0;
  len_ += n;
  buf_[len_] = '\0';
  if (memmem(buf_ + from, len_ - from, "\r\n\r\n", 4) != nullptr)
    state_ = State::Complete;
  else if (len_ >= kRequestCap - 1)
    state_ = State::TooLong;
  return state_;
}

bool sendAll(int fd, const void* data, size_t len, const volatile sig_atomic_t* stop,
             int wait_ms) {
  const char* p = static_cast<const char*>(data);
  while (len > 0 && !*stop) {
    Wait w = waitFor(fd, POLLOUT, wait_ms, stop);
    if (w == Wait::Stopped) break;
    if (w != Wait::Ready) return false;
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return len == 0;
}

int serve(const char* fifo_path, const char* ready_path, const volatile sig_atomic_t* stop) {
  // Read-write: we hold a write end ourselves, so a writer that closes is not an end of file.
  int fifo = open(fifo_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fifo < 0) {
    vyn_log(kPrefix, "cannot open the FIFO %s: %s", fifo_path, strerror(errno));
    return kExitSetup;
  }
  struct stat st;
  if (fstat(fifo, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    vyn_log(kPrefix, "%s is not a FIFO", fifo_path);
    close(fifo);
    return kExitSetup;
  }
  int listener = openListener();
  if (listener < 0) {
    close(fifo);
    return kExitSetup;
  }
  vyn_log(kPrefix, "listening on 127.0.0.1:%u", kPort);

  int status = kExitOk;
  int client = acceptClient(listener, stop, &status);
  close(listener);  // one client only: any later one is refused
  if (client < 0) {
    if (status == kExitOk) vyn_log(kPrefix, "stopped before a client came");
    close(fifo);
    return status;
  }
  vyn_log(kPrefix, "client connected");

  bool complete = false;
  status = readRequest(client, stop, &complete);
  if (complete) {
    if (!sendAll(client, kResponseHead, sizeof kResponseHead - 1, stop)) {
      if (!*stop) vyn_log(kPrefix, "sending the response head failed");
      status = *stop ? kExitOk : kExitClient;
    } else if (!writeReady(ready_path)) {
      status = kExitClient;
    } else {
      vyn_log(kPrefix, "streaming");
      copyStream(fifo, client, stop);
    }
  }
  if (*stop && status == kExitOk) vyn_log(kPrefix, "stopped");
  close(client);
  close(fifo);
  return status;
}

int pipeServerMain(int argc, char** argv) {
  vyn_log_line_buffered();
  if (argc != 3) {
    vyn_log(kPrefix, "usage: %s <fifo> <ready-file>", argc > 0 ? argv[0] : "vyn_pipe_server");
    return kExitSetup;
  }
  vyn_set_signal(SIGTERM, stopped);  // a stop wakes the wait at once
  vyn_set_signal(SIGINT, stopped);
  struct sigaction ign;
  std::memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
  return serve(argv[1], argv[2], &g_stop);
}

}  // namespace vyn::pipesrv
