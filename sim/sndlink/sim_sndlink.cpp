// Stand-in for the audio-connection program `sndlink` (test equipment for the supervisor and the
// audio route): the same command line, exit statuses and marker files, with the car's answer
// scripted instead of asked for on the car bus.
//
//   sndlink -b 0x<conn>                  build a connection
//   sndlink -r 0x<conn>                  remove a connection
//   sndlink -k 0x<conn> <secs> [visible] keep a connection (2 to 600 s between requests)
//   sndlink -l                           list the connections built
//
// Like the real program it reads VYN_SNDLINK_ANY ("1": connections other than 0xb8..0xba are
// allowed) and VYN_PROMPT_CONN (its connection's markers begin "audio-prompt." instead of
// "audio-route."). The markers are in "/fs/ram3/vyn-aa-native".
//
// Scripted by the environment (first one set wins; 0 when none is):
//   SIM_SNDLINK_<MODE>_<HEX>  status for one mode and connection, e.g. SIM_SNDLINK_R_B8=1
//   SIM_SNDLINK_<MODE>        status for one mode (B or R)
//   SIM_SNDLINK_STATUS        status for every build and removal
// Statuses: 0 granted, 1 refused, 3 no answer, 4 no bus; any other value is returned as given.
// Every call appends one line to $SIM_DIR/sndlink.log: its arguments in double quotes, then the
// prompt connection, the permission and the library path it saw.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

const char* const kDir = "/fs/ram3/vyn-aa-native/";
volatile sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

const char* env_or(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v ? v : fallback;
}

void log_call(int argc, char** argv) {
  const char* dir = getenv("SIM_DIR");
  if (!dir || !*dir) return;
  std::string line = "sndlink";
  for (int i = 1; i < argc; ++i) line += std::string(" \"") + argv[i] + "\"";
  line += std::string(" prompt=\"") + env_or("VYN_PROMPT_CONN", "-") + "\"";
  line += std::string(" any=\"") + env_or("VYN_SNDLINK_ANY", "-") + "\"";
  line += std::string(" ld=\"") + env_or("LD_LIBRARY_PATH", "-") + "\"\n";
  std::string path = std::string(dir) + "/sndlink.log";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    fprintf(stderr, "sndlink: short write to %s\n", path.c_str());
  close(fd);
}

int usage(const char* prog) {
  fprintf(stderr, "usage: %s -b 0x<conn> | -r 0x<conn> | -l\n", prog);
  return 2;
}

bool parse_conn(const char* text, unsigned long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 0);
  if (end == text || *end != '\0' || errno == ERANGE || v == 0 || v >= 0x10000) return false;
  *out = v;
  return true;
}

bool is_prompt(unsigned long conn) {
  unsigned long prompt = 0;
  return parse_conn(getenv("VYN_PROMPT_CONN"), &prompt) && prompt == conn;
}

std::string marker(unsigned long conn, const char* what) {
  return std::string(kDir) + (is_prompt(conn) ? "audio-prompt." : "audio-route.") + what;
}

void write_file(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (close(fd) != 0) ok = false;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
}

int scripted_status(char mode, unsigned long conn) {
  char name[64];
  snprintf(name, sizeof name, "SIM_SNDLINK_%c_%lX", mode, conn);
  const char* v = getenv(name);
  if (!v) {
    snprintf(name, sizeof name, "SIM_SNDLINK_%c", mode);
    v = getenv(name);
  }
  if (!v) v = getenv("SIM_SNDLINK_STATUS");
  return v ? atoi(v) : 0;
}

const char* reason(int status) {
  switch (status) {
    case 1: return "refused: 41 03";
    case 3: return "no answer within 3 s";
    case 4: return "the bus link did not come up";
    default: return "failed";
  }
}

int build_or_remove(char mode, unsigned long conn) {
  char text[16];
  snprintf(text, sizeof text, "0x%lx", conn);
  int status = scripted_status(mode, conn);
  if (status == 0) {
    if (mode == 'B') {
      printf("granted\n");
      write_file(marker(conn, "built"), std::string(text) + "\n");
      unlink(marker(conn, "failed").c_str());
    } else {
      printf("removed\n");
      unlink(marker(conn, "built").c_str());
    }
    return 0;
  }
  printf("%s\n", reason(status));
  if (mode == 'B') write_file(marker(conn, "failed"), std::string(reason(status)) + "\n");
  return status;
}

int keep(unsigned long conn, long seconds, bool visible) {
  struct sigaction sa = {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  pid_t parent = getppid();
  unsigned requests = 0;
  long waited_ms = 0;
  while (!g_stop && getppid() == parent) {
    struct timespec step = {0, 100 * 1000000L};
    nanosleep(&step, nullptr);
    waited_ms += 100;
    if (waited_ms < seconds * 1000) continue;
    waited_ms = 0;
    if (access((std::string(kDir) + "audio-route.built").c_str(), F_OK) != 0) continue;
    if (visible && access("/fs/ram3/vyn-aa-hidden", F_OK) == 0) continue;
    ++requests;
    printf("keep: asked again for 0x%lx\n", conn);
    fflush(stdout);
  }
  printf("keep: end after %u requests\n", requests);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  log_call(argc, argv);
  const char* prog = argv[0];
  if (argc == 2 && strcmp(argv[1], "-l") == 0) {
    for (const char* m : {"audio-route.built", "audio-prompt.built"}) {
      FILE* f = fopen((std::string(kDir) + m).c_str(), "re");
      if (!f) continue;
      char line[32] = {};
      if (fgets(line, sizeof line, f)) printf("%s: %s", m, line);
      fclose(f);
    }
    return 0;
  }
  unsigned long conn = 0;
  bool keep_form = argc >= 4 && argc <= 5 && strcmp(argv[1], "-k") == 0;
  bool one_shot = argc == 3 && (strcmp(argv[1], "-b") == 0 || strcmp(argv[1], "-r") == 0);
  if ((!keep_form && !one_shot) || !parse_conn(argv[2], &conn)) return usage(prog);

  if (keep_form) {
    char* end = nullptr;
    long seconds = strtol(argv[3], &end, 10);
    if (*end != '\0' || seconds < 2 || seconds > 600) return usage(prog);
    if (argc == 5 && strcmp(argv[4], "visible") != 0) return usage(prog);
    return keep(conn, seconds, argc == 5);
  }
  if (strcmp(env_or("VYN_SNDLINK_ANY", ""), "1") != 0 && (conn < 0xb8 || conn > 0xba)) {
    fprintf(stderr,
            "connection 0x%lx refused: only the browser connections 0xb8..0xba are allowed\n",
            conn);
    return 2;
  }
  return build_or_remove(argv[1][1] == 'b' ? 'B' : 'R', conn);
}
