// The simulated iPhone's AirPlay client (airplay/client.py under Debian's python3) as a child
// process of vyn_sim_iphone (test equipment). The child runs in a process group of its own with
// the default signal dispositions and an empty signal mask, standard input from /dev/null, its
// output appended to a log file, and none of our other descriptors; it gets SIGTERM when the
// thread that started it ends (so it does not outlive vyn_sim_iphone even when that is killed).
//
//   AirplayChild c;
//   c.start({"/usr/bin/python3", "client.py", "--session", ...}, log, &why);
//   c.reap();   // after SIGCHLD: true when the child ended (its status in lastStatus())
//   c.stop();   // SIGTERM to the group, SIGKILL after `graceMs`; the child is reaped
//
// Threads: one thread uses an AirplayChild (vyn_sim_iphone's main thread).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sim {

class AirplayChild {
 public:
  AirplayChild() = default;
  ~AirplayChild() { stop(); }
  AirplayChild(const AirplayChild&) = delete;
  AirplayChild& operator=(const AirplayChild&) = delete;

  // Starts argv[0] (a path, not searched) with `argv`; false with why when it cannot run (a
  // running child is stopped first).
  bool start(const std::vector<std::string>& argv, const std::string& log, std::string* why);
  // Whether the child ended (reaped now or before); false while it runs or when none was started.
  bool reap();
  // Ends the child's process group: SIGTERM, then SIGKILL once `graceMs` passed; reaps the child.
  // True when it had to be killed. Nothing when no child runs.
  bool stop(unsigned graceMs = 5000);

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The wait status of the child that ended last (-1: none ended yet).
  int lastStatus() const { return status_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// "exit N" or "signal N" for a wait status.
std::string waitStatusText(int status);

}  // namespace sim
