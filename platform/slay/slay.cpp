// Stand-in for the head unit's `slay` utility: sends a signal to every process of a given name.
//
//   slay [-f] [-Q] [-s SIGNAL] NAME...
//     -f  do not ask when several processes match
//     -Q  quiet: print nothing about what was done
//     -s  the signal by name (TERM, KILL, INT, HUP, USR1, USR2, with or without "SIG") or number;
//         TERM by default
//   A process matches NAME when its program file, its first argument or its command name (the
//   kernel's 15 characters) has NAME as its last path element.
//   Exit status: 0 when at least one process was signalled, 1 when none was, 2 for a bad command
//   line, 3 when refused (below).
//
// It acts only inside a private PID namespace whose first process is the test sandbox's
// bubblewrap, so that it can never reach a process of the machine it runs on.
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "in_test_sandbox.h"

namespace {

using vyn_platform::readProcText;

std::string last_element(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int signal_number(const char* name) {
  if (isdigit(static_cast<unsigned char>(name[0]))) {
    char* end = nullptr;
    long v = strtol(name, &end, 10);
    return (*end == '\0' && v > 0 && v < 65) ? static_cast<int>(v) : -1;
  }
  if (strncmp(name, "SIG", 3) == 0) name += 3;
  static const struct {
    const char* name;
    int sig;
  } kSignals[] = {{"TERM", SIGTERM}, {"KILL", SIGKILL}, {"INT", SIGINT},   {"HUP", SIGHUP},
                  {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"QUIT", SIGQUIT}, {"STOP", SIGSTOP},
                  {"CONT", SIGCONT}};
  for (const auto& s : kSignals)
    if (strcmp(name, s.name) == 0) return s.sig;
  return -1;
}

bool matches(pid_t pid, const std::string& name) {
  std::string dir = "/proc/" + std::to_string(pid);
  char exe[4096];
  ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    std::string e = exe;
    const char* deleted = " (deleted)";
    if (e.size() > strlen(deleted) && e.compare(e.size() - strlen(deleted), std::string::npos,
                                                deleted) == 0)
      e.resize(e.size() - strlen(deleted));
    if (last_element(e) == name) return true;
  }
  std::string cmdline = readProcText(dir + "/cmdline");
  if (!cmdline.empty() && last_element(cmdline.c_str()) == name) return true;
  std::string comm = readProcText(dir + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return !comm.empty() && comm == name.substr(0, 15);
}

void usage() { fprintf(stderr, "usage: slay [-f] [-Q] [-s signal] name...\n"); }

}  // namespace

int main(int argc, char** argv) {
  bool force = false, quiet = false;
  int sig = SIGTERM;
  int opt;
  while ((opt = getopt(argc, argv, "fQs:")) != -1) {
    switch (opt) {
      case 'f':
        force = true;
        break;
      case 'Q':
        quiet = true;
        break;
      case 's':
        sig = signal_number(optarg);
        if (sig < 0) {
          fprintf(stderr, "slay: unknown signal %s\n", optarg);
          return 2;
        }
        break;
      default:
        usage();
        return 2;
    }
  }
  if (optind >= argc) {
    usage();
    return 2;
  }
  if (!vyn_platform::inTestSandbox()) {
    fprintf(stderr, "slay: refused: this stand-in only acts inside the test sandbox's PID "
                    "namespace\n");
    return 3;
  }

  pid_t self = getpid();
  std::vector<pid_t> found;
  DIR* d = opendir("/proc");
  if (!d) return 1;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 1 || pid == self) continue;
    for (int i = optind; i < argc; ++i) {
      if (matches(static_cast<pid_t>(pid), argv[i])) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
  }
  closedir(d);

  if (found.size() > 1 && !force) {
    // Without -f several matches need a "y" on standard input.
    fprintf(stderr, "slay: %zu processes match; slay them all? ", found.size());
    char answer[8] = {};
    if (!fgets(answer, sizeof answer, stdin) || (answer[0] != 'y' && answer[0] != 'Y')) return 1;
  }
  int done = 0;
  for (pid_t pid : found) {
    if (kill(pid, sig) == 0) {
      ++done;
      if (!quiet) printf("slay: sent signal %d to process %d\n", sig, static_cast<int>(pid));
    }
  }
  if (done == 0 && !quiet) fprintf(stderr, "slay: no process matches\n");
  return done > 0 ? 0 : 1;
}
