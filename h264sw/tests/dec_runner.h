// Runs the h264sw_dec test program (H264SW_DEC_PATH) over a stream file and collects its output:
// one MD5 per picture in ffmpeg's framemd5 form and the closing "end results=..." line.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace h264sw_test {

struct DecodeOutput {
  std::vector<std::string> md5s;
  std::string end;  // the "end results=..." line
  int status = -1;
};

inline DecodeOutput decode(const std::string& path, const std::string& opts) {
  DecodeOutput out;
  const std::string cmd = std::string(H264SW_DEC_PATH) + " " + opts + " '" + path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[512];
  while (fgets(line, sizeof(line), p)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (l.rfind("0,", 0) == 0) {
      out.md5s.push_back(l.substr(l.rfind(' ') + 1));
    } else if (l.rfind("end ", 0) == 0) {
      out.end = l;
    } else {
      ADD_FAILURE() << "unexpected output: " << l;
    }
  }
  out.status = pclose(p);
  return out;
}

}  // namespace h264sw_test
