// Session core: lifecycle and threads, the wake pipe, the receive path, framing, reassembly and
// the ledger's senders.
#include "aa_session.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "pb.h"
#include "sdp.h"
#include "vyn_env.h"
#include "vyn_number.h"

namespace vyn {

namespace {

const char kTag[] = "[AASession] ";
constexpr uint32_t kAllowedSilenceMaxS = 3600;

struct LockGuard {
  explicit LockGuard(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~LockGuard() { pthread_mutex_unlock(&m_); }
  pthread_mutex_t& m_;
};

// Read once per process: a later change of the variable has no effect.
uint32_t rxTimeoutMs() {
  static const uint32_t value = rxTimeoutFromText(getenv("VYN_RX_TIMEOUT_S"));
  return value;
}

}  // namespace

// Turns seconds into milliseconds: "5" gives 5000, and "0" gives 0, which switches the silence
// check in fillRx() off. Unset or empty text gives 2000.
uint32_t rxTimeoutFromText(const char* text) {
  if (text == nullptr || *text == '\0') return 2000;
  // atoi-style: leading white space and sign, decimal digits, junk after them ignored, no number
  // at all is 0. Out-of-range values are clamped instead of overflowing.
  long long v = 0;
  vyn_number(text, 0, 0, kAllowedSilenceMaxS, &v);
  return static_cast<uint32_t>(v) * 1000u;
}

uint16_t aaMinorFromText(const char* text) {
  long long v = kDefaultMinor;
  vyn_number(text, kVynNumAutoBase, 0, 65535, &v);  // unset, empty or no number: the default
  return static_cast<uint16_t>(v);
}

AASession::AASession() {
  pthread_mutex_init(&stateMutex, nullptr);
  pthread_mutex_init(&lifecycleMutex, nullptr);
  pthread_mutex_init(&socketMutex, nullptr);
  touchForwarding = vyn_env_bool("VYN_TOUCH_FWD") != 0;
  int ends[2];
  // Both ends are non-blocking: fillRx() reads the pipe until it is empty, and a blocking read
  // would hang the session thread there. Posting threads likewise must not stall on a full pipe.
  if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
    wakeRead = ends[0];
    wakeWrite = ends[1];
  }
}

AASession::~AASession() {
  // Joins the session thread first, as it uses the mutexes and the pipe released below. stop()
  // itself takes lifecycleMutex.
  stop();
  pthread_mutex_destroy(&socketMutex);
  pthread_mutex_destroy(&stateMutex);
  if (wakeRead >= 0) close(wakeRead);
  if (wakeWrite >= 0) close(wakeWrite);
  wakeRead = wakeWrite = -1;
  pthread_mutex_destroy(&lifecycleMutex);
}

// running and socketFd are both guarded by socketMutex, so a thread that checks the flag and takes
// the descriptor under one lock sees a matching pair.
bool AASession::runningNow() {
  LockGuard g(socketMutex);
  return running;
}

bool AASession::isRunning() const {
  LockGuard g(socketMutex);
  return running;
}

// Shuts down without closing: the session thread may still be waiting on the descriptor, and its
// number must not be reused before that thread is done with it.
void AASession::shutdownSocket() {
  LockGuard g(socketMutex);
  if (socketFd >= 0) shutdown(socketFd, SHUT_RDWR);
}

// Taking the descriptor out under the lock lets one caller close it; a second call finds -1 and
// does nothing. Call it when no other thread uses the socket any more: after the join, or from the
// session thread at its end.
void AASession::releaseSocket() {
  int fd;
  {
    LockGuard g(socketMutex);
    fd = socketFd;
    socketFd = -1;
  }
  if (fd >= 0) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
}

// Takes ownership of fd, which is closed at the end of the session or when the thread cannot be
// created. A previous session is ended and joined first, so the resets below run while no session
// thread exists. The disconnect callback then runs with lifecycleMutex held, so it must not call
// start() or stop().
bool AASession::start(int fd) {
  LockGuard life(lifecycleMutex);
  if (endSessionThread() && disconnectCb != nullptr) disconnectCb(disconnectUser);

  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  {
    LockGuard g(socketMutex);
    socketFd = fd;
  }
  reassembly.clear();
  codecConfig.clear();
  {
    // Other threads can post at any moment, so these fields are reset under their lock; what was
    // queued for the previous session is discarded.
    LockGuard g(stateMutex);
    inputBound = false;
    touchQueue.clear();
    keyQueue.clear();
    videoFocusRequest = 0;
    byeByeRequested = false;
    nightSensorArmed = false;
    nightModePending = false;
    micIsOpen = false;
    micQueue.clear();
  }
  micChunksSent = 0;
  mediaFrames = 0;
  expectedRecordSeq = 0;
  recordSeqKnown = false;
  // 0 means undecided: checkRxRecord() looks at the cipher suite of the new session again.
  recordSeqKind = 0;
  recordLineLimit.count = 0;
  tlsRecords = 0;
  rxFrames = 0;
  sessionStart = nowS();
  // Silence counts from now; a value left from the previous session could make the new one look
  // dead at once.
  lastRxNs = nowNs();
  for (uint32_t& id : sessionIds) id = 0;
  for (std::vector<AaAudioConfig>& list : offeredAudio) list.clear();
  for (uint32_t& n : audioFrames) n = 0;
  phase_ = AuthPhase::kVersion;

  acks.startSession();

  deferredVideoAcksActive = deferredVideoAcks;
  forcedVideoAcks = 0;
  videoAcksSent = 0;
  {
    LockGuard g(stateMutex);
    videoConsumed = 0;
    videoPending = 0;
    lastVideoAck = nowS();
  }
  if (deferredVideoAcksActive) {
    vyn_log(kTag, "video acks: once handed to the decoder (window %u frames, VYN_AA_VIDEO_WINDOW)\n",
            videoWindow());
  }

  {
    LockGuard g(socketMutex);
    // Must be set before the thread exists: sendAll() fails while running is false, so the version
    // request would not go out.
    running = true;
  }
  int rc = pthread_create(&thread, nullptr, sessionThreadStub, this);
  if (rc != 0) {
    // pthread_create() returns its error instead of setting errno, which perror() reads.
    errno = rc;
    perror("[AASession] Failed to spawn session thread");
    {
      LockGuard g(socketMutex);
      running = false;
    }
    releaseSocket();
    return false;
  }
  pthread_setname_np(thread, "aa-session");
  hasThread = true;
  return true;
}

// The caller holds lifecycleMutex. The flag is read and cleared under one lock, here and in
// finishSession(), so just one of the two sees true and a disconnect is reported at most once. It
// is cleared before the socket is shut down, so the woken thread finds it false and leaves its
// loop.
bool AASession::endSessionThread() {
  bool wasRunning;
  {
    LockGuard g(socketMutex);
    wasRunning = running;
    running = false;
  }
  // Shutting the socket down wakes the session thread out of select or receive.
  shutdownSocket();
  // Separate from running: a thread that ended by itself has cleared running but still has to be
  // joined.
  if (hasThread) {
    pthread_join(thread, nullptr);
    hasThread = false;
  }
  releaseSocket();
  return wasRunning;
}

// Returns after the session thread has been joined and does not call the disconnect callback
// itself. It must not be called from the session thread, which would wait for itself.
void AASession::stop() {
  LockGuard life(lifecycleMutex);
  endSessionThread();
}

// Runs on the session thread, and so does the callback here; the callback must not call start() or
// stop(), as both join this thread. By then the socket is closed and running is false.
void AASession::finishSession() {
  bool wasRunning;
  {
    LockGuard g(socketMutex);
    wasRunning = running;
    running = false;
  }
  releaseSocket();
  if (wasRunning && disconnectCb != nullptr) disconnectCb(disconnectUser);
}

void* AASession::sessionThreadStub(void* self) {
  static_cast<AASession*>(self)->sessionLoop();
  return nullptr;
}

void AASession::wakeSessionThread() {
  if (wakeWrite < 0) return;
  uint8_t one = 1;
  // Non-blocking: a full pipe loses the byte, not the work (every queue is drained on a wake).
  ssize_t r = write(wakeWrite, &one, 1);
  (void)r;
}

// ---- Post operations ----------------------------------------------------------------------

void AASession::postAudioConsumed(uint8_t channel, uint32_t bytes) {
  // Posting threads record the event and wake the session thread, which does the sending in
  // drainAcks() and drainUnderflows(). This keeps the encryption, which has no lock here, on one
  // thread.
  if (acks.consumed(channel, bytes)) wakeSessionThread();
}

void AASession::postAudioUnderflow(uint8_t channel) {
  if (acks.postUnderflow(channel)) wakeSessionThread();
}

void AASession::postVideoFocus(bool projected) {
  if (wakeWrite < 0) {
    vyn_log(kTag, "video focus %s not sent (no wake pipe: VYN_TOUCH_FWD=0)\n",
            projected ? "PROJECTED" : "NATIVE");
    return;
  }
  {
    LockGuard g(stateMutex);
    // One slot, not a queue: 1 asks for projected, 2 for native, 0 means no request. A newer
    // request replaces one that has not been taken yet.
    videoFocusRequest = projected ? 1 : 2;
  }
  wakeSessionThread();
}

void AASession::postByeBye() {
  if (wakeWrite < 0) {
    vyn_log(kTag, "ByeByeRequest not sent (no wake pipe)");
    return;
  }
  {
    LockGuard g(stateMutex);
    // Stored before the wake-up, so the woken thread finds the flag already set.
    byeByeRequested = true;
  }
  wakeSessionThread();
}

// ---- Sending ------------------------------------------------------------------------------

bool AASession::sendAll(const uint8_t* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    int fd;
    {
      LockGuard g(socketMutex);
      if (!running) return false;
      fd = socketFd;
    }
    if (fd < 0) return false;
    ssize_t n = send(fd, data + done, length - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The header is channel, flags and the length in big-endian order, so 300 bytes give 01 2C. No
// four-byte total is written, hence the flags must carry FIRST and LAST together. Header and
// payload share one buffer and are handed to sendAll() as one run of bytes.
bool AASession::sendFrame(uint8_t channel, uint8_t flags, const uint8_t* payload, uint32_t length) {
  if (length > kMaxFramePayload) return false;
  if (payload == nullptr && length != 0) return false;
  std::vector<uint8_t> frame(4 + static_cast<size_t>(length));
  frame[0] = channel;
  frame[1] = flags;
  frame[2] = static_cast<uint8_t>(length >> 8);
  frame[3] = static_cast<uint8_t>(length);
  if (length != 0) memcpy(frame.data() + 4, payload, length);
  return sendAll(frame.data(), frame.size());
}

bool AASession::sendEncrypted(uint8_t channel, const uint8_t* message, uint32_t length,
                              uint8_t flags) {
  std::vector<uint8_t> record;
  if (!tlsClient.encrypt(message, length, record)) return false;
  // The limit applies to the encrypted record, not to the message; a record above it is refused,
  // not split.
  if (record.size() > kMaxFramePayload) return false;
  return sendFrame(channel, flags, record.data(), static_cast<uint32_t>(record.size()));
}

// ---- Acknowledgements through the ledger --------------------------------------------------

bool AASession::sendAvMediaAck(uint8_t channel, uint64_t timestamp) {
  std::vector<uint8_t> m = {static_cast<uint8_t>(kMsgAvMediaAck >> 8),
                            static_cast<uint8_t>(kMsgAvMediaAck)};
  putVarintField(m, 1, sessionIds[channel % 32]);
  putVarintField(m, 2, 1);
  if (timestamp != 0) putVarintField(m, 3, timestamp);
  return sendEncrypted(channel, m);
}

// The ledger takes a plain function and a pointer; the pointer must be the session, as drainAcks()
// passes it.
bool AASession::sendAckThunk(uint8_t channel, uint64_t timestamp, void* session) {
  return static_cast<AASession*>(session)->sendAvMediaAck(channel, timestamp);
}

bool AASession::sendUnderflowThunk(uint8_t channel, void* session) {
  auto* s = static_cast<AASession*>(session);
  std::vector<uint8_t> m = {static_cast<uint8_t>(kMsgAudioUnderflow >> 8),
                            static_cast<uint8_t>(kMsgAudioUnderflow)};
  putVarintField(m, 1, s->sessionIds[channel % 32]);
  return s->sendEncrypted(channel, m);
}

void AASession::drainAcks() {
  acks.drain(sendAckThunk, this);
  drainVideoAcks();
}

void AASession::drainUnderflows() { acks.drainUnderflows(sendUnderflowThunk, this); }

// ---- Receiving ----------------------------------------------------------------------------

bool AASession::readExact(uint8_t* buffer, uint32_t length) {
  uint32_t got = 0;
  while (got < length) {
    // Asking for at most one buffer at a time keeps fillRx() from refusing a length above its
    // size.
    const uint32_t take = std::min(length - got, kRxBufferSize);
    if (!fillRx(take)) return false;
    memcpy(buffer + got, rxBuffer.data() + rxHead, take);
    rxHead += take;
    got += take;
  }
  return true;
}

// On true, at least need bytes lie in one piece from rxHead on; the caller moves rxHead past them.
// Surplus bytes stay for later calls, which then return without touching the socket. A call may
// move or overwrite the buffer, so pointers into it last until the next one. While waiting, it
// also sends what other threads posted.
bool AASession::fillRx(uint32_t need) {
  const uint32_t timeoutMs = rxTimeoutMs();
  const bool useSelect = timeoutMs != 0 || wakeRead >= 0;
  // Silence is measured from the last byte the phone sent, so wake-ups from posts (microphone,
  // acks, keys) cannot keep a silent phone alive.
  auto idleMs = [&]() -> uint64_t {
    uint64_t now = nowNs();
    return now > lastRxNs ? (now - lastRxNs) / 1000000ull : 0;
  };
  auto dead = [&]() -> bool {
    if (timeoutMs == 0) return false;
    uint64_t idle = idleMs();
    if (idle < timeoutMs) return false;
    vyn_log(kTag, "No data from phone for %u s: treating session as dead.\n",
            static_cast<unsigned>(idle / 1000));
    dumpRxNotes();
    return true;
  };
  if (rxBuffer.size() != kRxBufferSize) {
    rxBuffer.assign(kRxBufferSize, 0);
    rxHead = rxTail = 0;
  }
  // More than the buffer holds could not be met, however long it waited.
  if (need > kRxBufferSize) return false;
  while (rxTail - rxHead < need) {
    // Keeps room for recv(), whose result of 0 for a zero length would look like a closed socket.
    // With a 1000-byte buffer, need 100, head 950 and tail 980, the 30 bytes move to the front.
    if (rxHead == rxTail) {
      rxHead = rxTail = 0;
    } else if (kRxBufferSize - rxHead < need) {
      // The rest would not fit behind the part already here: the part moves to the front.
      memmove(rxBuffer.data(), rxBuffer.data() + rxHead, rxTail - rxHead);
      rxTail -= rxHead;
      rxHead = 0;
    }
    int fd;
    {
      LockGuard g(socketMutex);
      // Checked on every round, as endSessionThread() can clear the flag during a wait.
      if (!running) return false;
      fd = socketFd;
    }
    if (fd < 0) return false;
    if (useSelect) {
      bool pending = acks.hasPending();
      if (!pending) {
        LockGuard g(stateMutex);
        pending = videoPending != 0;
      }
      // Outstanding acknowledgements shorten the wait, because a timeout is one of the moments
      // when they are drained.
      uint64_t waitMs = pending ? 250 : 1000;
      if (timeoutMs != 0) {
        // Wait no longer than the silence still allowed; the session is declared dead only after
        // a wait that found the socket without data (bytes that arrived while this thread was
        // busy elsewhere are read first).
        uint64_t idle = idleMs();
        // With a 2000 ms limit and 1900 ms of silence the wait is 100 ms. At the limit it is still
        // 1 ms, so bytes already in the socket are found before the session is given up.
        uint64_t left = idle < timeoutMs ? timeoutMs - idle : 0;
        waitMs = std::max<uint64_t>(1, std::min<uint64_t>(waitMs, left));
      }
      // poll() waits like select() but has no limit on descriptor numbers.
      struct pollfd waits[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
      int r = poll(waits, wakeRead >= 0 ? 2 : 1, static_cast<int>(waitMs));
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (r == 0) {
        drainAcks();
        if (dead()) return false;
        continue;
      }
      // Hang-up and error count as ready, so that recv() reports them; otherwise the loop would
      // keep polling without end.
      const bool socketReady = (waits[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
      if (wakeRead >= 0 && (waits[1].revents & POLLIN) != 0) {
        uint8_t sink[64];
        // The pipe is emptied before the queues are: work posted in between leaves a new byte and
        // wakes the next poll. In the reverse order that byte could be swallowed and the work left
        // waiting.
        while (read(wakeRead, sink, sizeof sink) > 0) {
        }
        drainTouch();
        drainAcks();
        drainUnderflows();
        if (!socketReady) {
          // Frequent posts can keep poll() from ever timing out, so silence is checked here too.
          if (dead()) return false;
          continue;
        }
      } else if (!socketReady) {
        continue;
      }
    }
    // Takes whatever fits, which may include the start of later frames.
    ssize_t n = recv(fd, rxBuffer.data() + rxTail, kRxBufferSize - rxTail, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    rxTail += static_cast<uint32_t>(n);
    lastRxNs = nowNs();
  }
  return true;
}

// Reads header, optional total and payload in wire order; false ends the session. payload points
// into rxBuffer and holds until the next fillRx(), so sessionLoop() decrypts or copies it before
// reading on.
bool AASession::readFrame(uint8_t& channel, uint8_t& flags, uint32_t& total,
                          const uint8_t*& payload, uint32_t& payloadLength, bool& logged) {
  uint8_t header[4];
  if (!readExact(header, 4)) {
    // A local stop also fails the read; it is not logged as the phone's doing.
    if (runningNow()) vyn_log(kTag, "Phone closed socket or read error.");
    return false;
  }
  channel = header[0];
  flags = header[1];
  uint32_t length = (static_cast<uint32_t>(header[2]) << 8) | header[3];
  if (channel > kMaxChannel || length == 0 ||
      ((flags & kFrameEncrypted) != 0 && phase_ != AuthPhase::kAuthenticated)) {
    vyn_log(kTag, "Invalid channel, empty frame or premature encryption.");
    return false;
  }
  noteRx(channel, flags, static_cast<uint16_t>(length));
  logged = frameLogged(channel);
  total = 0;
  // FIRST without LAST is followed by a four-byte total that the length does not include. Leaving
  // it unread would shift the payload and every frame after it.
  bool extended = (flags & (kFrameFirst | kFrameLast)) == kFrameFirst;
  if (extended) {
    uint8_t t[4];
    if (!readExact(t, 4)) {
      vyn_log(kTag, "Failed to read extended total_size header.");
      return false;
    }
    total = (static_cast<uint32_t>(t[0]) << 24) | (static_cast<uint32_t>(t[1]) << 16) |
            (static_cast<uint32_t>(t[2]) << 8) | t[3];
  }
  if (logged) {
    if (extended) {
      vyn_log(kTag, "Frame RX (EXTENDED FIRST): Ch=%u, Flags=0x%02X, Len=%u, Total=%u\n", channel,
              flags, length, total);
    } else {
      vyn_log(kTag, "Frame RX: Ch=%u, Flags=0x%02X, Len=%u\n", channel, flags, length);
    }
  }
  // The payload is used in place, without a copy, so it has to fit in the receive buffer.
  if (!fillRx(length)) {
    vyn_log(kTag, "Failed to read payload bytes (%u bytes).\n", length);
    return false;
  }
  payload = rxBuffer.data() + rxHead;
  payloadLength = length;
  rxHead += length;
  return true;
}

// Service messages get the first chance. Of the rest, ids 0 and 1 are media data on whichever
// channel they arrive, higher ids go to handleControl() on channel 0, and on other channels they
// are just logged.
bool AASession::dispatch(uint8_t channel, const std::vector<uint8_t>& message, uint16_t id) {
  if (dispatchServiceMessage(channel, message, id)) return true;
  if (id > 1) {
    if (channel != kChControl) {
      vyn_log(kTag, "Channel %u Message: ID=0x%04X, Len=%u\n", channel, id,
              static_cast<unsigned>(message.size()));
      return true;
    }
    return handleControl(message, id);
  }
  handleMediaData(channel, message, id);
  return true;
}

// Thread body: asks for the version, then handles one frame per round, from decryption through
// reassembly and gate() to dispatch(). Each way out, including a failed first send, passes through
// finishSession().
void AASession::sessionLoop() {
  tlsClient.cleanup();
  rxHead = rxTail = 0;
  phase_ = AuthPhase::kVersion;
  int fd;
  {
    LockGuard g(socketMutex);
    fd = socketFd;
  }
  vyn_log(kTag, "Protocol thread active on fd %d.\n", fd);
  if (!sendVersionRequest()) {
    vyn_log(kTag, "Error: Failed to send VersionRequest.");
    finishSession();
    return;
  }
  // Declared outside the loop so that their capacity is reused; feed() swaps storage between them
  // and its own slots.
  std::vector<uint8_t> plaintext;
  std::vector<uint8_t> message;
  while (runningNow()) {
    drainAcks();
    drainUnderflows();
    uint8_t channel = 0;
    uint8_t flags = 0;
    uint32_t total = 0;
    bool logged = false;
    const uint8_t* payload = nullptr;
    uint32_t wireLength = 0;
    if (!readFrame(channel, flags, total, payload, wireLength, logged)) break;
    const bool encrypted = (flags & kFrameEncrypted) != 0;
    if (encrypted) {
      checkRxRecord(channel, flags, payload, wireLength);
      if (!tlsClient.decrypt(payload, wireLength, plaintext)) {
        // Once the handshake is complete, a record that fails to decrypt costs just its frame.
        if (tlsClient.isHandshakeComplete()) continue;
        vyn_log(kTag, "Terminal TLS read error: %s\n", tlsClient.lastError);
        break;
      }
    } else {
      plaintext.assign(payload, payload + wireLength);
    }
    AaReassembly::Result r = reassembly.feed(channel, flags, total, wireLength,
                                             phase_ == AuthPhase::kAuthenticated, plaintext, message);
    if (r == AaReassembly::Result::kRefused) break;
    if (r != AaReassembly::Result::kWhole) continue;
    // A message too short for an id gets 0, and gate() then refuses it by its length.
    uint16_t id = message.size() >= 2 ? static_cast<uint16_t>((message[0] << 8) | message[1]) : 0;
    if (logged) dumpMessage(message);
    if (!gate(channel, id, message.size(), encrypted)) {
      vyn_log(kTag, "Message rejected in current authentication phase.");
      break;
    }
    noteRxMsg(id);
    if (!dispatch(channel, message, id)) break;
  }
  tlsClient.cleanup();
  vyn_log(kTag, "Session loop terminated.");
  acks.logSessionEnd(audioFrames[0] + audioFrames[1] + audioFrames[2] != 0);
  // Comes last, as it closes the socket and may run the disconnect callback.
  finishSession();
}

}  // namespace vyn
