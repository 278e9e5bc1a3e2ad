#include "session_runner.h"

#include "input_lines.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "aa_audio.h"
#include "aa_session.h"
#include "nav_status.h"
#include "video_capture.h"
#include "vyn_clock.h"
#include "vyn_fd.h"
#include "vyn_files.h"
#include "vyn_signal.h"

namespace vyn {

namespace {

constexpr const char* kVideoFifo = "/fs/ram3/vyn-aa-native/annexb.fifo";
constexpr const char* kHiddenMarker = "/fs/ram3/vyn-aa-hidden";
constexpr const char* kNavState = "/fs/ram3/vyn-aa-native/nav.state";
constexpr const char* kRootPrefix = "/fs/ram3/vyn-aa-";
constexpr size_t kChunk = 65536;

volatile sig_atomic_t live_stop = 0;
std::atomic<int64_t> g_refocus_at{0};

void stop_live(int) { live_stop = 1; }

void video(uint32_t, const uint8_t* data, uint32_t length, uint64_t timestamp, void* user) {
  save(*static_cast<Capture*>(user), data, length, timestamp, false, vyn_clock_ms());
}

void config(const uint8_t* data, uint32_t length, void* user) {
  save(*static_cast<Capture*>(user), data, length, 0, true, vyn_clock_ms());
}

void focus_request(bool projected, uint32_t reason, void*) {
  if (projected) return;
  std::printf("AA_FOCUS phone asked for the native screen (reason %u): giving the projection back "
              "in 0.5 s\n", reason);
  g_refocus_at.store(vyn_clock_ms() + 500);
}

void post_consumed(void* session, uint32_t count) {
  static_cast<AASession*>(session)->postVideoConsumed(count);
}

// A prefix may not climb out of its folder.
bool has_dotdot(const char* prefix) {
  const char* p = prefix;
  while ((p = std::strstr(p, "..")) != nullptr) {
    bool start = p == prefix || p[-1] == '/';
    bool end = p[2] == '\0' || p[2] == '/';
    if (start && end) return true;
    p += 2;
  }
  return false;
}

// VYN_AA_CAPTURE_SECONDS: unset 15; a whole decimal 1..60; anything else refuses (-1).
int capture_seconds() {
  const char* v = std::getenv("VYN_AA_CAPTURE_SECONDS");
  if (v == nullptr) return 0;
  if (*v == '\0' || std::strlen(v) > 2) return -1;
  int n = 0;
  for (const char* p = v; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    n = n * 10 + (*p - '0');
  }
  return (n >= 1 && n <= 60) ? n : -1;
}

std::atomic<bool> reader_done{false};

// The USB reader: what the phone sends goes on to the session's socket, straight from the
// transport's buffer where it receives in place.
void reader(Capture* c) {
  static uint8_t buf[kChunk];
  for (;;) {
    size_t len = kChunk;
    const uint8_t* data = buf;
    if (c->receive != nullptr) {
      if (!c->receive(c->context, kChunk, &data, &len)) break;
    } else if (!c->transfer(c->context, 1, buf, &len)) {
      break;
    }
    if (len == 0 || len > kChunk) break;
    if (!write_all(c->socket, data, len)) break;
  }
  ::shutdown(c->socket, SHUT_RDWR);
  reader_done.store(true);
}

bool install_stop_handlers() {
  return vyn_set_signal(SIGTERM, stop_live) && vyn_set_signal(SIGINT, stop_live);
}

// The descriptors of one run, owned here (the capture borrows them): whichever way the run ends,
// each is closed once.
struct RunFds {
  UniqueFd video, list, socket;
  void close() {
    socket.reset();
    video.reset();
    list.reset();
  }
};

// 1. The arguments: a transfer, and a prefix of 1..200 characters that does not climb out of its
// folder (as root: only below kRootPrefix).
bool arguments_ok(vyn_transfer_fn transfer, const char* prefix) {
  size_t plen = prefix ? std::strlen(prefix) : 0;
  if (transfer == nullptr || plen == 0 || plen > 200) return false;
  if (geteuid() == 0 && std::strncmp(prefix, kRootPrefix, std::strlen(kRootPrefix)) != 0)
    return false;
  return !has_dotdot(prefix);
}

// 4./5. The outputs: the video FIFO named by VYN_AA_LIVE_FIFO (live: it must be the program's
// FIFO, with a reader) or the capture files "<prefix>.h264" and "<prefix>.csv" (new files only);
// the frame limit and `*seconds` (0 in live mode) from VYN_AA_CAPTURE_SECONDS. False refuses.
bool open_outputs(Capture& c, const char* prefix, RunFds& fds, int* seconds) {
  const char* live_fifo = std::getenv("VYN_AA_LIVE_FIFO");
  *seconds = capture_seconds();
  if (*seconds < 0) return false;
  if (*seconds == 0) {
    *seconds = 15;
  } else {
    c.maxFrames = 30u * static_cast<uint32_t>(*seconds);
  }
  if (live_fifo != nullptr) {
    struct stat st;
    if (std::strcmp(live_fifo, kVideoFifo) != 0 || lstat(live_fifo, &st) != 0 ||
        !S_ISFIFO(st.st_mode))
      return false;
    fds.video.reset(::open(live_fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fds.video.valid()) return false;  // no reader
    if (fstat(fds.video.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
    c.video = fds.video.get();
    c.live = true;
    c.maxFrames = 0xFFFFFFFFu;
    *seconds = 0;
    live_stop = 0;
    install_stop_handlers();
    return true;
  }
  std::string h264 = std::string(prefix) + ".h264", csv = std::string(prefix) + ".csv";
  fds.video.reset(::open(h264.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fds.video.valid()) return false;
  fds.list.reset(::open(csv.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fds.list.valid()) return false;
  c.video = fds.video.get();
  c.list = fds.list.get();
  return true;
}

// 7./8. The session's callbacks into the capture; in live mode also the deferred video acks, the
// navigation status, the phone's focus requests and the audio. True when the audio plays.
bool attach_session(AASession& session, Capture& c) {
  session.setVideoFrameCallback(video, &c);
  session.setCodecConfigCallback(config, &c);
  if (!c.live) return false;
  const char* acks = std::getenv("VYN_AA_VIDEO_ACKS");
  bool deferred = !(acks != nullptr && std::strcmp(acks, "0") == 0);
  session.setDeferredVideoAcks(deferred);
  if (deferred) {
    c.session = &session;
    c.consumed = post_consumed;
  }
  session.setNavStatusCallback(nav_status, nullptr);
  ::unlink(kNavState);
  g_refocus_at.store(0);
  session.setVideoFocusCallback(focus_request, nullptr);
  return aa_audio::setup(session);
}

// 11./12. The live writer (live mode) and the USB reader; false when one cannot be started (the
// ones started are stopped by stop_run).
bool start_threads(Capture& c, std::thread& writer, std::thread& reader_thread) {
  try {
    // Named so that a look at the process's threads tells them apart.
    if (c.live) {
      writer = std::thread(live_writer, std::ref(c));
      pthread_setname_np(writer.native_handle(), "aa-live-writer");
    }
    reader_done.store(false);
    reader_thread = std::thread(reader, &c);
    pthread_setname_np(reader_thread.native_handle(), "aa-usb-reader");
  } catch (...) {
    return false;
  }
  return true;
}

// Reads what is waiting on the controller FIFO and sends it to the phone as key and rotary events.
void forward_input(int input, InputBuffer& input_buf, AASession& session) {
  char tmp[256];
  std::vector<InputEvent> events;
  for (;;) {
    ssize_t n = ::read(input, tmp, sizeof tmp);
    if (n <= 0) break;
    input_feed(input_buf, tmp, static_cast<size_t>(n), events);
  }
  for (const InputEvent& e : events) {
    if (e.rotary) {
      session.postRelativeEvent(e.code, e.value);
    } else {
      session.postKeyEvent(e.code, e.value == 1);
    }
  }
}

// 14./15. The run until the session ends, the stop is asked for (signal, frame limit, an invalid
// stream, the capture's seconds) and answered or a second passed, or a descriptor fails: the focus
// given back and polled, the controller's events forwarded, the session's bytes sent to the phone.
// True when the ByeBye was posted.
bool run_session(AASession& session, Capture& c, int input, int seconds) {
  const bool focus_polling = c.live && [] {
    const char* v = std::getenv("VYN_AA_BG_FOCUS");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  const int64_t start = vyn_clock_ms();
  bool bye_posted = false;
  int64_t bye_deadline = 0;
  int64_t next_poll = start + 2000;
  bool projected_last = true;
  InputBuffer input_buf;
  static uint8_t out_buf[kChunk];

  while (session.isRunning()) {
    const int64_t now = vyn_clock_ms();
    bool done;
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      done = c.invalid || c.frames >= c.maxFrames;
    }
    bool stop_wanted = live_stop || done || (!c.live && now - start >= seconds * 1000LL);
    if (stop_wanted && !bye_posted) {
      session.postByeBye();
      bye_posted = true;
      bye_deadline = now + 1000;
      std::printf("AA_BYEBYE requested\n");
    }
    if (bye_posted && now >= bye_deadline) {
      std::printf("AA_BYEBYE no answer within 1 s\n");
      break;
    }
    if (!bye_posted) {
      int64_t at = g_refocus_at.load();
      if (at != 0 && now >= at) {
        g_refocus_at.store(0);
        session.postVideoFocus(true);
        std::printf("AA_FOCUS projection given back to the phone\n");
      }
      if (focus_polling && now >= next_poll) {
        next_poll = now + 250;
        bool projected = !vyn_marker_exists(kHiddenMarker);
        if (projected != projected_last) {
          projected_last = projected;
          session.postVideoFocus(projected);
          std::printf("AA_VIDEO_FOCUS %s\n",
                      projected ? "PROJECTED (page on screen)" : "NATIVE (Kivo on screen)");
        }
      }
    }
    struct pollfd p[2] = {{c.socket, POLLIN, 0}, {input, POLLIN, 0}};
    int r = ::poll(p, input >= 0 ? 2 : 1, 100);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (input >= 0 && (p[1].revents & POLLIN)) forward_input(input, input_buf, session);
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(c.socket, out_buf, sizeof out_buf, 0);
      if (n <= 0) break;
      size_t len = static_cast<size_t>(n);
      if (!c.transfer(c.context, 0, out_buf, &len) || len != static_cast<size_t>(n)) break;
    }
  }
  return bye_posted;
}

// The one stop of a started session: the session and the audio end, the reader is unblocked
// (abort_in, when given, while it sits in a USB transfer) and joined, the live writer stopped
// (with its queue's figures when `report`), and the descriptors closed.
void stop_run(AASession& session, Capture& c, std::thread& reader_thread, std::thread& writer,
              void (*abort_in)(void* context), bool report, RunFds& fds) {
  ::shutdown(c.socket, SHUT_RDWR);
  session.stop();
  aa_audio::shutdown();
  if (c.live) ::unlink(kNavState);
  // The reader may sit in a USB transfer: abort it so the stop stays well inside the grace time.
  if (abort_in != nullptr) {
    for (int i = 0; i < 50 && reader_thread.joinable() && !reader_done.load(); ++i) {
      abort_in(c.context);
      usleep(20000);
    }
  }
  if (reader_thread.joinable()) reader_thread.join();
  if (writer.joinable()) {
    {
      std::lock_guard<std::mutex> lock(c.queue.mutex);
      c.queue.stop = true;
      c.queue.cv.notify_all();
      if (report)
        std::printf("AA_LIVE_QUEUE dropped=%u drop_runs=%u left=%u bytes\n", c.queue.dropped,
                    c.queue.dropRuns, c.queue.queuedBytes);
    }
    writer.join();
  }
  fds.close();
}

}  // namespace

int video_capture_run(vyn_transfer_fn transfer, void* context, const char* prefix,
                      void (*abort_in)(void* context), vyn_receive_fn receive) {
  if (!arguments_ok(transfer, prefix)) return 2;
  // 2. A FIFO without reader gives a write error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  Capture c;
  c.transfer = transfer;
  c.receive = receive;
  c.context = context;
  RunFds fds;
  int seconds = 0;
  if (!open_outputs(c, prefix, fds, &seconds)) return 2;
  // 6. The session's side of the socket pair is the session's own.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 2;
  fds.socket.reset(pair[1]);
  c.socket = pair[1];
  AASession session;
  const bool audio = attach_session(session, c);
  // 9.
  setenv("VYN_VID_RES", "1", 0);
  std::printf("AA_VIDEO_CAPTURE_BEGIN max_seconds=%u max_bytes=8388608 max_frames=%u no_display=1 "
              "no_audio_playback=%d\n",
              static_cast<unsigned>(seconds), c.maxFrames, audio ? 0 : 1);
  // 10.
  if (!session.start(pair[0])) {
    aa_audio::shutdown();
    return 3;
  }
  std::thread writer, reader_thread;
  if (!start_threads(c, writer, reader_thread)) {
    stop_run(session, c, reader_thread, writer, nullptr, false, fds);
    return 3;
  }
  // 13.
  UniqueFd input;
  if (c.live) {
    input.reset(vyn_input_fifo_open_read(kVynInputFifoPath));
    std::printf("AA_INPUT %s\n", input.valid() ? "controller FIFO open" : "no controller FIFO (video only)");
  }
  const bool bye_posted = run_session(session, c, input.get(), seconds);
  input.reset();
  if (bye_posted)
    std::printf("AA_BYEBYE %s\n",
                session.isRunning() ? "session still open: closing it" : "session ended cleanly");
  stop_run(session, c, reader_thread, writer, abort_in, true, fds);
  std::printf("AA_VIDEO_CAPTURE_END frames=%u configs=%u bytes=%u invalid=%d no_display=1\n",
              c.frames, c.configs, c.bytes, c.invalid);
  return (c.invalid == 0 && c.frames != 0 && c.configs != 0) ? 0 : 3;
}

}  // namespace vyn

extern "C" int vyn_video_capture_run(vyn_transfer_fn transfer, void* context, const char* prefix) {
  return vyn::video_capture_run(transfer, context, prefix, nullptr);
}
