/*
 * Runs programs through the tests/sandbox script, each as a forked child whose files live under a
 * root folder that one object owns. `start` and `run` put every child they fork into `running_`;
 * `wait` takes it out once it is reaped, and the destructor kills what is left before it removes
 * the root. The pid a caller holds is the outer process, so `signal` first walks /proc through
 * `commandPid` to find the program inside. `run` is fork, wait and read-back in one call, while
 * `start` leaves the waiting to `wait` or `stop`.
 */
#include "sandbox_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "wait_until.h"

namespace vyn::test {

namespace {

// A variable set to an empty string counts as unset.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : fallback;
}

// Exit 3 gives 3 and death by SIGKILL gives 137, so -1 never clashes with a real end and `wait`
// can use it for "no status".
int decode(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

std::string exeName(pid_t pid) {
  char link[64], buf[4096];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  // readlink does not terminate what it writes, hence the byte kept free for the NUL.
  ssize_t n = readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  const char* slash = std::strrchr(buf, '/');
  return slash ? slash + 1 : buf;
}

// The pid of `pid` in its own (innermost) PID namespace, from the last field of "NSpid:"; 0 when
// unknown.
pid_t innermostPid(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    size_t last = line.find_last_of(" \t");
    // "NSpid:", then 4711 and 2 separated by tabs, gives 2.
    return last == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(line.c_str() + last + 1));
  }
  return 0;
}

std::map<pid_t, std::vector<pid_t>> childrenMap() {
  std::map<pid_t, std::vector<pid_t>> kids;
  DIR* d = opendir("/proc");
  if (!d) return kids;
  while (dirent* e = readdir(d)) {
    // Names that are not numbers turn into 0 and are passed over.
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // A process may end between the listing and this read; it is then left out.
    if (!std::getline(f, line)) continue;
    // The name in parentheses may itself hold spaces or ')', so the fields are counted from the
    // last one: "42 (a) b) S 7" gives state S and parent 7.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    kids[static_cast<pid_t>(ppid)].push_back(pid);
  }
  closedir(d);
  return kids;
}

// The pointers lead into `v`, which must stay alive and unchanged until execv; the closing null
// ends the list for it.
std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string sourceDir() { return envOr("VYN_SOURCE_DIR", VYN_TEST_SOURCE_DIR); }
std::string buildDir() { return envOr("VYN_BUILD_DIR", VYN_TEST_BUILD_DIR); }
std::string binDir() { return buildDir() + "/bin"; }
std::string platformLibDir() { return buildDir() + "/platform/lib"; }
std::string platformBinDir() { return buildDir() + "/platform/bin"; }

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

const std::string& sandboxUnavailable() {
  static const std::string reason = [] {
    if (system("command -v bwrap >/dev/null 2>&1") != 0) return std::string("bwrap is not installed");
    // Having the program is not enough, since the kernel may refuse the namespaces, so a trial run
    // decides.
    if (system("bwrap --unshare-pid --unshare-net --ro-bind / / true >/dev/null 2>&1") != 0)
      return std::string("bubblewrap cannot make namespaces (needs root or user namespaces)");
    return std::string();
  }();
  return reason;
}

Sandbox::Sandbox() {
  char tmpl[] = "/tmp/vyn-sbx-XXXXXX";
  if (mkdtemp(tmpl)) root_ = tmpl;
}

Sandbox::~Sandbox() {
  // Processes go before the folder, so they cannot write into the tree while it is being removed.
  for (pid_t p : running_) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  if (!root_.empty()) {
    std::string cmd = "rm -rf '" + root_ + "'";
    if (system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", root_.c_str());
  }
}

std::string Sandbox::host(const std::string& inside) const {
  if (inside.rfind("/fs", 0) == 0) return root_ + inside;
  // This folder has another name on the host: "/var/opt/x" becomes root_ + "/var_opt/x", 8 being
  // the length of the prefix.
  if (inside.rfind("/var/opt", 0) == 0) return root_ + "/var_opt" + inside.substr(8);
  if (inside.rfind("/opt", 0) == 0) return root_ + inside;
  return inside;
}

std::vector<std::string> Sandbox::command(const std::vector<std::string>& argv,
                                          const std::string& chdir) const {
  std::vector<std::string> cmd = {sourceDir() + "/tests/sandbox", "--root", root_,
                                  "--lib", platformLibDir(), "--bin", platformBinDir()};
  if (!chdir.empty()) {
    cmd.push_back("--chdir");
    cmd.push_back(chdir);
  }
  cmd.push_back("--");
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return cmd;
}

pid_t Sandbox::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& log, const std::string& chdir) {
  std::vector<std::string> cmd = command(argv, chdir);
  // putenv keeps the pointer it is given instead of copying, so the child needs writable strings
  // that last until execv.
  std::vector<std::string> envs = env;
  pid_t pid = fork();
  if (pid == 0) {
    // With a group of its own, the child is not hit by signals sent to the test's group, such as
    // Ctrl-C at a terminal.
    setpgid(0, 0);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    for (auto& e : envs) putenv(e.data());
    std::vector<char*> args = cstrings(cmd);
    execv(args[0], args.data());
    // Reached when execv failed; _exit keeps the child from running the test's exit handlers and
    // flushing its copied buffers.
    _exit(127);
  }
  // A failed fork must stay out of the list, because kill(-1, ...) in the destructor would address
  // every process we may signal.
  if (pid > 0) running_.push_back(pid);
  return pid;
}

// Polls every 10 ms, and at least once even with a timeout of 0. After a time-out the pid stays in
// `running_`, so it can be waited for again or ended later.
int Sandbox::wait(pid_t pid, int timeout_ms) {
  int64_t end = monoMs() + timeout_ms;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
      return decode(st);
    }
    if (r < 0) return -1;
    if (monoMs() >= end) return -1;
    usleep(10000);
  }
}

pid_t Sandbox::commandPid(pid_t pid) const {
  // bubblewrap (outside) -> bubblewrap (pid 1 inside) -> the command, pid 2 inside. The inner
  // bubblewrap is the sandbox's init: it also adopts every orphan of the sandbox (a script that a
  // program started in a group of its own), which may sit before the command in the table.
  auto kids = childrenMap();
  std::vector<pid_t> frontier = {pid};
  for (int depth = 0; depth < 4 && !frontier.empty(); ++depth) {
    std::vector<pid_t> next;
    for (pid_t p : frontier) {
      // Only children of bwrap processes are followed. While `pid` itself has not yet become
      // bwrap, just after the fork, the result is therefore -1.
      if (exeName(p) != "bwrap") continue;
      for (pid_t k : kids[p]) {
        // Both tests are needed: an adopted orphan has another inner pid, and a child that has not
        // yet exec'd still shows as bwrap.
        if (exeName(k) != "bwrap" && innermostPid(k) == 2) return k;
        next.push_back(k);
      }
    }
    frontier = next;
  }
  return -1;
}

bool Sandbox::signal(pid_t pid, int sig) {
  pid_t command = commandPid(pid);
  return command > 0 && kill(command, sig) == 0;
}

int Sandbox::stop(pid_t pid, int grace_ms) {
  signal(pid, SIGTERM);
  int st = wait(pid, grace_ms);
  if (st != -1) return st;
  // This goes to the outer process, which we can reap; a later end by this signal is reported as
  // 137.
  kill(pid, SIGKILL);
  return wait(pid, 5000);
}

Sandbox::Result Sandbox::run(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, int timeout_ms,
                             const std::string& chdir) {
  Result r;
  // Files instead of pipes: the parent only waits and reads nothing meanwhile, so a full pipe
  // would block the child. The next run in this sandbox overwrites them.
  std::string out = root_ + "/.run.out", err = root_ + "/.run.err";
  std::vector<std::string> cmd = command(argv, chdir);
  std::vector<std::string> envs = env;
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o >= 0) dup2(o, 1);
    if (e >= 0) dup2(e, 2);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    for (auto& x : envs) putenv(x.data());
    std::vector<char*> args = cstrings(cmd);
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) return r;
  running_.push_back(pid);
  r.status = wait(pid, timeout_ms);
  if (r.status == -1) {
    kill(pid, SIGKILL);
    // Reaps the killed child; its 137 is dropped so the caller still sees -1, along with the
    // output written up to then.
    wait(pid, 5000);
    r.status = -1;
  }
  r.out = readFile(out);
  r.err = readFile(err);
  return r;
}

std::string unreachableAsNobody(Sandbox& box, const std::string& path) {
  // The check runs inside the sandbox as that user, so it meets the same folder permissions as the
  // real program would.
  Sandbox::Result r = box.run(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "test", "-x", path});
  if (r.status == 0) return "";
  return "user 65534 cannot reach " + path +
         " (a folder above it is closed to other users; clone the repository where every user "
         "can reach it to run this test)";
}

}  // namespace vyn::test
