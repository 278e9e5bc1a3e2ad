/*
 * Turns an H.264 stream into access units, feeds them to a reader through a FIFO and reads back
 * the record of what was shown. openWriter comes before writeAll, since it returns a descriptor
 * only once a reader has the FIFO open. The waits poll against a monotonic deadline, and
 * shownFrames parses the whole record afresh on each call.
 */
#include "stream_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "h264_units.h"
#include "sandbox_runner.h"
#include "vyn_clock.h"
#include "wait_until.h"

namespace ptest {

std::vector<Bytes> accessUnits(const Bytes& stream) {
  // Streams joined one after another: each part from its parameter sets on is split alone, so
  // the parameter sets of a later part stay in front of its first picture.
  std::vector<Bytes> parts(1);
  // Set once the current part holds a slice (type 1 or 5), so only an SPS (type 7) after a picture
  // opens a new part: types 7 8 5 1 7 8 5 give 7 8 5 1 and 7 8 5.
  bool picture = false;
  for (const Bytes& n : vyn::test::splitNals(stream)) {
    int type = vyn::test::nalType(n);
    if (type == 7 && picture) {
      parts.emplace_back();
      picture = false;
    }
    if (type == 1 || type == 5) picture = true;
    parts.back().insert(parts.back().end(), n.begin(), n.end());
  }
  std::vector<Bytes> aus;
  for (const Bytes& part : parts) {
    sim::H264Stream split;
    if (!sim::splitH264(part.data(), part.size(), &split)) continue;
    // The splitter hands the parameter sets back separately; a decoder needs them ahead of the
    // part's first picture.
    split.accessUnits[0].insert(split.accessUnits[0].begin(), split.config.begin(),
                                split.config.end());
    aus.insert(aus.end(), split.accessUnits.begin(), split.accessUnits.end());
  }
  return aus;
}

const Bytes& delimiter() {
  static const Bytes d = {0, 0, 0, 1, 0x09, 0xf0};
  return d;
}

bool makeStream(const std::string& out, int width, int height, int frames, int keyint) {
  vyn::test::X264Stream s;
  s.width = width;
  s.height = height;
  s.frames = frames;
  s.x264 = "--profile baseline --preset veryfast --keyint " + std::to_string(keyint) +
           " --min-keyint " + std::to_string(keyint) + " --bitrate 1500";
  return vyn::test::makeX264Stream(out, s);
}

int openWriter(const std::string& fifo, int timeout_ms) {
  int64_t end = vyn::test::monoMs() + timeout_ms;
  for (;;) {
    // With no reader, a non-blocking open for writing fails at once instead of hanging, which lets
    // the loop keep its deadline.
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      int flags = fcntl(fd, F_GETFL);
      // Blocking again, so a full pipe holds the writer back rather than failing with EAGAIN.
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    if (vyn::test::monoMs() >= end) return -1;
    usleep(10000);
  }
}

bool writeAll(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool waitForFile(const std::string& path, int timeout_ms) {
  int64_t end = vyn::test::monoMs() + timeout_ms;
  struct stat st;
  while (stat(path.c_str(), &st) != 0) {
    if (vyn::test::monoMs() >= end) return false;
    usleep(10000);
  }
  return true;
}

void sleepMs(int ms) { vyn_sleep_ms(ms, nullptr); }

bool touchAged(const std::string& path, long age_s) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  struct timeval tv[2];
  gettimeofday(&tv[0], nullptr);
  // At second 100, an age of 5 gives 95 and -5 gives 105.
  tv[0].tv_sec -= age_s;
  tv[1] = tv[0];
  return utimes(path.c_str(), tv) == 0;
}

std::vector<Shown> shownFrames(const std::string& sim_dir) {
  std::vector<Shown> out;
  std::istringstream in(vyn::test::readFile(sim_dir + "/screen/frames.txt"));
  for (std::string line; std::getline(in, line);) {
    Shown s;
    std::istringstream f(line);
    // A line with fewer than six fields is left out.
    if (f >> s.n >> s.stream_id >> s.width >> s.height >> s.visible >> s.md5) out.push_back(s);
  }
  return out;
}

}  // namespace ptest
