// Stand-in for the authentication chip's I2C device file: mounts a FUSE file at
// "/dev/i2c/i2c_0/acp" served by the register model of acp_chip.h, runs one command while it is
// there and takes it away when the command ends.
//
//   acp-chip -- COMMAND ARGS...
//   Exit status: the command's (128 + signal when a signal ended it); 2 for a bad command line;
//   121 when the file cannot be mounted (the reason on standard error). SIGTERM, SIGINT and SIGHUP
//   are passed on to the command.
//
// Only inside the test sandbox (a private PID namespace under bubblewrap, whose /dev is its own
// and which binds /dev/fuse): it never mounts anything on the machine it runs on.
//
// Settings (environment, read once at the start):
//   SIM_DIR              "acp-cert.der" (the certificate, DER, at most 1280 bytes) and "acp-key.pem"
//                        (its RSA key, at most 1024 bits so that a signature fits 128 bytes) are
//                        read from here; every access is logged into "acp.log" here.
//   SIM_ACP_ACCESS       plain (default), positioned or both (acp_chip.h)
//   SIM_ACP_VERSION      2.0B, 2.0C (default), 3.0, or the version block as 8 hex digits
//   SIM_ACP_VERSION_FF   this many reads of the version block answer FF FF FF FF
//   SIM_ACP_SIGN_ERROR   hex error code: every signing ends with status 0x80 and this code
//   SIM_ACP_NEVER_READY  1: a started signature never becomes ready (status stays 0x00)
//   SIM_ACP_BUSY_POLLS   status reads that answer 0x00 before a signature's result
//   SIM_ACP_SHORT_READS  this many reads (from the start) give one byte fewer than asked
//   SIM_ACP_CERT_LEN     the certificate length register answers this number instead
//   SIM_ACP_DEVICE_ID    register 4 answers these 8 hex digits (default 00000200)
//
// The file is opened direct_io without caching: every read and write reaches the model as it was
// made (a cached file of size 0 would end reads at once or give stale bytes).
#define FUSE_USE_VERSION 35

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "acp_chip.h"

namespace {

constexpr const char* kDir1 = "/dev/i2c";
constexpr const char* kDir2 = "/dev/i2c/i2c_0";
constexpr const char* kFile = "/dev/i2c/i2c_0/acp";
constexpr int kNoMount = 121;

// The kernel's inode number of the first PID namespace.
constexpr const char* kInitialPidNs = "pid:[4026531836]";

vyn::acp::Chip* g_chip = nullptr;
std::atomic<pid_t> g_child{-1};
struct fuse* g_fuse = nullptr;

bool in_test_sandbox() {
  char ns[64] = {};
  ssize_t n = readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
  if (n <= 0 || strcmp(ns, kInitialPidNs) == 0) return false;
  char comm[32] = {};
  int fd = open("/proc/1/comm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t c = read(fd, comm, sizeof comm - 1);
  close(fd);
  return c > 0 && strcmp(comm, "bwrap\n") == 0;
}

// Per open file: where plain accesses have moved the file position.
struct Open {
  uint64_t position = 0;
};
// Every open file (the loop thread only). The release of the last one may still be on its way
// when the file is taken away; what is left is freed at the end.
std::set<std::unique_ptr<Open>> g_opens;

int op_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  if (strcmp(path, "/") != 0) return -ENOENT;
  memset(st, 0, sizeof *st);
  st->st_mode = S_IFREG | 0666;
  st->st_nlink = 1;
  st->st_uid = getuid();
  st->st_gid = getgid();
  return 0;
}

int op_open(const char* path, struct fuse_file_info* fi) {
  if (strcmp(path, "/") != 0) return -ENOENT;
  fi->direct_io = 1;
  fi->keep_cache = 0;
  Open* o = g_opens.insert(std::make_unique<Open>()).first->get();
  fi->fh = reinterpret_cast<uint64_t>(o);
  g_chip->log("open");
  return 0;
}

int op_release(const char*, struct fuse_file_info* fi) {
  Open* o = reinterpret_cast<Open*>(fi->fh);
  for (auto it = g_opens.begin(); it != g_opens.end(); ++it) {
    if (it->get() == o) {
      g_opens.erase(it);
      break;
    }
  }
  g_chip->log("close");
  return 0;
}

int op_read(const char*, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  Open* o = reinterpret_cast<Open*>(fi->fh);
  bool plain = false;
  int r = g_chip->read(reinterpret_cast<uint8_t*>(buf), static_cast<unsigned>(size),
                       static_cast<uint64_t>(off), o->position, &plain);
  if (plain && r > 0) o->position += static_cast<uint64_t>(r);
  return r;
}

int op_write(const char*, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  Open* o = reinterpret_cast<Open*>(fi->fh);
  bool plain = false;
  int r = g_chip->write(reinterpret_cast<const uint8_t*>(buf), static_cast<unsigned>(size),
                        static_cast<uint64_t>(off), o->position, &plain);
  if (plain && r > 0) o->position += static_cast<uint64_t>(r);
  return r;
}

// Opening with O_TRUNC (or a truncate) changes nothing on a device.
int op_truncate(const char*, off_t, struct fuse_file_info*) { return 0; }

void* op_init(struct fuse_conn_info*, struct fuse_config* cfg) {
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  return nullptr;
}

void pass_on(int sig) {
  pid_t c = g_child.load();
  if (c > 0) kill(c, sig);
}

// Waits for the command; then takes the file away, which ends the FUSE loop.
void* waiter(void* arg) {
  int* status = static_cast<int*>(arg);
  int st = 0;
  while (waitpid(g_child.load(), &st, 0) < 0 && errno == EINTR) {
  }
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 1;
  fuse_exit(g_fuse);
  umount2(kFile, MNT_DETACH);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || strcmp(argv[1], "--") != 0) {
    fprintf(stderr, "usage: acp-chip -- COMMAND ARGS...\n");
    return 2;
  }
  if (!in_test_sandbox()) {
    fprintf(stderr, "acp-chip: refused: only inside the test sandbox\n");
    return kNoMount;
  }
  vyn::acp::Config cfg;
  std::string why;
  if (!vyn::acp::config_from_env(&cfg, &why)) {
    fprintf(stderr, "acp-chip: %s\n", why.c_str());
    return kNoMount;
  }
  std::string log_path = std::string(getenv("SIM_DIR")) + "/acp.log";
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    fprintf(stderr, "acp-chip: %s: %s\n", log_path.c_str(), strerror(errno));
    return kNoMount;
  }
  vyn::acp::Chip chip(std::move(cfg));
  chip.set_log(log_fd);
  g_chip = &chip;

  mkdir(kDir1, 0755);
  mkdir(kDir2, 0755);
  int mp = open(kFile, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (mp < 0) {
    fprintf(stderr, "acp-chip: %s: %s\n", kFile, strerror(errno));
    return kNoMount;
  }
  close(mp);

  struct fuse_operations ops = {};
  ops.getattr = op_getattr;
  ops.open = op_open;
  ops.release = op_release;
  ops.read = op_read;
  ops.write = op_write;
  ops.truncate = op_truncate;
  ops.init = op_init;
  char a0[] = "acp-chip", a1[] = "-o", a2[] = "allow_other,fsname=acp,subtype=acp";
  char* fargv[] = {a0, a1, a2, nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(3, fargv);
  g_fuse = fuse_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (!g_fuse || fuse_mount(g_fuse, kFile) != 0) {
    fprintf(stderr, "acp-chip: cannot mount %s (is /dev/fuse there?)\n", kFile);
    return kNoMount;
  }
  // The FUSE device was opened close-on-exec: the command does not hold it.
  chip.log("mounted");

  struct sigaction sa = {};
  sa.sa_handler = pass_on;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGTERM, &dfl, nullptr);
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGHUP, &dfl, nullptr);
    execvp(argv[2], argv + 2);
    fprintf(stderr, "acp-chip: %s: %s\n", argv[2], strerror(errno));
    _exit(127);
  }
  if (pid < 0) {
    fprintf(stderr, "acp-chip: fork: %s\n", strerror(errno));
    fuse_unmount(g_fuse);
    fuse_destroy(g_fuse);
    return kNoMount;
  }
  g_child.store(pid);
  int status = 1;
  pthread_t t;
  pthread_create(&t, nullptr, waiter, &status);
  fuse_loop(g_fuse);
  pthread_join(t, nullptr);
  fuse_unmount(g_fuse);
  fuse_destroy(g_fuse);
  g_opens.clear();
  return status;
}
