/*
 * Stands in for the iPhone and for the presenter's end of the FIFO, so that the screen stream runs
 * in one process with no network. installSeams puts fake sockets, a hand-moved clock and a
 * key-request counter into the stream. connectStream then queues one end of a socket pair for
 * fakeAccept to hand to the receiver thread, and the test writes built messages into the other
 * end. A FifoReader collects what comes out of the FIFO. Globals shared by the test and the
 * receiver thread are atomic or behind a mutex.
 */
#include "screen_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>

#include "cp_crypto.h"
#include "cp_util.h"

namespace stest {

const Bytes kAudBytes = {0, 0, 0, 1, 0x09, 0xF0};

namespace {

constexpr int kListener = 1000;  // the fake listener's number (no descriptor)

// Guards g_pending only; the key-request hook has its own mutex.
std::mutex g_m;
std::condition_variable g_cv;
std::deque<std::pair<int, net_addr>> g_pending;
std::atomic<uint64_t> g_clock{0};
std::atomic<uint64_t> g_keys{0};
std::mutex g_key_m;
std::function<void()> g_on_key;

int fakeListen(uint16_t* port) {
  *port = 49152;
  return kListener;
}

// The time-out runs in real milliseconds, not on g_clock, so a test that leaves its clock still
// does not freeze the accept loop.
int fakeAccept(int listener, net_addr* peer, int timeout_ms) {
  if (listener != kListener) return -1;
  std::unique_lock<std::mutex> hold(g_m);
  if (!g_cv.wait_for(hold, std::chrono::milliseconds(timeout_ms), [] { return !g_pending.empty(); }))
    return -2;
  auto c = g_pending.front();
  g_pending.pop_front();
  *peer = c.second;
  return c.first;
}

int fakeRecv(int s, void* buf, unsigned size, int timeout_ms) {
  pollfd p{s, POLLIN, 0};
  const int r = poll(&p, 1, timeout_ms);
  if (r == 0) return -2;
  // An interrupted poll counts as a time-out, so the caller just tries again instead of ending the
  // connection.
  if (r < 0) return errno == EINTR ? -2 : -1;
  const ssize_t n = read(s, buf, size);
  return n < 0 ? -1 : static_cast<int>(n);
}

void fakeClose(int s) {
  // kListener is no descriptor; closing it could hit an unrelated file that happens to have number
  // 1000.
  if (s >= 0 && s != kListener) close(s);
}

const screen_net kFake = {fakeListen, fakeAccept, fakeRecv, fakeClose};

int64_t fakeNow(void*) { return static_cast<int64_t>(g_clock.load()); }

int countKey() {
  ++g_keys;
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> hold(g_key_m);
    // Copied under the lock and run outside it, so the hook may itself call onKeyRequest without a
    // deadlock.
    fn = g_on_key;
  }
  if (fn) fn();
  return 0;
}

}  // namespace

net_addr iphoneAddr() {
  net_addr a;
  a.addr[0] = 0xfe;
  a.addr[1] = 0x80;
  a.addr[15] = 0x02;
  a.port = 50000;
  return a;
}

net_addr otherAddr() {
  net_addr a = iphoneAddr();
  // Only the last address byte differs and the port stays the same, so a refusal can come from the
  // address alone.
  a.addr[15] = 0x03;
  return a;
}

void installSeams(const std::string& marker, uint64_t start_ms) {
  g_clock = start_ms;
  g_keys = 0;
  onKeyRequest(nullptr);
  {
    std::lock_guard<std::mutex> hold(g_m);
    // Connections queued but not accepted still belong to the fixture; left here, they would reach
    // the next test's stream.
    for (auto& c : g_pending) close(c.first);
    g_pending.clear();
  }
  screen_set_net(&kFake);
  screen_set_clock(vyn_clock{fakeNow, nullptr});
  screen_set_key_frame(countKey);
  screen_set_marker(marker.c_str());
}

void setClock(uint64_t ms) { g_clock = ms; }
void advance(uint64_t ms) { g_clock += ms; }
uint64_t keyRequests() { return g_keys.load(); }
void onKeyRequest(std::function<void()> fn) {
  std::lock_guard<std::mutex> hold(g_key_m);
  g_on_key = std::move(fn);
}

int connectStream(const net_addr& from) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  {
    std::lock_guard<std::mutex> hold(g_m);
    // From here the queue owns sv[0], and whoever accepts it must close it; the caller owns sv[1].
    g_pending.emplace_back(sv[0], from);
  }
  g_cv.notify_all();
  return sv[1];
}

Bytes message(uint8_t type, const Bytes& payload) {
  Bytes m(kScreenHeader, 0);
  put32le(m.data(), static_cast<uint32_t>(payload.size()));
  m[4] = type;
  for (size_t i = 5; i < kScreenHeader; ++i) m[i] = static_cast<uint8_t>(i);  // not interpreted
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

Bytes sealedFrame(const uint8_t key[32], uint64_t counter, const Bytes& plain) {
  // The length must already include the 16-byte tag, because the header is authenticated as it
  // stands: 100 plain bytes give a length of 116 and a message of 244 bytes.
  Bytes m = message(0, Bytes(plain.size() + 16));
  uint8_t nonce[12];
  nonce_counter(nonce, counter);
  aead_seal(key, nonce, m.data(), kScreenHeader, plain.data(), plain.size(),
            m.data() + kScreenHeader);
  return m;
}

Bytes prefixed(const std::vector<Bytes>& units, unsigned nal_len) {
  Bytes out;
  for (const Bytes& u : units) {
    // Most significant byte first: with nal_len 2, a 300-byte unit gets the prefix 01 2C. A size
    // too large for the prefix loses its high bytes.
    for (unsigned i = nal_len; i-- > 0;) out.push_back(static_cast<uint8_t>(u.size() >> (8 * i)));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// The first SPS must have at least 4 bytes, since its bytes 1 and 3 are copied into the record.
// nal_len 4 gives the byte 0xFF, and two SPS give 0xE2.
Bytes configPayload(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps, unsigned nal_len) {
  Bytes p = {0, 0, 0, 0, 'a', 'v', 'c', 'C', 1, sps.empty() ? uint8_t{66} : sps[0][1], 0,
             sps.empty() ? uint8_t{30} : sps[0][3], static_cast<uint8_t>(0xFC | (nal_len - 1)),
             static_cast<uint8_t>(0xE0 | sps.size())};
  auto add = [&](const Bytes& s) {
    p.push_back(static_cast<uint8_t>(s.size() >> 8));
    p.push_back(static_cast<uint8_t>(s.size()));
    p.insert(p.end(), s.begin(), s.end());
  };
  for (const Bytes& s : sps) add(s);
  p.push_back(static_cast<uint8_t>(pps.size()));
  for (const Bytes& s : pps) add(s);
  // Fills the four leading zeros with the size of the whole payload, themselves included, so it
  // has to come last.
  put32(p.data(), static_cast<uint32_t>(p.size()));
  return p;
}

bool sendAll(int fd, const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    // MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would kill
    // the test.
    const ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool waitFor(const std::function<bool()>& pred) {
  // Counts real 1 ms sleeps, so moving the test's clock neither shortens nor lengthens the wait.
  for (int i = 0; i < 20000; ++i) {
    if (pred()) return true;
    usleep(1000);
  }
  return pred();
}

// The counter runs from process start, so `n` has to include messages of earlier tests.
bool waitMessages(uint64_t n) {
  return waitFor([n] { return screen_count().messages >= n; });
}

FifoReader::FifoReader(const std::string& path) : path_(path) {}
FifoReader::~FifoReader() { stop(); }

void FifoReader::start() {
  // Opened here, without waiting for a writer, so the reader is there once start() returns.
  fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_.load() < 0) {
    // Lets waitEnded return at once when there is no thread to wait for.
    ended_ = true;
    return;
  }
  t_ = std::thread([this] {
    uint8_t buf[65536];
    while (!stop_) {
      if (paused_) {
        idle_ = true;
        usleep(1000);
        continue;
      }
      idle_ = false;
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit bounds how long a stop or pause goes unnoticed on a quiet FIFO.
      if (poll(&p, 1, 50) <= 0) continue;
      // POLLHUP comes only once a writer has been there and has gone.
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        // Reached only when the read gave no bytes, so what the writer left in the pipe is
        // collected before the loop ends.
        if (p.revents & POLLHUP) break;
        continue;
      }
      std::lock_guard<std::mutex> hold(m_);
      data_.insert(data_.end(), buf, buf + n);
    }
    ended_ = true;
  });
}

void FifoReader::pause(bool on) {
  paused_ = on;
  if (on && t_.joinable()) waitFor([this] { return idle_.load() || ended_.load(); });
}

Bytes FifoReader::bytes() {
  std::lock_guard<std::mutex> hold(m_);
  return data_;
}

void FifoReader::stop() {
  stop_ = true;
  // Joined before the close, as the thread still polls and reads fd_. A second call, as from the
  // destructor, does nothing.
  if (t_.joinable()) t_.join();
  if (fd_.load() >= 0) close(fd_);
  fd_ = -1;
}

bool FifoReader::waitEnded() {
  return waitFor([this] { return ended_.load(); });
}

bool FifoReader::waitBytes(size_t n) {
  return waitFor([this, n] { return bytes().size() >= n; });
}

size_t find(const Bytes& hay, const Bytes& needle, size_t from) {
  if (needle.empty() || hay.size() < needle.size()) return std::string::npos;
  // Adding to i rather than subtracting sizes keeps a `from` near or past the end from wrapping;
  // it gives npos.
  for (size_t i = from; i + needle.size() <= hay.size(); ++i)
    if (memcmp(hay.data() + i, needle.data(), needle.size()) == 0) return i;
  return std::string::npos;
}

}  // namespace stest
