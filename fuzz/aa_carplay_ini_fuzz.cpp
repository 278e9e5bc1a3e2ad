// The car's carplay.ini reader, the brand recognition and the layer manager's screen line, fed
// arbitrary file contents.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "car_config.h"

namespace {

int memFile() {
  // Created once and reused for all inputs; the descriptor stays open until the process ends.
  static int fd = memfd_create("carplay.ini", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memFile();
  if (fd < 0) return 0;
  // Emptied first, or a shorter input would keep the tail of the previous one.
  if (ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  char path[64];
  // The parser takes a path, and this one leads back to the memory file.
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  vyn::CarConfig c;
  int32_t w = 0, h = 0;
  if (vyn::carcfg_detail::parseIni(path, c, w, h)) {
    vyn::carcfg_detail::makeFromText(c.logo);
    vyn::carcfg_detail::makeFromText(c.manufacturer);
    vyn::pictureSizeValid(w, h);
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  vyn::carcfg_detail::makeFromText(text);
  int32_t sw = 0, sh = 0;
  // c_str() makes this parser stop at the first zero byte, while makeFromText above gets the whole
  // input.
  vyn::carcfg_detail::parseScreenLine(text.c_str(), sw, sh);
  return 0;
}
