/*
 * Runs the external encoder and decoder through shell command lines and takes their results back
 * from files. makeX264Stream leaves a stream on disk, which readBytes can load, splitNals cut into
 * units and nalType classify, while ffmpegFrameMd5s decodes such a file for its picture sums. Log
 * and sum files are named after the stream's path, so two runs on one path must not overlap.
 */
#include "h264_streams.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vyn::test {

namespace {

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that holds `from` itself, as in
  // quoted, is not replaced again. `from` must not be empty, or the loop would not end.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// Inside single quotes the shell knows no escape, so a quote closes the string, adds an escaped
// quote and opens it again: a'b becomes 'a'\''b'.
std::string quoted(const std::string& s) { return "'" + replaceAll(s, "'", "'\\''") + "'"; }

}  // namespace

bool makeX264Stream(const std::string& out, const X264Stream& s, std::string* why) {
  std::string src = replaceAll(s.source, "%W", std::to_string(s.width));
  src = replaceAll(src, "%H", std::to_string(s.height));
  src = replaceAll(src, "%R", std::to_string(s.rate));
  std::string log = out + ".log";
  std::string cmd = "ffmpeg -v error -nostdin -y -f lavfi -i " + quoted(src) + " -frames:v " +
                    std::to_string(s.frames) + " -pix_fmt yuv420p -f yuv4mpegpipe - 2>" +
                    quoted(log) + " | x264 --quiet --threads 1 " + s.x264 + " -o " + quoted(out) +
                    " --demuxer y4m - 2>>" + quoted(log);
  int rc = std::system(cmd.c_str());
  if (rc != 0) {
    if (why) {
      std::ifstream f(log);
      std::stringstream text;
      text << f.rdbuf();
      *why = "stream maker failed (" + cmd + "): " + text.str();
    }
    return false;
  }
  std::remove(log.c_str());
  return true;
}

std::vector<std::string> ffmpegFrameMd5s(const std::string& stream, const std::string& input_opts,
                                         const std::string& filter) {
  std::string out = stream + ".framemd5";
  std::string cmd = "ffmpeg -v error -nostdin -y -threads 1 " + input_opts + " -i " +
                    quoted(stream) + " " + (filter.empty() ? "" : "-vf " + quoted(filter) + " ") +
                    "-pix_fmt yuv420p -f framemd5 " + quoted(out);
  std::vector<std::string> md5s;
  if (std::system(cmd.c_str()) != 0) return md5s;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The sum is the last comma-separated column of a framemd5 line; header lines start with # and
    // were skipped above.
    size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string m = line.substr(comma + 1);
    while (!m.empty() && m[0] == ' ') m.erase(0, 1);
    md5s.push_back(m);
  }
  std::remove(out.c_str());
  return md5s;
}

std::vector<Bytes> splitNals(const Bytes& s) {
  std::vector<size_t> starts;
  for (size_t p = 0; p + 3 <= s.size(); ++p)
    if (s[p] == 0 && s[p + 1] == 0 && s[p + 2] == 1) {
      // A zero right before 00 00 01 is taken as part of a four-byte start code, so it does not
      // end up at the tail of the unit before.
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

int nalType(const Bytes& n) {
  // The header byte follows a start code of three or four bytes, and its low five bits are the
  // type: 0x67 gives 7.
  size_t h = n.size() > 2 && n[2] == 1 ? 3 : 4;
  return n.size() > h ? (n[h] & 0x1f) : -1;
}

Bytes readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace vyn::test
