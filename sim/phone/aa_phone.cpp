/*
 * Plays the phone's end of a framed link to a car: bytes from the car enter through fromCar(), and
 * bytes for it wait in a queue that toCar() drains. Input is cut into frames and must follow a
 * fixed order: version request, TLS handshake with the phone as server, auth complete, and then
 * free message traffic, which the phone opens with a discovery request. From then on payloads are
 * decrypted where flagged, joined per channel, recorded and offered to a handler. The link's state
 * sits behind one recursive mutex, and a callback tells the owner that output is waiting. Options,
 * partly read from the environment, make the phone break the protocol in chosen ways.
 */
#include "aa_phone.h"

#include "tls_server.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>

namespace sim {

namespace {

constexpr uint8_t kFirst = 0x01;
constexpr uint8_t kLast = 0x02;
constexpr uint8_t kEncrypted = 0x08;
// Also the mask for a frame's place in its message: masked with it, flags give 3 for a whole
// message, 1 for the first piece, 0 for a middle piece and 2 for the last.
constexpr uint8_t kWhole = kFirst | kLast;

constexpr uint16_t kVersionRequest = 0x0001;
constexpr uint16_t kVersionResponse = 0x0002;
constexpr uint16_t kSslHandshake = 0x0003;
constexpr uint16_t kAuthComplete = 0x0004;
constexpr uint16_t kDiscoveryRequest = 0x0005;
constexpr uint16_t kDiscoveryResponse = 0x0006;
constexpr uint16_t kByeByeRequest = 0x000F;
constexpr uint16_t kByeByeResponse = 0x0010;

// The most plaintext one TLS record may hold (2^14 bytes), so a piece of this size needs no second
// record for its length.
constexpr size_t kMaxRecordPlain = 16384;
// 8 MiB, applied both to a message to send and to what is reassembled from the car.
constexpr size_t kMaxMessage = 8u << 20;

// High byte first: 01 02 gives 0x0102 = 258. The caller makes sure that two bytes are there.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void putBe16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x & 0xFF));
}

void putBe32(std::vector<uint8_t>& v, uint32_t x) {
  putBe16(v, static_cast<uint16_t>(x >> 16));
  putBe16(v, static_cast<uint16_t>(x & 0xFFFF));
}

// Writes a length-delimited protobuf field: the tag is the field number shifted left by 3 with
// wire type 2, so field 4 gives 0x22. The length is written as one byte, which is a valid varint
// only up to 127.
void putString(std::vector<uint8_t>& v, uint8_t field, const std::string& s) {
  v.push_back(static_cast<uint8_t>(field << 3 | 2));
  v.push_back(static_cast<uint8_t>(s.size()));  // short strings only
  v.insert(v.end(), s.begin(), s.end());
}

// Field 1 of a message as a varint (after the 2-byte id), -1 when it does not come first.
int firstField1(const std::vector<uint8_t>& m) {
  // 0x08 is the tag of field 1 as a varint. Four bytes are the least that can hold the id, the tag
  // and a value.
  if (m.size() < 4 || m[2] != 0x08) return -1;
  uint32_t value = 0;
  // Seven bits per byte, lowest first: AC 02 gives 0x2C + (2 << 7) = 300. The shift bound stops
  // after five bytes (shifts 0 to 28), and a varint that is cut short or runs longer ends in -1.
  for (size_t i = 3, shift = 0; i < m.size() && shift < 32; ++i, shift += 7) {
    value |= static_cast<uint32_t>(m[i] & 0x7F) << shift;
    if (!(m[i] & 0x80)) return static_cast<int>(value);
  }
  return -1;
}

std::string envOr(const char* name, const char* fallback = "") {
  // The fallback stands in only for a variable that is not set; one that is set but empty is
  // returned as it is.
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

// The stages of link set-up, passed in this order and never backwards. onFrame() uses the stage to
// decide which single message may come next, and sending encrypted messages needs the last one.
enum class Phase { kVersion, kTls, kAwaitAuth, kAuthenticated };

}  // namespace

// Turns a comma-separated list into fault bits. Words must match whole, with no blanks trimmed,
// and unknown words are ignored: "handshake-id2,no-discovery" sets two bits, while a space after
// the comma would lose the second.
uint32_t parseAaPhoneFaults(const std::string& words) {
  static const struct {
    const char* word;
    uint32_t bit;
  } kWords[] = {
      {"handshake-encrypted", kFaultHandshakeEncrypted},
      {"handshake-id2", kFaultHandshakeId2},
      {"discovery-id6", kFaultDiscoveryId6},
      {"discovery-wiretype3", kFaultDiscoveryWireType3},
      {"discovery-plain", kFaultDiscoveryPlain},
      {"no-discovery", kFaultNoDiscovery},
      {"handshake-flood", kFaultHandshakeFlood},
  };
  uint32_t bits = 0;
  std::stringstream in(words);
  std::string w;
  while (std::getline(in, w, ',')) {
    for (const auto& k : kWords) {
      if (w == k.word) bits |= k.bit;
    }
  }
  return bits;
}

// The environment is read each time options are made, so a test process can steer the phone
// without code; fields set afterwards override it.
AaPhoneOptions::AaPhoneOptions()
    : tlsCert(envOr("SIM_AA_TLS_CERT")),
      tlsKey(envOr("SIM_AA_TLS_KEY")),
      tlsClientCa(envOr("SIM_AA_TLS_CA")),
      tlsCiphers(envOr("SIM_AA_TLS_CIPHERS")),
      faults(parseAaPhoneFaults(envOr("SIM_AA_FAULTS"))),
      eventLog(envOr("SIM_AA_LOG")) {
  // Without a log path of its own the log goes into the SIM_DIR folder; with neither variable set,
  // eventLog stays empty and nothing is logged.
  if (eventLog.empty() && !envOr("SIM_DIR").empty()) eventLog = envOr("SIM_DIR") + "/aa-phone.log";
}

// The state and protocol logic behind AaPhone. Its methods take no lock themselves: the public
// methods hold mu around each call into them.
struct AaPhone::Impl {
  explicit Impl(const AaPhoneOptions& o) : opt(o) {
    // Append mode keeps the lines of earlier phones that used the same path, and "e" keeps the
    // descriptor out of programs started with exec. If the file does not open, log stays null and
    // note() does nothing.
    if (!opt.eventLog.empty()) log = std::fopen(opt.eventLog.c_str(), "ae");
  }
  ~Impl() {
    if (log != nullptr) std::fclose(log);
  }

  std::FILE* log = nullptr;

  // The format is argument 2 for the compiler's check because the implicit this counts as argument
  // 1.
  void note(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (log == nullptr) return;
    std::va_list ap;
    va_start(ap, fmt);
    std::fputs("aa-phone: ", log);
    std::vfprintf(log, fmt, ap);
    std::fputc('\n', log);
    // Flushed per line, so that a test can read the log while the phone still runs.
    std::fflush(log);
    va_end(ap);
  }

  AaPhoneOptions opt;
  // Recursive because the message handler runs with the lock held and is given the AaPhone, whose
  // methods lock again on the same thread.
  mutable std::recursive_mutex mu;
  std::function<void()> notify;
  MessageHandler handler;

  std::vector<uint8_t> rx;                 // bytes from the car not yet parsed
  std::deque<std::vector<uint8_t>> tx;     // frames for the car, front partly taken
  // How much of the front of tx toCar() has already handed out; back to 0 when that entry is
  // removed.
  size_t txOffset = 0;
  // Bytes in tx not yet taken: raised in queueRaw(), lowered in toCar().
  size_t queuedBytes = 0;
  // Set by queueRaw() and cleared by the public method that then calls notify, so that input which
  // queues several frames gives one callback.
  bool queuedSinceNotify = false;

  bool isClosed = false;
  std::string reason;
  Phase phase = Phase::kVersion;
  std::unique_ptr<TlsServer> tls;
  std::map<uint8_t, std::vector<uint8_t>> partial;  // reassembly per channel

  std::vector<AaFrameSeen> seen;
  std::vector<AaMessageSeen> messages;
  unsigned versionCount = 0;
  uint16_t carMajor = 0;
  uint16_t carMinor = 0;
  bool authSeen = false;
  // -1 means both that no auth message came and that its first field was not readable; authSeen
  // tells the two apart.
  int authStatus = -1;
  bool discoverySent = false;
  std::vector<uint8_t> discoveryResponse;
  int byeReason = -1;

  // Only the first reason is kept. tx is left alone, and toCar() does not look at isClosed, so a
  // last TLS alert or goodbye answer still reaches the car.
  void close(const std::string& why) {
    if (isClosed) return;
    isClosed = true;
    reason = why;
    note("closed: %s", why.c_str());
  }

  void queueRaw(std::vector<uint8_t> bytes) {
    // An empty entry at the front of tx would make toCar() return 0, which reads as nothing to
    // send, even with more queued behind it.
    if (bytes.empty()) return;
    queuedBytes += bytes.size();
    tx.push_back(std::move(bytes));
    queuedSinceNotify = true;
  }

  void queueFrame(uint8_t channel, uint8_t flags, const uint8_t* payload, size_t len,
                  uint32_t total = 0) {
    std::vector<uint8_t> f;
    f.reserve(len + 8);
    f.push_back(channel);
    f.push_back(flags);
    putBe16(f, static_cast<uint16_t>(len));
    // Only the first of several pieces carries the 4-byte total, giving an 8-byte header instead
    // of 4. The 16-bit length before it counts the payload alone.
    if ((flags & kWhole) == kFirst) putBe32(f, total);
    f.insert(f.end(), payload, payload + len);
    queueRaw(std::move(f));
  }

  void queueFrame(uint8_t channel, uint8_t flags, const std::vector<uint8_t>& payload) {
    queueFrame(channel, flags, payload.data(), payload.size());
  }

  // --- sending ---------------------------------------------------------------------------------

  // The TLS bytes the server wrote, as SSL-handshake messages.
  void sendHandshakeOutput() {
    std::vector<uint8_t> bytes = tls->takeOutput();
    if (bytes.empty()) return;
    uint8_t flags = (opt.faults & kFaultHandshakeEncrypted) ? (kWhole | kEncrypted) : kWhole;
    uint16_t id = (opt.faults & kFaultHandshakeId2) ? kVersionResponse : kSslHandshake;
    size_t step = 16384;
    bool flood = (opt.faults & kFaultHandshakeFlood) != 0;
    if (flood) {
      step = 1;
      // Cleared in this phone's own copy of the options, so later handshake output goes out in
      // normal frames and the handshake can go on.
      opt.faults &= ~static_cast<uint32_t>(kFaultHandshakeFlood);  // the first flight only
    }
    std::vector<uint8_t> all;  // a flood goes as one transfer of many small frames
    // With the flood, each TLS byte becomes its own message of 7 bytes: 4 of header, 2 of id and 1
    // of data. 1000 bytes of TLS output thus make one queue entry of 7000 bytes.
    for (size_t at = 0; at < bytes.size(); at += step) {
      size_t n = bytes.size() - at < step ? bytes.size() - at : step;
      std::vector<uint8_t> m;
      putBe16(m, id);
      m.insert(m.end(), bytes.begin() + static_cast<long>(at),
               bytes.begin() + static_cast<long>(at + n));
      if (!flood) {
        queueFrame(0, flags, m);
        continue;
      }
      all.push_back(0);
      all.push_back(flags);
      putBe16(all, static_cast<uint16_t>(m.size()));
      all.insert(all.end(), m.begin(), m.end());
    }
    if (flood) queueRaw(std::move(all));
  }

  // One TLS write per frame; the frame's payload is the record(s) it produced.
  bool encryptedFrame(uint8_t channel, uint8_t flags, const uint8_t* plain, size_t len,
                      uint32_t total) {
    // Each write moves the TLS sending state on, so the records must reach the car in the order in
    // which they were made.
    if (!tls->write(plain, len)) return false;
    std::vector<uint8_t> records = tls->takeOutput();
    // The frame's length field has 16 bits, and it counts the encrypted bytes, which are more than
    // the plaintext.
    if (records.empty() || records.size() > 0xFFFF) return false;
    queueFrame(channel, flags | kEncrypted, records.data(), records.size(), total);
    return true;
  }

  // Splits a message into pieces that each fit one record. 40000 bytes go as 16384 (first, with
  // total 40000), 16384 (neither flag) and 7232 (last); exactly 16384 still go as one whole frame.
  // The total counts plaintext, not records.
  bool sendEncrypted(uint8_t channel, const uint8_t* msg, size_t len, uint8_t extra) {
    if (isClosed || phase != Phase::kAuthenticated || tls == nullptr || msg == nullptr ||
        len == 0 || len > kMaxMessage) {
      return false;
    }
    // The caller may add other flag bits, but the place in the message and the encryption bit are
    // decided here.
    extra = static_cast<uint8_t>(extra & ~(kWhole | kEncrypted));
    if (len <= kMaxRecordPlain) return encryptedFrame(channel, kWhole | extra, msg, len, 0);
    for (size_t at = 0; at < len; at += kMaxRecordPlain) {
      size_t n = len - at < kMaxRecordPlain ? len - at : kMaxRecordPlain;
      uint8_t f = extra;
      if (at == 0) f |= kFirst;
      if (at + n == len) f |= kLast;
      if (!encryptedFrame(channel, f, msg + at, n, static_cast<uint32_t>(len))) return false;
    }
    return true;
  }

  std::vector<uint8_t> defaultDiscoveryRequest() const {
    std::vector<uint8_t> m;
    // The fault puts the response's id on a request, with the body unchanged.
    putBe16(m, (opt.faults & kFaultDiscoveryId6) ? kDiscoveryResponse : kDiscoveryRequest);
    putString(m, 4, "vyn simulated phone");
    putString(m, 5, "Sim Phone");
    // 6 << 3 | 3 is 0x33, a start-group tag for field 6. No end-group tag follows it, so the
    // message stops inside the group.
    if (opt.faults & kFaultDiscoveryWireType3) m.push_back(static_cast<uint8_t>(6 << 3 | 3));
    return m;
  }

  void sendDiscoveryRequest() {
    // discoverySent stays false here, so authenticated() does too, although the phase has been
    // reached.
    if (opt.faults & kFaultNoDiscovery) return;
    std::vector<uint8_t> m =
        opt.discoveryRequest.empty() ? defaultDiscoveryRequest() : opt.discoveryRequest;
    if (opt.faults & kFaultDiscoveryPlain) {
      queueFrame(0, kWhole, m);
      discoverySent = true;
      return;
    }
    // Works only because onAuthComplete() has already set the phase; sendEncrypted() refuses in
    // any earlier one.
    discoverySent = sendEncrypted(0, m.data(), m.size(), 0);
    if (!discoverySent) {
      close("could not encrypt the ServiceDiscoveryRequest");
      return;
    }
    note("discovery request sent (%u bytes)", static_cast<unsigned>(m.size()));
  }

  // --- receiving -------------------------------------------------------------------------------

  void parse() {
    while (!isClosed) {
      if (rx.size() < 4) return;
      uint8_t channel = rx[0];
      uint8_t flags = rx[1];
      uint16_t length = be16(&rx[2]);
      // A first piece has the 4-byte total after the length. It is stepped over and not compared
      // with what arrives.
      size_t header = ((flags & kWhole) == kFirst) ? 8 : 4;
      if (channel > 31 || length == 0) {
        close("invalid frame header from the car");
        return;
      }
      // For 00 03 00 06 the header is 4 and the length 6, so the frame waits until 10 bytes are
      // there.
      if (rx.size() < header + length) return;
      AaFrameSeen f;
      f.channel = channel;
      f.flags = flags;
      f.payload.assign(rx.begin() + static_cast<long>(header),
                       rx.begin() + static_cast<long>(header + length));
      // An encrypted payload starts with TLS data, so its id is known only after decryption, in
      // onAuthenticatedFrame().
      if (!(flags & kEncrypted) && length >= 2) f.messageId = be16(f.payload.data());
      rx.erase(rx.begin(), rx.begin() + static_cast<long>(header + length));
      seen.push_back(f);
      onFrame(seen.back());
    }
  }

  // Before authentication a frame must be plain, on channel 0, a whole message and the one the
  // phase expects; anything else closes the link. Afterwards every frame takes the path with
  // decryption and reassembly.
  void onFrame(const AaFrameSeen& f) {
    if (phase == Phase::kAuthenticated) {
      onAuthenticatedFrame(f);
      return;
    }
    if (f.flags & kEncrypted) {
      close("encrypted frame before the link is up");
      return;
    }
    if (f.channel != 0 || (f.flags & kWhole) != kWhole) {
      close("unexpected frame before the link is up");
      return;
    }
    if (phase == Phase::kVersion && f.messageId == kVersionRequest) {
      onVersionRequest(f.payload);
    } else if (phase == Phase::kTls && f.messageId == kSslHandshake) {
      onHandshake(f.payload);
    } else if (phase == Phase::kAwaitAuth && f.messageId == kAuthComplete) {
      onAuthComplete(f.payload);
    } else {
      close("unexpected message before the link is up");
    }
  }

  void onVersionRequest(const std::vector<uint8_t>& p) {
    // Two bytes each for the id, the major and the minor version.
    if (p.size() < 6) {
      close("short VersionRequest");
      return;
    }
    ++versionCount;
    carMajor = be16(&p[2]);
    carMinor = be16(&p[4]);
    note("version request %u.%u", carMajor, carMinor);
    // Moves on before the answer is chosen, so a silent phone or one with a raw answer also
    // expects the TLS handshake next, and a second version request closes the link.
    phase = Phase::kTls;
    if (opt.versionSilent) return;
    if (!opt.versionAnswerRaw.empty()) {
      queueRaw(opt.versionAnswerRaw);
      return;
    }
    std::vector<uint8_t> r;
    putBe16(r, kVersionResponse);
    putBe16(r, opt.versionMajor);
    putBe16(r, opt.versionMinor);
    putBe16(r, opt.versionStatus);
    queueFrame(0, kWhole, r);
  }

  void onHandshake(const std::vector<uint8_t>& p) {
    // The server is made at the first handshake message and kept for the whole link, as its state
    // spans several messages and later decrypts the traffic.
    if (tls == nullptr) {
      if (opt.tlsCert.empty() || opt.tlsKey.empty() ||
          (opt.requireClientCert && opt.tlsClientCa.empty())) {
        close("no TLS identity configured for the phone");
        return;
      }
      TlsServerOptions so;
      so.certFile = opt.tlsCert;
      so.keyFile = opt.tlsKey;
      so.clientCaFile = opt.tlsClientCa;
      so.requireClientCert = opt.requireClientCert;
      so.cipherList = opt.tlsCiphers;
      tls.reset(new TlsServer(so));
      if (!tls->ready()) {
        close("TLS server set-up failed: " + tls->error());
        return;
      }
    }
    std::vector<uint8_t> plain;
    // The first two bytes are the message id; only what follows belongs to TLS.
    bool ok = tls->fromClient(p.data() + 2, p.size() - 2, plain);
    sendHandshakeOutput();  // also a fatal alert, as a phone sends it before it hangs up
    if (!ok) {
      close("TLS handshake failed: " + tls->error());
      return;
    }
    if (tls->handshakeDone()) {
      phase = Phase::kAwaitAuth;
      note("tls established %s %s car='%s'", tls->version().c_str(), tls->cipher().c_str(),
           tls->peerSubject().c_str());
    }
  }

  void onAuthComplete(const std::vector<uint8_t>& p) {
    authSeen = true;
    // The status is only recorded: any value, -1 included, lets the link go on.
    authStatus = firstField1(p);
    note("auth complete status=%d", authStatus);
    phase = Phase::kAuthenticated;
    sendDiscoveryRequest();
  }

  void onAuthenticatedFrame(const AaFrameSeen& f) {
    std::vector<uint8_t> plain;
    if (f.flags & kEncrypted) {
      if (!tls->fromClient(f.payload.data(), f.payload.size(), plain)) {
        close("TLS failure in the authenticated phase: " + tls->error());
        return;
      }
      // TLS can decrypt only complete records, so a frame that ends inside one yields nothing
      // until the rest arrives.
      if (plain.empty()) return;  // no whole record yet
    } else {
      plain = f.payload;
    }
    // One buffer per channel, so pieces of messages on different channels may be interleaved.
    std::vector<uint8_t>& held = partial[f.channel];
    if (held.size() + plain.size() > kMaxMessage) {
      close("reassembled message from the car too large");
      return;
    }
    switch (f.flags & kWhole) {
      case kWhole:
        break;
      case kFirst:
        // A new first piece replaces whatever an unfinished message had left on this channel.
        held = std::move(plain);
        return;
      case 0:
        held.insert(held.end(), plain.begin(), plain.end());
        return;
      default:  // LAST
        held.insert(held.end(), plain.begin(), plain.end());
        // The joined message moves into plain without a copy, and the channel's buffer is emptied
        // for the next one. Pieces of 16384, 16384 and 7232 bytes leave here as one message of
        // 40000.
        plain.swap(held);
        held.clear();
        break;
    }
    AaMessageSeen m;
    m.channel = f.channel;
    m.encrypted = (f.flags & kEncrypted) != 0;
    m.id = plain.size() >= 2 ? be16(plain.data()) : 0;
    m.message = std::move(plain);
    note("message channel=%u id=0x%04x bytes=%u %s", m.channel, m.id,
         static_cast<unsigned>(m.message.size()), m.encrypted ? "encrypted" : "plain");
    // Recorded before the handler runs, so a handler that calls messagesSince() finds the current
    // message there too.
    messages.push_back(m);
    onMessage(messages.back());
  }

  void onMessage(const AaMessageSeen& m) {
    // The handler sees messages of every channel first. Returning true skips the built-in handling
    // below, including the answer and the close for a goodbye.
    if (handler && handler(*owner, m)) return;
    if (m.channel != 0) return;
    if (m.id == kDiscoveryResponse) {
      discoveryResponse = m.message;
    } else if (m.id == kByeByeRequest) {
      byeReason = firstField1(m.message);
      note("byebye request reason=%d", byeReason);
      std::vector<uint8_t> r;
      putBe16(r, kByeByeResponse);
      // Has to come before close(), after which sendEncrypted() refuses; the queued answer can
      // still be taken by toCar().
      sendEncrypted(0, r.data(), r.size(), 0);
      close("ByeByeRequest from the car");
    } else if (m.id == kByeByeResponse) {
      close("ByeByeResponse from the car");
    }
  }

  AaPhone* owner = nullptr;
};

// The owner is needed because the handler is called with the AaPhone itself, not with the Impl.
AaPhone::AaPhone(const AaPhoneOptions& o) : d_(new Impl(o)) { d_->owner = this; }
AaPhone::~AaPhone() = default;

// Takes the car's bytes in pieces of any size and handles every frame they complete before it
// returns. After the link has closed, further input is dropped.
void AaPhone::fromCar(const uint8_t* data, size_t len) {
  std::function<void()> notify;
  {
    std::lock_guard<std::recursive_mutex> g(d_->mu);
    if (d_->isClosed || data == nullptr || len == 0) return;
    d_->rx.insert(d_->rx.end(), data, data + len);
    d_->parse();
    if (d_->queuedSinceNotify) {
      d_->queuedSinceNotify = false;
      // Copied under the lock and called after this guard is gone, so the callback can have
      // another thread call toCar() without it blocking on this one.
      notify = d_->notify;
    }
  }
  if (notify) notify();
}

// Hands out bytes from one queue entry at most, so separate frames are never merged into one
// transfer. An entry of 1000 bytes read with a cap of 512 comes as 512 and then 488. 0 means that
// nothing is queued or the arguments are unusable.
size_t AaPhone::toCar(uint8_t* out, size_t cap) {
  std::lock_guard<std::recursive_mutex> g(d_->mu);
  if (out == nullptr || cap == 0 || d_->tx.empty()) return 0;
  const std::vector<uint8_t>& front = d_->tx.front();
  size_t n = front.size() - d_->txOffset;
  if (n > cap) n = cap;
  // A maxChunk of 0 sets no limit; any other value forces short transfers, even where the caller
  // has more room.
  if (d_->opt.maxChunk != 0 && n > d_->opt.maxChunk) n = d_->opt.maxChunk;
  std::memcpy(out, front.data() + d_->txOffset, n);
  d_->txOffset += n;
  d_->queuedBytes -= n;
  if (d_->txOffset == front.size()) {
    d_->tx.pop_front();
    d_->txOffset = 0;
  }
  return n;
}

// The callback may be due even when this returns false, as earlier pieces of a long message can
// already be queued.
bool AaPhone::sendEncrypted(uint8_t channel, const uint8_t* msg, size_t len, uint8_t extraFlags) {
  std::function<void()> notify;
  bool ok;
  {
    std::lock_guard<std::recursive_mutex> g(d_->mu);
    ok = d_->sendEncrypted(channel, msg, len, extraFlags);
    if (d_->queuedSinceNotify) {
      d_->queuedSinceNotify = false;
      notify = d_->notify;
    }
  }
  if (notify) notify();
  return ok;
}

// Sends one unencrypted frame in any phase, so a test can place plain messages where the protocol
// expects none. Both place bits are forced on, so the header never has a total and the message
// must fit the 16-bit length.
bool AaPhone::sendPlain(uint8_t channel, uint8_t flags, const uint8_t* msg, size_t len) {
  std::function<void()> notify;
  {
    std::lock_guard<std::recursive_mutex> g(d_->mu);
    if (d_->isClosed || msg == nullptr || len == 0 || len > 0xFFFF || channel > 31) return false;
    d_->queueFrame(channel, static_cast<uint8_t>(flags | kWhole), msg, len);
    d_->queuedSinceNotify = false;
    notify = d_->notify;
  }
  if (notify) notify();
  return true;
}

// Gives the caller the TLS records instead of queueing them, for frames it builds itself. The TLS
// sending state has moved on by then, so these records must reach the car before any made later,
// or the car cannot decrypt what follows.
bool AaPhone::encryptRecords(const uint8_t* plain, size_t len, std::vector<uint8_t>* records) {
  std::lock_guard<std::recursive_mutex> g(d_->mu);
  if (d_->isClosed || d_->phase != Phase::kAuthenticated || d_->tls == nullptr || plain == nullptr ||
      len == 0 || len > kMaxRecordPlain || records == nullptr)
    return false;
  if (!d_->tls->write(plain, len)) return false;
  *records = d_->tls->takeOutput();
  return !records->empty();
}

// Queues bytes exactly as given, with no header added or checked, as one entry of their own.
bool AaPhone::sendRaw(const uint8_t* bytes, size_t len) {
  std::function<void()> notify;
  {
    std::lock_guard<std::recursive_mutex> g(d_->mu);
    if (d_->isClosed || bytes == nullptr || len == 0) return false;
    d_->queueRaw(std::vector<uint8_t>(bytes, bytes + len));
    d_->queuedSinceNotify = false;
    notify = d_->notify;
  }
  if (notify) notify();
  return true;
}

// Setting the callback does not call it for output that is already queued; pendingToCar() shows
// whether there is some.
void AaPhone::setOutputNotify(std::function<void()> notify) {
  std::lock_guard<std::recursive_mutex> g(d_->mu);
  d_->notify = std::move(notify);
}

// The handler runs inside fromCar() with the lock held, so other threads wait on this phone until
// it returns. Messages recorded earlier are not replayed to it.
void AaPhone::setMessageHandler(MessageHandler handler) {
  std::lock_guard<std::recursive_mutex> g(d_->mu);
  d_->handler = std::move(handler);
}

// Each getter returns a copy made under the lock, which stays valid while the link goes on. A type
// or expression with a comma outside parentheses would be split into two macro arguments.
#define VYN_SIM_GETTER(type, name, expr)                 \
  type AaPhone::name() const {                           \
    std::lock_guard<std::recursive_mutex> g(d_->mu);     \
    return expr;                                         \
  }

// pendingToCar() counts bytes, not frames. Among the getters below, authenticated() asks for more
// than the phase: the discovery request must have been queued as well. The TLS getters test the
// pointer first, as there is no server before the first handshake message.
VYN_SIM_GETTER(size_t, pendingToCar, d_->queuedBytes)
VYN_SIM_GETTER(bool, closed, d_->isClosed)
VYN_SIM_GETTER(std::string, closeReason, d_->reason)
VYN_SIM_GETTER(std::vector<AaFrameSeen>, framesSeen, d_->seen)
VYN_SIM_GETTER(std::vector<AaMessageSeen>, messagesSeen, d_->messages)
VYN_SIM_GETTER(size_t, messageCount, d_->messages.size())
VYN_SIM_GETTER(unsigned, versionRequests, d_->versionCount)
VYN_SIM_GETTER(uint16_t, carMajor, d_->carMajor)
VYN_SIM_GETTER(uint16_t, carMinor, d_->carMinor)
VYN_SIM_GETTER(bool, tlsEstablished, d_->tls != nullptr && d_->tls->handshakeDone())
VYN_SIM_GETTER(std::string, tlsError, d_->tls != nullptr ? d_->tls->error() : std::string())
VYN_SIM_GETTER(std::string, tlsCipher, d_->tls != nullptr ? d_->tls->cipher() : std::string())
VYN_SIM_GETTER(std::string, carCertificateSubject,
               d_->tls != nullptr ? d_->tls->peerSubject() : std::string())
VYN_SIM_GETTER(bool, authCompleteSeen, d_->authSeen)
VYN_SIM_GETTER(int, authCompleteStatus, d_->authStatus)
VYN_SIM_GETTER(bool, authenticated, d_->phase == Phase::kAuthenticated && d_->discoverySent)
VYN_SIM_GETTER(bool, discoveryRequestSent, d_->discoverySent)
VYN_SIM_GETTER(std::vector<uint8_t>, discoveryResponse, d_->discoveryResponse)
VYN_SIM_GETTER(int, byeByeReason, d_->byeReason)

#undef VYN_SIM_GETTER

std::vector<AaMessageSeen> AaPhone::messagesSince(size_t from) const {
  std::lock_guard<std::recursive_mutex> g(d_->mu);
  // Taking messageCount() as a mark and passing it here later gives just what came in between:
  // with 3 messages recorded, 2 returns the last one and 3 returns none.
  if (from >= d_->messages.size()) return {};
  return std::vector<AaMessageSeen>(d_->messages.begin() + static_cast<long>(from),
                                    d_->messages.end());
}

}  // namespace sim
