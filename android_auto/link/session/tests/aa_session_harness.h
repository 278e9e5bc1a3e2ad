// Test harness: an AASession on one end of a socket pair, the simulated phone's protocol engine
// (with its OpenSSL TLS server) on the other, and a pump thread that carries the bytes. Standard
// output is captured into a file for the whole life of the harness, so tests can look at the
// session's lines; it is echoed to standard error when the test failed.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aa_phone.h"
#include "aa_session.h"
#include "test_pki.h"

namespace aatest {

class SessionHarness {
 public:
  SessionHarness();
  ~SessionHarness();

  // Certificates were made and standard output is captured.
  bool ok() const { return ok_; }
  std::string error() const { return error_; }

  // Options of a phone that completes the handshake with the session's identity.
  sim::AaPhoneOptions phoneOptions() const;
  // Builds the phone and starts the session on a fresh socket pair.
  bool start(const sim::AaPhoneOptions& options);
  // Starts the session again on a fresh socket pair with a fresh phone (the old pump ends).
  bool restart(const sim::AaPhoneOptions& options);
  void stop();

  // Waits until the session's disconnect callback ran (true) or `ms` passed (false).
  bool waitEnded(int ms = 10000);
  // Waits until `pred` holds, polling.
  bool waitFor(const std::function<bool()>& pred, int ms = 10000);
  // Waits until the phone has finished its side of the authentication.
  bool waitAuthenticated(int ms = 10000);
  // Bytes to the session as if from the phone, not through the phone engine (whole frames).
  void injectRaw(const std::vector<uint8_t>& bytes);

  sim::AaPhone& phone() { return *phone_; }
  vyn::AASession& session() { return *session_; }
  int disconnects() const { return disconnects_.load(); }
  // Everything written to standard output so far.
  std::string log() const;
  // How often `text` appears in the log.
  size_t count(const std::string& text) const;
  bool logHas(const std::string& text) const { return count(text) != 0; }
  // Frames the phone received with the given message id (plain frames only).
  std::vector<sim::AaFrameSeen> plainFrames(uint16_t id) const;

  const sim::TestPki& pki() const { return *pki_; }

 private:
  static void onDisconnect(void* self);
  void pump(int fd, sim::AaPhone* phone);
  void endPump();

  bool ok_ = false;
  std::string error_;
  std::unique_ptr<sim::TestPki> pki_;
  std::unique_ptr<sim::AaPhone> phone_;
  std::unique_ptr<vyn::AASession> session_;
  int phoneFd_ = -1;
  std::thread pump_;
  std::atomic<bool> pumpStop_{false};
  std::mutex writeMutex_;
  std::atomic<int> disconnects_{0};
  mutable std::mutex endMutex_;
  std::condition_variable endCv_;
  int savedStdout_ = -1;
  std::string logPath_;
};

}  // namespace aatest
