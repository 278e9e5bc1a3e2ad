/*
 * A reader thread waits on two descriptors, the FIFO and a wake pipe. What it reads is collected
 * until a ';' completes a command, which then goes to the log; stopping writes to the wake pipe,
 * joins the thread and closes the descriptors.
 */
#include "displaymanager_recorder.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyn::sim {

bool DisplayManagerRecorder::start() {
  std::string fifo = fifoPath();
  // A FIFO left from an earlier run is used again.
  if (mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) return false;
  fd_ = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return false;
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  thread_ = std::thread([this] { loop(); });
  return true;
}

void DisplayManagerRecorder::stop() {
  // After a stop the thread is no longer joinable, so the destructor may call this again.
  if (!thread_.joinable()) return;
  char b = 1;
  if (write(wake_[1], &b, 1) != 1) {
  }
  // The loop uses the descriptors until it ends, so they are closed after the join.
  thread_.join();
  close(fd_);
  close(wake_[0]);
  close(wake_[1]);
  fd_ = wake_[0] = wake_[1] = -1;
}

void DisplayManagerRecorder::loop() {
  std::string pending;
  int log = open(logPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    char buf[512];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) continue;
    pending.append(buf, static_cast<size_t>(n));
    size_t end;
    // "a;b" logs a and keeps b for the next read.
    while ((end = pending.find(';')) != std::string::npos) {
      std::string line = pending.substr(0, end) + "\n";
      pending.erase(0, end + 1);
      if (log >= 0 && write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        break;
    }
  }
  if (log >= 0) close(log);
}

}  // namespace vyn::sim
