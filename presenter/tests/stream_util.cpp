/*
 * Prepares H.264 input for the presenter, feeds it through the FIFO and reads back what the
 * simulated screen recorded. A stream from makeStream is cut by splitNals and grouped by
 * accessUnits, then sent through openWriter and writeAll; the MD5s from shownFrames can be
 * compared with those of referenceMd5s. Failures come back as false, -1 or an empty result, so
 * callers must check them. The waits poll every 10 ms against a monotonic clock.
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

namespace ptest {

namespace {

int64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

std::vector<Bytes> splitNals(const Bytes& s) {
  std::vector<size_t> starts;
  // Written as p + 3 <= size because size - 3 would wrap on input shorter than three bytes.
  for (size_t p = 0; p + 3 <= s.size(); ++p)
    if (s[p] == 0 && s[p + 1] == 0 && s[p + 2] == 1) {
      // A zero before 00 00 01 belongs to a four-byte start code: 00 00 00 01 at offset 0 matches
      // at p = 1 and is recorded as 0.
      starts.push_back(p > 0 && s[p - 1] == 0 ? p - 1 : p);
      p += 2;
    }
  std::vector<Bytes> out;
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t end = i + 1 < starts.size() ? starts[i + 1] : s.size();
    out.emplace_back(s.begin() + starts[i], s.begin() + end);
  }
  return out;
}

std::vector<Bytes> accessUnits(const Bytes& stream) {
  std::vector<Bytes> aus;
  Bytes cur;
  bool has_vcl = false;
  for (const Bytes& n : splitNals(stream)) {
    // Every unit begins with its start code, so its third byte tells a three-byte code from a
    // four-byte one.
    size_t h = n[2] == 1 ? 3 : 4;
    int type = n.size() > h ? n[h] & 0x1f : 0;
    // The slice header opens with the first macroblock's number in Exp-Golomb code, where 0 is a
    // single 1 bit. A set top bit, as in 0x88, therefore means a new picture; later slices of the
    // same picture have it clear.
    bool first_slice = (type == 1 || type == 5) && n.size() > h + 1 && (n[h + 1] & 0x80);
    // Cuts only once a slice has been collected, so parameter sets ahead of a picture stay with
    // it.
    if (has_vcl && (type == 7 || type == 8 || type == 9 || type == 6 || first_slice)) {
      aus.push_back(cur);
      cur.clear();
      has_vcl = false;
    }
    // Skipped after the cut above, so a delimiter still ends the unit before it.
    if (type == 9) continue;  // the writer adds its own delimiters
    cur.insert(cur.end(), n.begin(), n.end());
    if (type == 1 || type == 5) has_vcl = true;
  }
  if (!cur.empty()) aus.push_back(cur);
  return aus;
}

const Bytes& delimiter() {
  static const Bytes d = {0, 0, 0, 1, 0x09, 0xf0};
  return d;
}

Bytes readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string readText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

bool makeStream(const std::string& out, int width, int height, int frames, int keyint) {
  char cmd[1024];
  std::snprintf(cmd, sizeof cmd,
                "ffmpeg -v error -y -f lavfi -i testsrc2=size=%dx%d:rate=30 -frames:v %d "
                "-pix_fmt yuv420p -f yuv4mpegpipe - | "
                "x264 --quiet --profile baseline --preset veryfast --keyint %d --min-keyint %d "
                "--bitrate 1500 --threads 1 -o '%s' --demuxer y4m - 2>/dev/null",
                width, height, frames, keyint, keyint, out.c_str());
  return shell(cmd);
}

std::vector<std::string> referenceMd5s(const std::string& stream, const std::string& input_opts,
                                       const std::string& filter) {
  std::string out = stream + ".framemd5";
  std::string cmd = "ffmpeg -v error -y -threads 1 " + input_opts + " -i '" + stream + "' " +
                    (filter.empty() ? "" : "-vf " + filter + " ") +
                    "-pix_fmt yuv420p -f framemd5 '" + out + "'";
  std::vector<std::string> md5s;
  // An empty list means the command failed.
  if (!shell(cmd)) return md5s;
  std::istringstream in(readText(out));
  for (std::string line; std::getline(in, line);) {
    // framemd5 output has '#' header lines, then one comma-separated line per picture with the MD5
    // last.
    if (line.empty() || line[0] == '#') continue;
    size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string m = line.substr(comma + 1);
    while (!m.empty() && m[0] == ' ') m.erase(0, 1);
    md5s.push_back(m);
  }
  return md5s;
}

int openWriter(const std::string& fifo, int timeout_ms) {
  int64_t end = nowMs() + timeout_ms;
  for (;;) {
    // Without a reader a non-blocking open for writing fails at once instead of hanging, which
    // makes the timeout possible.
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      int flags = fcntl(fd, F_GETFL);
      // Back to blocking, so writeAll waits on a full FIFO instead of failing with EAGAIN.
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    if (nowMs() >= end) return -1;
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
  int64_t end = nowMs() + timeout_ms;
  struct stat st;
  while (stat(path.c_str(), &st) != 0) {
    if (nowMs() >= end) return false;
    usleep(10000);
  }
  return true;
}

void sleepMs(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  // An interrupted nanosleep stores the remaining time in ts, so the loop sleeps only the rest.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

int64_t monoMs() { return nowMs(); }

bool touchAged(const std::string& path, long age_s) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  struct timeval tv[2];
  // Wall clock here, unlike nowMs(), because file times are kept in it.
  gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= age_s;
  tv[1] = tv[0];
  return utimes(path.c_str(), tv) == 0;
}

std::vector<Shown> shownFrames(const std::string& sim_dir) {
  std::vector<Shown> out;
  std::istringstream in(readText(sim_dir + "/screen/frames.txt"));
  for (std::string line; std::getline(in, line);) {
    Shown s;
    std::istringstream f(line);
    // A line with fewer than six readable fields is left out.
    if (f >> s.n >> s.stream_id >> s.width >> s.height >> s.visible >> s.md5) out.push_back(s);
  }
  return out;
}

}  // namespace ptest
