// Stand-in for the head unit's media player "NmeCmdLine", as far as the media-player runner uses
// it. It records what it was asked into $SIM_DIR and then plays the stream the way the option set
// says:
//   screen sinks ("-vd" given): reads the HTTP stream of the last argument into a file;
//   "-dv <sink>": decodes the stream with the ffmpeg command line into whole raw I420 frames of
//                 the sink size, written into <sink> (a file or a FIFO).
// Settings (SIM_* only):
//   SIM_DIR           folder for the records: "nme-argv.bin" (one line per start, every argument
//                     including the program name ended by a zero byte), "nme-events.log"
//   SIM_NME_MODE      "play" (default), "hold" (do nothing until a signal ends it), "crash"
//                     (die of SIGSEGV), "exit:<code>" (end at once with that code)
//   SIM_NME_TERM      "obey" (default: SIGTERM ends it with status 0) or "ignore"
//   SIM_NME_RAW_SIZE  size of the raw frames, "<w>x<h>" (default "800x480")
//   SIM_NME_STREAM    file for the screen sinks' stream (default "$SIM_DIR/nme-stream.h264")
// Exit statuses: 0 the stream ended or SIGTERM came; 1 the stream could not be played; 2 usage.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t g_term = 0;
void onTerm(int) { g_term = 1; }

std::string env(const char* name, const char* fallback = "") {
  const char* v = getenv(name);
  return (v != nullptr && *v) ? v : fallback;
}

void appendFile(const std::string& name, const std::string& data) {
  std::string dir = env("SIM_DIR");
  if (dir.empty()) return;
  int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, data.data(), data.size()) < 0) perror("NmeCmdLine: record");
  close(fd);
}

void event(const std::string& line) { appendFile("nme-events.log", line + "\n"); }

std::string statusField(const char* key) {
  FILE* f = fopen("/proc/self/status", "re");
  if (f == nullptr) return "?";
  char line[256];
  std::string out = "?";
  size_t n = strlen(key);
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, key, n) == 0 && line[n] == ':') {
      out = line + n + 1;
      out.erase(0, out.find_first_not_of(" \t"));
      out.erase(out.find_last_not_of(" \t\n") + 1);
      break;
    }
  }
  fclose(f);
  return out;
}

// http://host:port/path of the last argument into the stream file.
int readHttp(const std::string& url, const std::string& out_path) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) {
    event("bad url " + url);
    return 1;
  }
  std::string rest = url.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = hostport.find(':');
  std::string host = hostport.substr(0, colon);
  std::string port = colon == std::string::npos ? "80" : hostport.substr(colon + 1);

  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* ai = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &ai) != 0 || ai == nullptr) {
    event("cannot resolve " + hostport);
    return 1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = fd < 0 ? -1 : connect(fd, ai->ai_addr, ai->ai_addrlen);
  freeaddrinfo(ai);
  if (rc != 0) {
    event(std::string("cannot connect: ") + strerror(errno));
    if (fd >= 0) close(fd);
    return 1;
  }
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + hostport + "\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return 1;
  }
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    event("cannot open " + out_path);
    close(fd);
    return 1;
  }
  std::string head;
  bool in_body = false;
  unsigned long long body = 0;
  char buf[65536];
  int status = 0;
  while (!g_term) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* p = buf;
    size_t len = static_cast<size_t>(n);
    if (!in_body) {
      head.append(buf, len);
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (head.compare(0, 12, "HTTP/1.0 200") != 0 && head.compare(0, 12, "HTTP/1.1 200") != 0) {
        event("bad response " + head.substr(0, head.find('\r')));
        status = 1;
        break;
      }
      in_body = true;
      std::string first = head.substr(end + 4);
      if (write(out, first.data(), first.size()) < 0) status = 1;
      body += first.size();
      continue;
    }
    if (write(out, p, len) != n) status = 1;
    body += len;
  }
  close(out);
  close(fd);
  event("stream bytes=" + std::to_string(body));
  return in_body ? status : 1;
}

// ffmpeg decodes the stream into raw I420 frames of the sink size.
int decodeRaw(const std::string& url, const std::string& sink) {
  std::string size = env("SIM_NME_RAW_SIZE", "800x480");
  pid_t pid = fork();
  if (pid == 0) {
    execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "h264",
           "-i", url.c_str(), "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size.c_str(), "-y",
           sink.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return 1;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  event("decoder status=" + std::to_string(st));
  return (WIFEXITED(st) && WEXITSTATUS(st) == 0) || g_term ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string record;
  for (int i = 0; i < argc; ++i) {
    record += argv[i];
    record += '\0';
  }
  appendFile("nme-argv.bin", record + "\n");
  struct rlimit core;
  getrlimit(RLIMIT_CORE, &core);
  event("start pid=" + std::to_string(getpid()) + " pgid=" + std::to_string(getpgrp()) +
        " core=" + std::to_string(static_cast<unsigned long long>(core.rlim_cur)) + "/" +
        std::to_string(static_cast<unsigned long long>(core.rlim_max)) +
        " sigign=" + statusField("SigIgn") + " sigblk=" + statusField("SigBlk"));

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = env("SIM_NME_TERM", "obey") == "ignore" ? SIG_IGN : onTerm;
  sigaction(SIGTERM, &sa, nullptr);
  event("ready");

  std::string mode = env("SIM_NME_MODE", "play");
  int status = 0;
  if (mode.compare(0, 5, "exit:") == 0) {
    status = atoi(mode.c_str() + 5);
  } else if (mode == "crash") {
    event("crash");
    signal(SIGSEGV, SIG_DFL);
    kill(getpid(), SIGSEGV);
    pause();
  } else if (mode == "hold") {
    while (!g_term) pause();
  } else if (argc < 2) {
    status = 2;
  } else {
    std::string url = argv[argc - 1];
    std::string sink;
    for (int i = 1; i + 1 < argc; ++i)
      if (strcmp(argv[i], "-dv") == 0) sink = argv[i + 1];
    if (!sink.empty())
      status = decodeRaw(url, sink);
    else
      status = readHttp(url, env("SIM_NME_STREAM", "").empty()
                                 ? env("SIM_DIR", ".") + "/nme-stream.h264"
                                 : env("SIM_NME_STREAM"));
  }
  if (g_term) event("term");
  event("exit " + std::to_string(status));
  return status;
}
