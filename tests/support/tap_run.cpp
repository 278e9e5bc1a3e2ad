#include "tap_run.h"

#include <unistd.h>

#include "h264_streams.h"
#include "usb_sim_fixture.h"

namespace vyn::test {

// A chip failure is kept as the error and the folder is then not made.
TapRun::TapRun(const std::string& name) : dir_("/fs/ram3/" + name) {
  error_ = chip_.error();
  if (error_.empty() && system(("mkdir -p '" + box_.host(dir_) + "'").c_str()) != 0)
    error_ = "cannot make " + box_.host(dir_);
}

std::string TapRun::file(const std::string& name) const { return readFile(outDir() + "/" + name); }

bool TapRun::makeStream(int frames, std::vector<std::string>* reference) {
  if (!error_.empty()) return false;
  X264Stream s;
  s.width = 1280;
  s.height = 480;
  s.frames = frames;
  std::string why;
  if (!makeX264Stream(host("in.264"), s, &why)) {
    error_ = "the stream: " + why;
    return false;
  }
  if (reference == nullptr) return true;
  *reference = ffmpegFrameMd5s(host("in.264"));
  // A decode that lost or added pictures would shift the MD5s against the frames, so the counts
  // must match exactly.
  if (reference->size() != static_cast<size_t>(frames)) {
    error_ = "the reference decode has " + std::to_string(reference->size()) + " pictures, not " +
             std::to_string(frames);
    return false;
  }
  return true;
}

const Sandbox::Result& TapRun::run(const std::string& script, const std::string& program,
                                   const std::vector<std::string>& args,
                                   const std::vector<std::string>& env, int timeout_ms) {
  // The order is the runners' command line: script, OUT_DIR as seen inside, simulator, program,
  // then the extra arguments.
  std::vector<std::string> argv = {"/usr/bin/python3", sourceDir() + "/" + script, inside("out"),
                                   absBin("vyn_sim_iphone"), program};
  argv.insert(argv.end(), args.begin(), args.end());
  result_ = chip_.run(box_, argv, {}, env, timeout_ms);
  return result_;
}

std::string tunUnavailable() {
  return access("/dev/net/tun", R_OK | W_OK) == 0 ? "" : "no /dev/net/tun here";
}

}  // namespace vyn::test
