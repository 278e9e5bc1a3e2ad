// Shared pieces of the bridge's in-process tests: a bus port that records what is sent, a folder
// standing in for /fs/ram3 with the input FIFO and a reader on it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "klavo_list.h"
#include "knob_bridge.h"
#include "sandbox_runner.h"
#include "temp_dir.h"

namespace knobtest {

class RecordingBus : public vyn::knob::BusPort {
 public:
  bool up() override { return isUp; }
  bool send(const vyn::most::Msg& m) override {
    sent.push_back(m);
    return true;
  }
  bool isUp = true;
  std::vector<vyn::most::Msg> sent;
};

class Ram3 {
 public:
  Ram3() {
    vyn::knob::resetState();
    vynkl::reset();
    vyncs::reset();
    vyn::knob::setRoot(dir.path());
    mkdir((dir.path() + "/fs").c_str(), 0755);
    mkdir((dir.path() + "/fs/ram3").c_str(), 0755);
    mkdir((dir.path() + "/fs/ram3/vyn-aa-native").c_str(), 0755);
  }
  ~Ram3() {
    vyn::knob::resetState();
    if (reader >= 0) close(reader);
    vyn::knob::setRoot("");
  }
  std::string path(const std::string& name) const { return dir.path() + "/fs/ram3/" + name; }
  bool exists(const std::string& name) const {
    struct stat st;
    return lstat(path(name).c_str(), &st) == 0;
  }
  void touch(const std::string& name) { vyn::test::writeFile(path(name), ""); }
  void remove(const std::string& name) { unlink(path(name).c_str()); }
  void openFifo() {
    mkfifo(path("vyn-aa-native/input.fifo").c_str(), 0600);
    reader = open(path("vyn-aa-native/input.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  // Everything written to the FIFO since the last call.
  std::string lines() {
    std::string out;
    char buf[512];
    ssize_t n;
    while (reader >= 0 && (n = read(reader, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  vyn::test::TempDir dir{"vyn-knob"};
  int reader = -1;
};

}  // namespace knobtest
