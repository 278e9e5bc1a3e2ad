// Runs the h264sw_dec test program (H264SW_DEC_PATH) over a stream file and collects its output:
// one MD5 per picture in ffmpeg's framemd5 form and the closing "end results=..." line.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "shell_command.h"

namespace h264sw_test {

struct DecodeOutput {
  std::vector<std::string> md5s;
  std::string end;  // the "end results=..." line
  int status = -1;
};

inline DecodeOutput decode(const std::string& path, const std::string& opts) {
  DecodeOutput out;
  const std::string cmd = std::string(H264SW_DEC_PATH) + " " + opts + " '" + path + "' 2>&1";
  const vyn::test::CommandResult run = vyn::test::runCommand(cmd);
  if (run.status == -1) return out;
  std::istringstream lines(run.out);
  for (std::string l; std::getline(lines, l);) {
    while (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.rfind("0,", 0) == 0) {
      out.md5s.push_back(l.substr(l.rfind(' ') + 1));
    } else if (l.rfind("end ", 0) == 0) {
      out.end = l;
    } else {
      ADD_FAILURE() << "unexpected output: " << l;
    }
  }
  out.status = run.status;
  return out;
}

}  // namespace h264sw_test
