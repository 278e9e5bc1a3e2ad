// Stand-in of the head unit's display manager device for tests: a FIFO "$SIM_DIR/DisplayManager:0"
// (tests/sandbox binds it at "/dev/DisplayManager:0") whose reader logs every ";"-ended command as
// one line of "$SIM_DIR/displaymanager.log". The reader keeps the FIFO open for writing too, so a
// writer's close never ends it. Threads: one reader thread, started and joined by the object.
#pragma once

#include <string>
#include <thread>

namespace vyn::sim {

class DisplayManagerRecorder {
 public:
  explicit DisplayManagerRecorder(std::string simDir) : dir_(std::move(simDir)) {}
  ~DisplayManagerRecorder() { stop(); }
  DisplayManagerRecorder(const DisplayManagerRecorder&) = delete;
  DisplayManagerRecorder& operator=(const DisplayManagerRecorder&) = delete;

  bool start();  // makes the FIFO (0600) and starts reading; false when it cannot
  void stop();
  std::string fifoPath() const { return dir_ + "/DisplayManager:0"; }
  std::string logPath() const { return dir_ + "/displaymanager.log"; }

 private:
  void loop();
  std::string dir_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace vyn::sim
