// Resource-manager stand-in (see resmgr.h): paths covered by read-only bind mounts of a
// write-only sysctl file, made and undone by a watcher process.
#include "resmgr.h"

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

struct _dispatch {
  pid_t watcher = -1;
  int cmd = -1;  // to the watcher
  int rep = -1;  // from the watcher
  int timeout_ms = -1;
  std::vector<std::string> paths;  // by id; empty once detached
};

struct _dispatch_context {
  dispatch_t* dpp;
};

namespace {

// Opening this for reading fails with EACCES even for root; the mount is read-only, so nothing
// can write to it through a covered path.
const char kCover[] = "/proc/sys/vm/drop_caches";
constexpr unsigned long kInitialPidNamespace = 0xEFFFFFFCul;

bool privateSandbox() {
  struct stat st;
  if (::stat("/proc/self/ns/pid", &st) != 0 || st.st_ino == kInitialPidNamespace) return false;
  FILE* f = std::fopen("/proc/self/mountinfo", "re");
  if (f == nullptr) return false;
  char line[4096];
  bool shared = false;
  while (std::fgets(line, sizeof line, f))
    if (std::strstr(line, " shared:")) shared = true;
  std::fclose(f);
  return !shared;
}

bool writeAll(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t n = ::write(fd, s.data() + at, s.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// One line without its end; false at the end of the stream.
bool readLine(int fd, std::string* out) {
  out->clear();
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    out->push_back(c);
  }
}

void closeOthers(int keep1, int keep2) {
  DIR* d = ::opendir("/proc/self/fd");
  std::vector<int> fds;
  if (d) {
    while (dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != keep1 && fd != keep2) fds.push_back(fd);
    }
    ::closedir(d);
  }
  for (int fd : fds) ::close(fd);
}

int cover(const std::string& path) {
  if (::mount(kCover, path.c_str(), nullptr, MS_BIND, nullptr) != 0) return errno;
  if (::mount(nullptr, path.c_str(), nullptr,
              MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    int e = errno;
    ::umount2(path.c_str(), MNT_DETACH);
    return e;
  }
  return 0;
}

// Serves the mount requests of one program; undoes everything when its pipe closes.
[[noreturn]] void watcher(int cmd, int rep) {
  ::setsid();
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT, SIGALRM}) ::sigaction(s, &ign, nullptr);
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  closeOthers(cmd, rep);
  std::vector<std::string> covered;  // by id; empty once released
  std::string line;
  while (readLine(cmd, &line)) {
    std::string answer;
    if (line.size() > 2 && line[0] == 'A' && line[1] == ' ') {
      std::string path = line.substr(2);
      int e = cover(path);
      if (e == 0) {
        covered.push_back(path);
        answer = "0 " + std::to_string(covered.size() - 1);
      } else {
        answer = std::to_string(e);
      }
    } else if (line.size() > 2 && line[0] == 'D' && line[1] == ' ') {
      size_t id = static_cast<size_t>(std::strtoul(line.c_str() + 2, nullptr, 10));
      if (id < covered.size() && !covered[id].empty()) {
        answer = ::umount2(covered[id].c_str(), MNT_DETACH) == 0 ? "0" : std::to_string(errno);
        covered[id].clear();
      } else {
        answer = std::to_string(EINVAL);
      }
    } else {
      answer = std::to_string(EINVAL);
    }
    if (!writeAll(rep, answer + "\n")) break;
  }
  for (auto it = covered.rbegin(); it != covered.rend(); ++it)
    if (!it->empty()) ::umount2(it->c_str(), MNT_DETACH);
  _exit(0);
}

// Sends one request and reads the answer's first number (-1 when the watcher is gone).
long ask(dispatch_t* dpp, const std::string& request, long* second) {
  // A watcher that is gone must not end the program with SIGPIPE: the write fails instead.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  bool sent = writeAll(dpp->cmd, request + "\n");
  if (!sent && errno == EPIPE) {
    struct timespec zero = {0, 0};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!sent) return -1;
  std::string line;
  if (!readLine(dpp->rep, &line)) return -1;
  char* end = nullptr;
  long first = std::strtol(line.c_str(), &end, 10);
  if (second) *second = (end && *end == ' ') ? std::strtol(end + 1, nullptr, 10) : -1;
  return first;
}

}  // namespace

extern "C" {

int iofunc_open_default(resmgr_context_t*, io_open_t*, RESMGR_HANDLE_T*, void*) { return ENOENT; }

void iofunc_func_init(unsigned nconnect, resmgr_connect_funcs_t* connect, unsigned nio,
                      resmgr_io_funcs_t* io) {
  if (connect) {
    std::memset(connect, 0, sizeof *connect);
    connect->nfuncs = nconnect;
    connect->open = iofunc_open_default;
  }
  if (io) {
    std::memset(io, 0, sizeof *io);
    io->nfuncs = nio;
  }
}

void iofunc_attr_init(iofunc_attr_t* attr, mode_t mode, iofunc_attr_t* dattr, void* client) {
  (void)client;
  std::memset(attr, 0, sizeof *attr);
  attr->mode = mode;
  attr->nlink = 1;
  if (dattr) {
    attr->uid = dattr->uid;
    attr->gid = dattr->gid;
  }
}

dispatch_t* dispatch_create(void) {
  if (!privateSandbox()) {
    errno = EPERM;
    return nullptr;
  }
  struct stat st;
  if (::stat(kCover, &st) != 0) return nullptr;
  int cmd[2], rep[2];
  if (::pipe2(cmd, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(rep, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(cmd[0]);
    ::close(cmd[1]);
    errno = e;
    return nullptr;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {cmd[0], cmd[1], rep[0], rep[1]}) ::close(fd);
    errno = e;
    return nullptr;
  }
  if (pid == 0) watcher(cmd[0], rep[1]);
  ::close(cmd[0]);
  ::close(rep[1]);
  auto* d = new _dispatch;
  d->watcher = pid;
  d->cmd = cmd[1];
  d->rep = rep[0];
  return d;
}

int dispatch_destroy(dispatch_t* dpp) {
  if (dpp == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The watcher releases what is still covered and ends; waiting for it makes the release
  // complete when this returns.
  ::close(dpp->cmd);
  ::close(dpp->rep);
  int st = 0;
  while (::waitpid(dpp->watcher, &st, 0) < 0 && errno == EINTR) {
  }
  delete dpp;
  return 0;
}

int dispatch_timeout(dispatch_t* dpp, const struct timespec* timeout) {
  if (dpp == nullptr) {
    errno = EINVAL;
    return -1;
  }
  dpp->timeout_ms =
      timeout ? static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_nsec / 1000000) : -1;
  return 0;
}

int resmgr_attach(dispatch_t* dpp, resmgr_attr_t* attr, const char* path, enum _file_type type,
                  unsigned flags, const resmgr_connect_funcs_t* connect,
                  const resmgr_io_funcs_t* io, RESMGR_HANDLE_T* handle) {
  (void)attr;
  (void)type;
  (void)flags;
  (void)io;
  if (dpp == nullptr || path == nullptr || path[0] != '/' || std::strchr(path, '\n') ||
      connect == nullptr) {
    errno = EINVAL;
    return -1;
  }
  io_open_t probe{};
  probe.path = path;
  int answer = connect->open ? connect->open(nullptr, &probe, handle, nullptr) : ENOENT;
  if (answer != EACCES) {
    errno = ENOTSUP;
    return -1;
  }
  long id = -1;
  long code = ask(dpp, std::string("A ") + path, &id);
  if (code != 0) {
    errno = code < 0 ? EPIPE : static_cast<int>(code);
    return -1;
  }
  if (id < 0) {
    errno = EIO;
    return -1;
  }
  if (dpp->paths.size() <= static_cast<size_t>(id)) dpp->paths.resize(static_cast<size_t>(id) + 1);
  dpp->paths[static_cast<size_t>(id)] = path;
  return static_cast<int>(id);
}

int resmgr_detach(dispatch_t* dpp, int id, unsigned flags) {
  (void)flags;
  if (dpp == nullptr || id < 0) {
    errno = EINVAL;
    return -1;
  }
  if (static_cast<size_t>(id) >= dpp->paths.size() || dpp->paths[static_cast<size_t>(id)].empty()) {
    errno = EINVAL;
    return -1;
  }
  std::string path = dpp->paths[static_cast<size_t>(id)];
  dpp->paths[static_cast<size_t>(id)].clear();
  long code = ask(dpp, "D " + std::to_string(id), nullptr);
  if (code < 0) {
    // The watcher is gone (killed on its own): release the path here instead.
    if (::umount2(path.c_str(), MNT_DETACH) != 0) return -1;
    return 0;
  }
  if (code != 0) {
    errno = static_cast<int>(code);
    return -1;
  }
  return 0;
}

dispatch_context_t* dispatch_context_alloc(dispatch_t* dpp) {
  if (dpp == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return new _dispatch_context{dpp};
}

void dispatch_context_free(dispatch_context_t* ctp) { delete ctp; }

// Opens of covered paths are answered by the kernel, so no message ever arrives here; the call
// waits out the time-out, a signal, or the end of the watcher (a failure).
dispatch_context_t* dispatch_block(dispatch_context_t* ctp) {
  if (ctp == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  pollfd p = {ctp->dpp->rep, POLLIN, 0};
  int r = ::poll(&p, 1, ctp->dpp->timeout_ms);
  if (r == 0) {
    errno = ETIMEDOUT;
  } else if (r < 0) {
    if (errno != EINTR) errno = EIO;
  } else {
    errno = EPIPE;
  }
  return nullptr;
}

int dispatch_handler(dispatch_context_t* ctp) {
  (void)ctp;
  return 0;
}

}  // extern "C"
