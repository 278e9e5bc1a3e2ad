#include "iap2_peer.h"

#include <string.h>

#include <algorithm>

namespace iap2test {

// The peer whose clock the session reads. It is a plain pointer because the environment's now hook
// takes no argument; without a peer the time is 0.
Peer* g_peer = nullptr;
uint64_t peer_now() { return g_peer ? g_peer->now : 0; }

namespace {

// Returns the byte that brings the sum of all bytes to 0 modulo 256. For FF 5A the sum is 0x159,
// the low byte 0x59, and the checksum 0xA7.
uint8_t sum_to_zero(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + p[i]);
  return static_cast<uint8_t>(-s);
}

int fake_open() { return 0; }
const uint8_t kCert[] = {0x30, 0x82, 0x01, 0x02, 0xAA, 0xBB};
// Hands out a pointer to static storage, which the caller must not free.
int fake_cert(const uint8_t** c, unsigned* n) {
  *c = kCert;
  *n = sizeof kCert;
  return 0;
}
// Reverses the challenge, so a test can work out the expected signature by hand. It writes n bytes
// without looking at the value passed in len, so sig must have room for as many bytes as the
// challenge.
int fake_sign(const uint8_t* c, unsigned n, uint8_t* sig, unsigned* len) {
  for (unsigned i = 0; i < n; ++i) sig[i] = c[n - 1 - i];
  *len = n;
  return 0;
}

}  // namespace

// One parameter: a big-endian length that includes these 4 header bytes, then the id, then the
// data. P8(8, 2) gives 00 05 00 08 02, and an empty parameter has length 4.
Bytes P(uint16_t id, const Bytes& data) {
  Bytes b = {static_cast<uint8_t>((data.size() + 4) >> 8), static_cast<uint8_t>(data.size() + 4),
             static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
Bytes P8(uint16_t id, uint8_t v) { return P(id, {v}); }
Bytes P16(uint16_t id, uint16_t v) { return P(id, {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); }
Bytes P32(uint16_t id, uint32_t v) {
  return P(id, {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}
Bytes PS(uint16_t id, const std::string& text) {
  Bytes d(text.begin(), text.end());
  // The terminating zero is part of the data and counts in the length: "en" takes 7 bytes in all.
  d.push_back(0);
  return P(id, d);
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The reverse of P for a sequence of parameters, one level deep; nested ones stay as data. It
// stops at the first length that is under 4 or runs past the end and returns what it had read up
// to there.
std::vector<std::pair<uint16_t, Bytes>> params(const Bytes& l) {
  std::vector<std::pair<uint16_t, Bytes>> out;
  size_t at = 0;
  while (at + 4 <= l.size()) {
    size_t len = static_cast<size_t>(l[at] << 8 | l[at + 1]);
    if (len < 4 || at + len > l.size()) break;
    out.emplace_back(static_cast<uint16_t>(l[at + 2] << 8 | l[at + 3]),
                     Bytes(l.begin() + static_cast<long>(at + 4), l.begin() + static_cast<long>(at + len)));
    at += len;
  }
  return out;
}

// The newest Peer takes over the clock. Destroying it does not give the clock back to an older
// one, so a test that goes on with the older peer has to call use_test_env for it again.
Peer::Peer() { g_peer = this; }
Peer::~Peer() {
  if (g_peer == this) g_peer = nullptr;
}

iap2_stream Peer::stream() {
  // The lambdas capture nothing and find their Peer through ctx, so the Peer must outlive the
  // stream.
  iap2_stream s;
  s.ctx = this;
  s.read_some = [](void* c, uint8_t* b, unsigned n, unsigned t) { return static_cast<Peer*>(c)->read(b, n, t); };
  s.write = [](void* c, const uint8_t* p, unsigned n) { return static_cast<Peer*>(c)->write(p, n); };
  return s;
}

// ms is a time on the peer's clock, not a delay.
void Peer::at(uint64_t ms, std::function<void(Peer&)> action) { timed_.push_back({ms, std::move(action)}); }

void Peer::send_raw(const Bytes& b) { out_.insert(out_.end(), b.begin(), b.end()); }

void Peer::send_packet(uint8_t control, uint8_t seq, uint8_t session, const Bytes& payload) {
  // A packet without payload has no payload checksum either: 9 bytes of header alone, otherwise 9
  // + payload + 1.
  const size_t len = payload.empty() ? 9 : payload.size() + 10;
  Bytes p = {0xFF, 0x5A, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), control, seq,
             acc_last_, session};
  p.push_back(sum_to_zero(p.data(), 8));
  if (!payload.empty()) {
    p.insert(p.end(), payload.begin(), payload.end());
    p.push_back(sum_to_zero(payload.data(), payload.size()));
  }
  send_raw(p);
}

void Peer::send_syn() {
  const Bytes syn = {0x01, 0x04, static_cast<uint8_t>(max_packet >> 8), static_cast<uint8_t>(max_packet),
                     0x00, 0x00, 0x00, 0x00, 0x00, ack_setting, 0x0A, 0x00, 0x02};
  // Uses seq_ without advancing it, so the first data packet is the one after it.
  send_packet(0xC0, seq_, 0, syn);  // SYN with ACK: the answer to the accessory's SYN
}

void Peer::send_message(uint16_t id, const Bytes& prms, size_t piece) {
  const size_t len = prms.size() + 6;
  Bytes m = {0x40, 0x40, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
             static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  m.insert(m.end(), prms.begin(), prms.end());
  // A piece of 0 means the whole message in one packet. Otherwise each piece becomes a packet with
  // its own sequence number, and only the first contains the message header.
  if (piece == 0) piece = m.size();
  for (size_t at = 0; at < m.size(); at += piece) {
    const size_t n = std::min(piece, m.size() - at);
    send_packet(0x40, next_seq(), 10, Bytes(m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(at + n)));
  }
}

const Message* Peer::first(uint16_t id) const {
  for (const Message& m : messages)
    if (m.id == id) return &m;
  return nullptr;
}

int Peer::count(uint16_t id) const {
  int n = 0;
  for (const Message& m : messages) n += m.id == id;
  return n;
}

int Peer::write(const uint8_t* p, unsigned n) {
  in_.insert(in_.end(), p, p + n);
  // Parsing here means that replies from on_message are already queued when the write returns.
  parse();
  return 0;
}

int Peer::read(uint8_t* buf, unsigned n, unsigned timeout_ms) {
  if (start_ == 0) start_ = now;
  for (;;) {
    // Actions that are due, in the order they were set.
    bool ran = false;
    for (size_t i = 0; i < timed_.size(); ++i) {
      if (timed_[i].at <= now) {
        // The action is taken out of the list before it runs, since it may call at() and change
        // the list. The search then starts again from the front.
        auto action = std::move(timed_[i].action);
        timed_.erase(timed_.begin() + static_cast<long>(i));
        action(*this);
        ran = true;
        break;
      }
    }
    if (!ran) break;
  }
  // Queued bytes go out before the end is looked at, so nothing sent before end_at is lost.
  if (!out_.empty()) {
    const size_t k = std::min<size_t>(n, out_.size());
    memcpy(buf, out_.data(), k);
    out_.erase(out_.begin(), out_.begin() + static_cast<long>(k));
    return static_cast<int>(k);
  }
  if (now >= (end_at ? end_at : start_ + 200000)) return -1;
  // An empty read counts as the full timeout having passed. With a timeout of 0 the clock stands
  // still, so a caller that polls that way would never reach the end.
  now += timeout_ms;
  return 0;
}

void Peer::parse() {
  // The first six bytes count as the marker whether they match or not; marker_first records which.
  if (!saw_marker_) {
    if (in_.size() < 6) return;
    const Bytes marker = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};
    marker_first = std::equal(marker.begin(), marker.end(), in_.begin());
    saw_marker_ = true;
    in_.erase(in_.begin(), in_.begin() + 6);
  }
  while (in_.size() >= 9) {
    if (in_[0] != 0xFF || in_[1] != 0x5A) {
      faults.push_back("no packet start");
      in_.erase(in_.begin());
      continue;
    }
    if (sum_to_zero(in_.data(), 8) != in_[8]) faults.push_back("header checksum");
    const size_t len = static_cast<size_t>(in_[2] << 8 | in_[3]);
    // A length of 10 would be a checksum without a payload. The shortest packet with data has 11
    // bytes.
    if (len < 9 || len == 10) {
      faults.push_back("length " + std::to_string(len));
      in_.erase(in_.begin());
      continue;
    }
    if (in_.size() < len) return;
    Packet p{in_[4], in_[5], in_[6], in_[7], {}};
    if (len > 9) {
      p.payload.assign(in_.begin() + 9, in_.begin() + static_cast<long>(len - 1));
      if (sum_to_zero(p.payload.data(), p.payload.size()) != in_[len - 1]) faults.push_back("payload checksum");
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(len));
    packets.push_back(p);
    // A SYN sets the number from which the following data packets are counted.
    if (p.control & 0x80) {
      syn_times.push_back(now);
      acc_last_ = p.seq;
      acc_synced_ = true;
      continue;
    }
    // Bare ACKs are left out of the sequence check because they repeat the current number.
    if (p.payload.empty()) {
      ++bare_acks;
      continue;
    }
    // The cast makes 0 follow 255. The received number is then taken over even if it was wrong, so
    // one gap gives one fault and not one for every later packet.
    if (p.seq != static_cast<uint8_t>(acc_last_ + 1)) faults.push_back("sequence " + std::to_string(p.seq));
    acc_last_ = p.seq;
    if (p.session != 10) {
      faults.push_back("session " + std::to_string(p.session));
      continue;
    }
    if (p.payload.size() + 10 > max_packet) faults.push_back("packet over the maximum");
    ctl_.insert(ctl_.end(), p.payload.begin(), p.payload.end());
    // A message may span several packets and a packet may complete more than one, so ctl_ keeps
    // its bytes across packets until the stated length is there.
    while (ctl_.size() >= 6) {
      if (ctl_[0] != 0x40 || ctl_[1] != 0x40) {
        faults.push_back("no message start");
        ctl_.clear();
        break;
      }
      const size_t mlen = static_cast<size_t>(ctl_[2] << 8 | ctl_[3]);
      if (ctl_.size() < mlen) break;
      Message m{static_cast<uint16_t>(ctl_[4] << 8 | ctl_[5]),
                Bytes(ctl_.begin() + 6, ctl_.begin() + static_cast<long>(mlen))};
      ctl_.erase(ctl_.begin(), ctl_.begin() + static_cast<long>(mlen));
      messages.push_back(m);
      message_times.push_back(now);
      // Runs after the message has been stored, so a handler that uses count() or first() already
      // sees it.
      if (on_message) on_message(*this, messages.back());
    }
  }
}

// g_iap2_env is global and keeps these settings until the next call, so a test that makes a
// further Peer calls this again. The five paths lie in the test's own directory, and the clock and
// chip functions are replaced by the ones above.
void use_test_env(const std::string& dir, Peer* peer) {
  g_peer = peer;
  g_iap2_env.nav_state = dir + "/nav.state";
  g_iap2_env.now_playing = dir + "/vyn-aa-nowplaying";
  g_iap2_env.media_flag = dir + "/vyn-aa-media";
  g_iap2_env.nav_rejected = dir + "/vyn-carplay-nav.rejected";
  g_iap2_env.nav_off = dir + "/carplay.nav.off";
  g_iap2_env.now = peer_now;
  g_iap2_env.chip_open = fake_open;
  g_iap2_env.chip_cert = fake_cert;
  g_iap2_env.chip_sign = fake_sign;
}

}  // namespace iap2test
