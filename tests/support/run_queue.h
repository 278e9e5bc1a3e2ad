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
inline uint64_t runQueueUs() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  uint64_t ns = 0;
  while (dirent* t = readdir(d)) {
    if (t->d_name[0] == '.') continue;
    std::string path = std::string("/proc/self/task/") + t->d_name + "/schedstat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[96];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    unsigned long long running = 0, waiting = 0;
    if (sscanf(buf, "%llu %llu", &running, &waiting) == 2) ns += waiting;
  }
  closedir(d);
  return ns / 1000u;
}

}  // namespace test
}  // namespace vyn
