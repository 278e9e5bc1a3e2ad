/*
 * Builds a PNG in memory and puts it on disk in one step. The pixels are first laid out as
 * filtered rows, then compressed as a whole, and the result is wrapped in the three chunks IHDR,
 * IDAT and IEND. An empty string stands for failure all the way up to the file writer, which then
 * touches no file.
 */
#include "png_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <zlib.h>

namespace vyn::sim {

namespace {

// Most significant byte first, as PNG wants its numbers: 7 becomes 00 00 00 07.
void put32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void chunk(std::string& out, const char type[4], const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  // The checksum covers the type and the data but not the length, so it starts after the four
  // length bytes.
  const size_t start = out.size();
  out.append(type, 4);
  out += data;
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data() + start),
                          static_cast<uInt>(out.size() - start));
  put32(out, static_cast<uint32_t>(crc));
}

}  // namespace

std::string encodePng(int width, int height, const std::vector<uint32_t>& argb) {
  if (width <= 0 || height <= 0 || argb.size() != static_cast<size_t>(width) * height) return {};
  std::string raw;
  // Each row is one filter byte and four bytes per pixel: 7 x 5 pixels take 5 * 29 = 145 bytes.
  raw.reserve(static_cast<size_t>(height) * (1 + 4 * static_cast<size_t>(width)));
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // filter: none
    for (int x = 0; x < width; ++x) {
      const uint32_t p = argb[static_cast<size_t>(y) * width + x];
      raw += static_cast<char>(p >> 16);  // R
      raw += static_cast<char>(p >> 8);   // G
      raw += static_cast<char>(p);        // B
      raw += static_cast<char>(p >> 24);  // A
    }
  }
  // zlen goes in as the room available and comes back as the bytes used, hence the resize below.
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::string z(zlen, '\0');
  if (compress2(reinterpret_cast<Bytef*>(&z[0]), &zlen, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 6) != Z_OK)
    return {};
  z.resize(zlen);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(width));
  put32(ihdr, static_cast<uint32_t>(height));
  ihdr += '\x08';  // bit depth
  ihdr += '\x06';  // colour type: RGBA
  ihdr += '\0';    // compression
  ihdr += '\0';    // filter method
  ihdr += '\0';    // no interlace
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", std::string());
  return png;
}

bool writePng(const std::string& path, int width, int height, const std::vector<uint32_t>& argb) {
  const std::string png = encodePng(width, height, argb);
  if (png.empty()) return false;
  const std::string tmp = path + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from `done`.
  while (done < png.size()) {
    const ssize_t n = write(fd, png.data() + done, png.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // A late write error can surface at close, so the rename waits for it; until then an older file
  // at `path` stays whole.
  const bool ok = close(fd) == 0 && done == png.size();
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace vyn::sim
