// Stand-in for the head unit's `pidin` utility, in the one format the system reads:
//
//   pidin arg      "     pid Arguments", then one line per process: its id right-aligned in
//                  eight columns, a blank, its arguments separated by blanks
//   Exit status: 0; 2 for another format; 3 when refused (below).
//
// It lists processes only inside a private PID namespace whose first process is the test
// sandbox's bubblewrap, so that it can never show a process of the machine it runs on.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "in_test_sandbox.h"

int main(int argc, char** argv) {
  if (argc != 2 || strcmp(argv[1], "arg") != 0) {
    fprintf(stderr, "usage: pidin arg (the only format of this stand-in)\n");
    return 2;
  }
  if (!vyn_platform::inTestSandbox()) {
    fprintf(stderr, "pidin: refused: this stand-in only acts inside the test sandbox's PID "
                    "namespace\n");
    return 3;
  }
  std::vector<long> pids;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long pid = strtol(e->d_name, &end, 10);
      if (*end == '\0' && pid > 0) pids.push_back(pid);
    }
    closedir(d);
  }
  std::sort(pids.begin(), pids.end());
  printf("     pid Arguments\n");
  for (long pid : pids) {
    std::string args = vyn_platform::readProcText("/proc/" + std::to_string(pid) + "/cmdline",
                                                  16384);
    while (!args.empty() && args.back() == '\0') args.pop_back();
    if (args.empty()) continue;  // a process that is ending has no arguments any more
    std::replace(args.begin(), args.end(), '\0', ' ');
    std::replace(args.begin(), args.end(), '\n', ' ');
    printf("%8ld %s\n", pid, args.c_str());
  }
  return 0;
}
