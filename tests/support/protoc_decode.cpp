/*
 * Decodes protobuf bytes with the external protoc: they pass through a temporary file that the
 * shell feeds to its standard input, and each failure comes back as text.
 */
#include "protoc_decode.h"
#include "shell_command.h"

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
  // Standard error is merged in so that protoc's reason for refusing the bytes reaches the
  // returned text.
  std::string cmd = std::string("protoc --decode_raw < ") + path + " 2>&1";
  CommandResult r = runCommand(cmd);
  unlink(path);
  if (r.status == -1) return "<protoc failed: cannot run>";
  if (!r.ok()) return "<protoc failed: " + r.out + ">";
  return r.out;
}

}  // namespace test
}  // namespace vyn
