/*
 * Runs a session and a simulated phone against each other inside the test process. The constructor
 * sets the TLS environment and redirects standard output before it creates the session; start and
 * restart then give one end of a socket pair to the session and the other to the pump thread. The
 * pump feeds received bytes to the phone and writes the phone's answers back, sharing a write lock
 * with injected frames. Tests judge the outcome by the log file, the phone's record of frames and
 * the disconnect count. A phone may be replaced only after its pump has been joined, because the
 * pump holds a plain pointer to it.
 */
#include "aa_session_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "sandbox_runner.h"
#include "wait_until.h"

namespace aatest {

namespace {

// Repeats after partial sends and interrupted calls. MSG_NOSIGNAL turns a closed peer into a false
// return; without it SIGPIPE would end the test process.
bool writeAll(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// ok_ becomes true only at the very end. After an early return there is no session, so callers
// must check ok() before start.
SessionHarness::SessionHarness() : pki_(new sim::TestPki()) {
  if (!pki_->ok()) {
    error_ = "test certificates: " + pki_->error();
    return;
  }
  setenv("VYN_AA_TLS_CERT", pki_->carCert().c_str(), 1);
  setenv("VYN_AA_TLS_KEY", pki_->carKey().c_str(), 1);
  setenv("VYN_AA_TLS_CA", pki_->caCert().c_str(), 1);
  setenv("VYN_AA_TLS_PEER", "chain", 1);

  char path[] = "/tmp/aa_session_log_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    error_ = "no log file";
    return;
  }
  logPath_ = path;
  // Text still buffered belongs to the old output; without the flush it would end up in the log
  // file.
  fflush(stdout);
  savedStdout_ = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  close(fd);
  session_.reset(new vyn::AASession());
  session_->setDisconnectCallback(onDisconnect, this);
  ok_ = true;
}

// The session stops while the pump still serves the socket, and it is destroyed before standard
// output is restored, so its last lines reach the log.
SessionHarness::~SessionHarness() {
  if (session_) session_->stop();
  endPump();
  session_.reset();
  fflush(stdout);
  if (savedStdout_ >= 0) {
    dup2(savedStdout_, STDOUT_FILENO);
    close(savedStdout_);
  }
  if (!logPath_.empty()) {
    if (::testing::Test::HasFailure()) fprintf(stderr, "---- session log ----\n%s", log().c_str());
    unlink(logPath_.c_str());
  }
}

sim::AaPhoneOptions SessionHarness::phoneOptions() const {
  sim::AaPhoneOptions o;
  o.tlsCert = pki_->phoneCert();
  o.tlsKey = pki_->phoneKey();
  o.tlsClientCa = pki_->caCert();
  return o;
}

void SessionHarness::onDisconnect(void* self) {
  auto* h = static_cast<SessionHarness*>(self);
  // The counter is atomic, but the lock is still needed: without it the increment and notify could
  // fall between the waiter's check and its sleep, and the wake-up would be lost.
  std::lock_guard<std::mutex> lock(h->endMutex_);
  h->disconnects_ += 1;
  h->endCv_.notify_all();
}

bool SessionHarness::start(const sim::AaPhoneOptions& options) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  // Joins the previous pump before its phone is destroyed on the next line.
  endPump();
  phone_.reset(new sim::AaPhone(options));
  phoneFd_ = sv[1];
  pumpStop_ = false;
  pump_ = std::thread(&SessionHarness::pump, this, sv[1], phone_.get());
  return session_->start(sv[0]);
}

bool SessionHarness::restart(const sim::AaPhoneOptions& options) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  // The old pump keeps its phone until the session has let go of the old socket.
  std::unique_ptr<sim::AaPhone> next(new sim::AaPhone(options));
  // What the new session writes before its pump exists waits in the socket buffer.
  bool started = session_->start(sv[0]);
  endPump();
  phone_ = std::move(next);
  phoneFd_ = sv[1];
  pumpStop_ = false;
  pump_ = std::thread(&SessionHarness::pump, this, sv[1], phone_.get());
  return started;
}

void SessionHarness::stop() { session_->stop(); }

// Closes the descriptor only after the join, so the pump never polls a closed or reused number.
// Does nothing harmful when no pump was started.
void SessionHarness::endPump() {
  pumpStop_ = true;
  if (pump_.joinable()) pump_.join();
  if (phoneFd_ >= 0) close(phoneFd_);
  phoneFd_ = -1;
}

void SessionHarness::pump(int fd, sim::AaPhone* phone) {
  std::vector<uint8_t> in(65536);
  std::vector<uint8_t> out(70000);
  bool readOpen = true;
  while (!pumpStop_) {
    if (readOpen) {
      struct pollfd p = {fd, POLLIN, 0};
      // The 5 ms limit bounds how long a stop request, or bytes the phone has queued, can wait
      // while the session is quiet.
      int r = poll(&p, 1, 5);
      if (r > 0) {
        ssize_t n = recv(fd, in.data(), in.size(), 0);
        if (n > 0) {
          phone->fromCar(in.data(), static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          // After end of file poll would report the socket readable at once every time; from here
          // on the loop sleeps instead and still drains the phone.
          readOpen = false;
        }
      }
    } else {
      usleep(5000);
    }
    for (;;) {
      size_t n = phone->toCar(out.data(), out.size());
      if (n == 0) break;
      // Held for one chunk, so injected bytes cannot land in the middle of it.
      std::lock_guard<std::mutex> lock(writeMutex_);
      if (!writeAll(fd, out.data(), n)) break;
    }
  }
}

void SessionHarness::injectRaw(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  writeAll(phoneFd_, bytes.data(), bytes.size());
}

bool SessionHarness::waitEnded(int ms) {
  std::unique_lock<std::mutex> lock(endMutex_);
  // The count is never reset: after an earlier disconnect this returns at once, so tests with
  // restarts compare disconnects() instead.
  return endCv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return disconnects_ > 0; });
}

bool SessionHarness::waitFor(const std::function<bool()>& pred, int ms) {
  return vyn::test::waitUntil(pred, ms, 2);
}

bool SessionHarness::waitAuthenticated(int ms) {
  // Both sides must be done: the phone can finish before the session has printed its line.
  return waitFor([&] { return phone_->authenticated() && logHas(">>> Awaiting ServiceDiscoveryRequest"); },
                 ms);
}

std::string SessionHarness::log() const {
  // The session's latest lines may still sit in the stdio buffer, where reading the file would
  // miss them.
  fflush(stdout);
  return vyn::test::readFile(logPath_);
}

size_t SessionHarness::count(const std::string& text) const {
  std::string all = log();
  size_t n = 0;
  for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
  return n;
}

std::vector<sim::AaFrameSeen> SessionHarness::plainFrames(uint16_t id) const {
  std::vector<sim::AaFrameSeen> out;
  for (const sim::AaFrameSeen& f : phone_->framesSeen()) {
    // Frames with bit 0x08 are skipped, as their payload does not start with a readable id. The id
    // is big-endian: 00 0C gives 0x000C.
    if ((f.flags & 0x08) == 0 && f.payload.size() >= 2 &&
        static_cast<uint16_t>((f.payload[0] << 8) | f.payload[1]) == id) {
      out.push_back(f);
    }
  }
  return out;
}

}  // namespace aatest
