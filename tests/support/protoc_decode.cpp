#include "protoc_decode.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vyn {
namespace test {

std::string protocDecodeRaw(const std::vector<uint8_t>& bytes) {
  char path[] = "/tmp/vyn-pb-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "<protoc failed: no temporary file>";
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (done != bytes.size()) {
    unlink(path);
    return "<protoc failed: short write>";
  }
  std::string cmd = std::string("protoc --decode_raw < ") + path + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    unlink(path);
    return "<protoc failed: cannot run>";
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  unlink(path);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "<protoc failed: " + out + ">";
  return out;
}

}  // namespace test
}  // namespace vyn
