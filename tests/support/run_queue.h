// How long the threads of this process have waited for a processor while they could run. A clock
// less this time counts what the process itself did and slept, not how busy the machine was.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

namespace vyn {
namespace test {

// Microseconds summed over /proc/self/task/*/schedstat (second field); 0 where the kernel keeps
// no such account.
namespace run_queue_detail {
// The second field of a schedstat file in microseconds; 0 when it cannot be read.
inline uint64_t waitedUs(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[96];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  unsigned long long running = 0, waiting = 0;
  if (sscanf(buf, "%llu %llu", &running, &waiting) != 2) return 0;
  return waiting / 1000u;
}
}  // namespace run_queue_detail

// The calling thread's own wait (/proc/thread-self/schedstat): unlike the sum over the process,
// it never grows faster than the monotonic clock.
inline uint64_t threadRunQueueUs() {
  return run_queue_detail::waitedUs("/proc/thread-self/schedstat");
}

inline uint64_t runQueueUs() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  uint64_t us = 0;
  while (dirent* t = readdir(d)) {
    if (t->d_name[0] == '.') continue;
    us += run_queue_detail::waitedUs(std::string("/proc/self/task/") + t->d_name + "/schedstat");
  }
  closedir(d);
  return us;
}

}  // namespace test
}  // namespace vyn
