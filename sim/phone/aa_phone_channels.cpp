/*
 * Plays the phone's end of the service channels on top of an AaPhone, and keeps what the car sends
 * there so that a test can look at it. The constructor hooks onMessage() into the phone; it files
 * each message outside channel 0 under mu_ and, with autoSetup on, answers with the next step:
 * open, then set up, bind or start sensors, then start the stream. Outgoing messages are a
 * two-byte id plus a hand-built protobuf body, and leave through send(). The phone's lock is taken
 * before mu_, so nothing is sent while mu_ is held.
 */
#include "aa_phone_channels.h"

#include <utility>

namespace sim {

namespace {

// Small protobuf helpers of the simulated phone (independent of the car's own code).
void putVarint(std::vector<uint8_t>& out, uint64_t v) {
  // Low seven bits go first, with the top bit set while more follow: 300 becomes 0xAC 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void putField(std::vector<uint8_t>& out, uint32_t field, uint64_t v) {
  // The low three bits of the key are the wire type, 0 for a varint, so field 2 gives the key byte
  // 0x10.
  putVarint(out, static_cast<uint64_t>(field) << 3);
  putVarint(out, v);
}

std::vector<uint8_t> withId(uint16_t id, const std::vector<uint8_t>& body = {}) {
  // The id is big-endian and sits ahead of the protobuf body, which is why bodyFields() skips two
  // bytes.
  std::vector<uint8_t> m = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// Fails when the input ends inside a varint or when a tenth byte still asks for more. pos has
// moved past the bytes read even on failure, so callers stop parsing then.
bool getVarint(const uint8_t* p, size_t n, size_t& pos, uint64_t& v) {
  v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= n) return false;
    uint8_t b = p[pos++];
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return false;
}

// One pass over the fields of a message body: varints into `ints` (first of each number),
// length-delimited fields into `subs` (first of each number).
struct Fields {
  std::map<uint32_t, uint64_t> ints;
  // These pointers reach into the parsed buffer and own nothing: the message must outlive the
  // Fields.
  std::map<uint32_t, std::pair<const uint8_t*, size_t>> subs;
  std::vector<std::pair<const uint8_t*, size_t>> all1;  // every length-delimited field 1
};

// Malformed input raises no error; the fields read before the bad spot are returned, so a caller
// sees the rest as absent.
Fields fields(const uint8_t* p, size_t n) {
  Fields f;
  size_t pos = 0;
  while (pos < n) {
    uint64_t key, v;
    if (!getVarint(p, n, pos, key)) break;
    uint32_t num = static_cast<uint32_t>(key >> 3);
    switch (key & 7) {
      case 0:
        if (!getVarint(p, n, pos, v)) return f;
        f.ints.emplace(num, v);
        break;
      case 2:
        // Comparing with n - pos, which cannot wrap because pos never exceeds n, avoids the
        // overflow that pos + v could have with a huge length.
        if (!getVarint(p, n, pos, v) || v > n - pos) return f;
        f.subs.emplace(num, std::make_pair(p + pos, static_cast<size_t>(v)));
        if (num == 1) f.all1.emplace_back(p + pos, static_cast<size_t>(v));
        pos += static_cast<size_t>(v);
        break;
      case 1:
        if (n - pos < 8) return f;
        pos += 8;
        break;
      case 5:
        if (n - pos < 4) return f;
        pos += 4;
        break;
      // The length of other wire types is not known here, so there is no way to find the next
      // field.
      default:
        return f;
    }
  }
  return f;
}

Fields bodyFields(const std::vector<uint8_t>& m) {
  // The size test also keeps size() - 2 from wrapping on a message shorter than its id.
  return m.size() > 2 ? fields(m.data() + 2, m.size() - 2) : Fields();
}

uint64_t intOr(const Fields& f, uint32_t n, uint64_t fallback) {
  auto it = f.ints.find(n);
  return it == f.ints.end() ? fallback : it->second;
}

// Looks for keys first, then rotary, then touch, and decodes the first kind present. Of several
// keys or rotary events in one message just the first is decoded, since subs keeps the first of
// each number; the raw message is kept for the rest.
AaInputSeen decodeInput(const AaMessageSeen& m) {
  AaInputSeen in;
  in.message = m.message;
  Fields f = bodyFields(m.message);
  in.timestamp = intOr(f, 1, 0);
  if (f.subs.count(4)) {  // keys: {4: {1: {1: code, 2: down, ...}}}
    Fields keys = fields(f.subs[4].first, f.subs[4].second);
    if (keys.subs.count(1)) {
      Fields k = fields(keys.subs[1].first, keys.subs[1].second);
      in.kind = AaInputSeen::kKey;
      in.code = static_cast<uint32_t>(intOr(k, 1, 0));
      in.down = static_cast<uint32_t>(intOr(k, 2, 0));
    }
  } else if (f.subs.count(6)) {  // rotary: {6: {1: {1: code, 2: delta}}}
    Fields rel = fields(f.subs[6].first, f.subs[6].second);
    if (rel.subs.count(1)) {
      Fields r = fields(rel.subs[1].first, rel.subs[1].second);
      in.kind = AaInputSeen::kRotary;
      in.code = static_cast<uint32_t>(intOr(r, 1, 0));
      // A negative step arrives as a 64-bit two's complement varint: 2^64 - 1 turns back into -1.
      in.delta = static_cast<int64_t>(intOr(r, 2, 0));
    }
  } else if (f.subs.count(3)) {  // touch: {3: {1: pointer..., 2: index, 3: action}}
    Fields t = fields(f.subs[3].first, f.subs[3].second);
    in.kind = AaInputSeen::kTouch;
    in.action = static_cast<uint32_t>(intOr(t, 3, 0));
    // Each pointer is one entry of the repeated field 1, so their number comes from all1; subs
    // would show one at most.
    in.pointers = static_cast<uint32_t>(t.all1.size());
  }
  return in;
}

constexpr uint16_t kChannelOpenRequest = 0x0007;
constexpr uint16_t kChannelOpenResponse = 0x0008;
constexpr uint8_t kControlFlag = 0x04;

bool isAudio(uint8_t ch) { return ch == 8 || ch == 9 || ch == 16; }

}  // namespace

AaPhoneChannels::AaPhoneChannels(AaPhone& phone, const AaChannelsOptions& o)
    : phone_(phone), opt_(o) {
  // The handler goes in before the check below, so a discovery response arriving between the two
  // is still noticed. If both paths fire, openedAll_ lets one of them through.
  phone_.setMessageHandler(
      [this](AaPhone& p, const AaMessageSeen& m) { return onMessage(p, m); });
  // Attached after the car already answered the discovery: open the channels now.
  if (!phone_.discoveryResponse().empty()) openAll();
}

void AaPhoneChannels::openAll() {
  if (!opt_.autoSetup) return;
  {
    // The flag is tested and set in one locked step, and the lock is dropped before sending.
    // onMessage() takes mu_ with the phone's lock already held, so sending under mu_ would take
    // the two in the opposite order and could deadlock.
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (openedAll_) return;
    openedAll_ = true;
  }
  for (uint8_t ch : opt_.open) openChannel(ch);
}

// The handler captures this, so it has to go before the members do. The phone must outlive this
// object.
AaPhoneChannels::~AaPhoneChannels() { phone_.setMessageHandler(nullptr); }

bool AaPhoneChannels::send(uint8_t channel, const std::vector<uint8_t>& msg, uint8_t extraFlags) {
  return phone_.sendEncrypted(channel, msg.data(), msg.size(), extraFlags);
}

// Runs with the phone's lock held. Returning true for the service channels tells the phone to do
// nothing more with the message.
bool AaPhoneChannels::onMessage(AaPhone&, const AaMessageSeen& m) {
  if (m.channel == 0) {
    if (m.id == 0x0006) openAll();
    return false;  // the phone keeps the discovery response and handles the control channel
  }
  Fields f = bodyFields(m.message);
  // Remembers the follow-up chosen under mu_, so that it can be sent after the lock is released.
  enum { kNone, kOpened, kSetupDone } next = kNone;
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    seen_[m.channel].push_back(m);
    if (m.id == kChannelOpenResponse) {
      // A missing status reads as 1, a refusal; the channel counts as open on an explicit 0.
      opened_[m.channel] = intOr(f, 1, 1) == 0;
      if (opened_[m.channel]) next = kOpened;
    } else if (m.id == 0x8004 && m.channel != 14) {
      // Both lists grow together, so entry i of each belongs to the same acknowledgement.
      ackTimes_[m.channel].push_back(intOr(f, 3, 0));
      ackSessions_[m.channel].push_back(static_cast<uint32_t>(intOr(f, 1, 0)));
    } else if (m.channel == 1 && m.id == 0x8003) {
      sensorEvents_.push_back(m.message);
    } else if (m.channel == 7 && m.id == 0x8001) {
      inputs_.push_back(decodeInput(m));
    } else if ((m.channel == 3 || m.channel == 5 || m.channel == 7) && m.id == 0x8003) {
      bound_[m.channel] = intOr(f, 1, 1) == 0;
    } else if (m.id == 0x8003) {  // AV setup answer
      setupMax_[m.channel] = static_cast<int>(intOr(f, 2, 0));
      next = kSetupDone;
    } else if (m.id == 0x8008) {
      focus_.emplace_back(static_cast<uint32_t>(intOr(f, 1, 0)),
                          static_cast<uint32_t>(intOr(f, 2, 0)));
    } else if (m.channel == 14 && m.id == 0x8006) {
      micAnswered_ = true;
    } else if (m.channel == 14 && m.id == 0x0000) {
      mic_.push_back(m.message);
    }
  }
  if (!opt_.autoSetup) return true;
  if (next == kOpened) {
    if (m.channel == 1) {
      for (uint32_t type : opt_.sensors) sensorStart(type);
    } else if (m.channel == 6 || isAudio(m.channel)) {
      avSetup(m.channel);
    } else if (m.channel == 7) {
      bindInput(m.channel);
    }
  } else if (next == kSetupDone) {
    // Video starts with configuration 0; audio takes the index from the options.
    avStart(m.channel, opt_.avSession, m.channel == 6 ? 0 : opt_.audioConfigIndex);
  }
  return true;
}

bool AaPhoneChannels::openChannel(uint8_t channel) {
  std::vector<uint8_t> body;
  putField(body, 1, 0);        // priority
  putField(body, 2, channel);  // service id
  // The request travels on the very channel it opens, flagged as a control message.
  return send(channel, withId(kChannelOpenRequest, body), kControlFlag);
}

bool AaPhoneChannels::avSetup(uint8_t channel) {
  std::vector<uint8_t> body;
  putField(body, 1, channel == 6 ? 3 : 1);  // H.264 or PCM
  return send(channel, withId(0x8000, body));
}

bool AaPhoneChannels::avStart(uint8_t channel, uint32_t session, int32_t configIndex) {
  std::vector<uint8_t> body;
  putField(body, 1, session);
  // A negative index leaves the field out, which is not the same on the wire as index 0, written
  // explicitly.
  if (configIndex >= 0) putField(body, 2, static_cast<uint64_t>(configIndex));
  return send(channel, withId(0x8001, body));
}

bool AaPhoneChannels::avStop(uint8_t channel) { return send(channel, withId(0x8002)); }

bool AaPhoneChannels::bindInput(uint8_t channel) {
  std::vector<uint8_t> body;
  // One field 1 per key code, unpacked; with no codes the message is the bare id.
  for (uint32_t code : opt_.keycodes) putField(body, 1, code);
  return send(channel, withId(0x8002, body));
}

bool AaPhoneChannels::sensorStart(uint32_t type) {
  std::vector<uint8_t> body;
  putField(body, 1, type);
  putField(body, 2, 0);
  return send(1, withId(0x8001, body));
}

bool AaPhoneChannels::codecConfig(const std::vector<uint8_t>& spsPps) {
  // Going through message() makes the codec configuration count in videoSent_ as well.
  return message(6, 0x0001, spsPps);
}

bool AaPhoneChannels::videoFrame(uint64_t pts, const std::vector<uint8_t>& annexB) {
  std::vector<uint8_t> m = withId(0x0000);
  // The timestamp is eight raw big-endian bytes, not protobuf, so the media data begins at byte 10
  // of the message.
  for (int s = 56; s >= 0; s -= 8) m.push_back(static_cast<uint8_t>(pts >> s));
  m.insert(m.end(), annexB.begin(), annexB.end());
  if (!send(6, m)) return false;
  // Counted after a successful send, so a refused frame does not look unacknowledged forever.
  std::lock_guard<std::recursive_mutex> g(mu_);
  ++videoSent_;
  return true;
}

bool AaPhoneChannels::audioFrame(uint8_t channel, uint64_t pts, const std::vector<uint8_t>& pcm) {
  std::vector<uint8_t> m = withId(0x0000);
  for (int s = 56; s >= 0; s -= 8) m.push_back(static_cast<uint8_t>(pts >> s));
  m.insert(m.end(), pcm.begin(), pcm.end());
  return send(channel, m);
}

bool AaPhoneChannels::message(uint8_t channel, uint16_t id, const std::vector<uint8_t>& body) {
  if (!send(channel, withId(id, body))) return false;
  if (channel == 6 && id <= 1) {  // media data: the car acknowledges each
    std::lock_guard<std::recursive_mutex> g(mu_);
    ++videoSent_;
  }
  return true;
}

bool AaPhoneChannels::micRequest(bool open, uint32_t maxUnacked) {
  std::vector<uint8_t> body;
  putField(body, 1, open ? 1 : 0);
  putField(body, 4, maxUnacked);
  return send(14, withId(0x8005, body));
}

bool AaPhoneChannels::videoFocusRequest(uint32_t mode, uint32_t reason) {
  std::vector<uint8_t> body;
  putField(body, 1, 0);
  putField(body, 2, mode);
  putField(body, 3, reason);
  return send(6, withId(0x8007, body));
}

std::vector<AaMessageSeen> AaPhoneChannels::messagesOn(uint8_t channel) const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = seen_.find(channel);
  return it == seen_.end() ? std::vector<AaMessageSeen>() : it->second;
}

bool AaPhoneChannels::channelOpened(uint8_t channel) const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = opened_.find(channel);
  return it != opened_.end() && it->second;
}

int AaPhoneChannels::setupMaxUnacked(uint8_t channel) const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = setupMax_.find(channel);
  // -1 means no setup answer yet, while 0 can also be an answer that carried no field 2.
  return it == setupMax_.end() ? -1 : it->second;
}

unsigned AaPhoneChannels::acks(uint8_t channel) const {
  return static_cast<unsigned>(ackTimestamps(channel).size());
}

std::vector<uint64_t> AaPhoneChannels::ackTimestamps(uint8_t channel) const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = ackTimes_.find(channel);
  return it == ackTimes_.end() ? std::vector<uint64_t>() : it->second;
}

// Pairs by index with ackTimestamps(), but the two calls lock separately, so the later one may
// return more entries.
std::vector<uint32_t> AaPhoneChannels::ackSessions(uint8_t channel) const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = ackSessions_.find(channel);
  return it == ackSessions_.end() ? std::vector<uint32_t>() : it->second;
}

std::vector<AaInputSeen> AaPhoneChannels::inputs() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return inputs_;
}

std::vector<std::vector<uint8_t>> AaPhoneChannels::micFrames() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return mic_;
}

bool AaPhoneChannels::micOpenAnswered() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Set by the first 0x8006 on channel 14, whatever it says, and not cleared by a later
  // micRequest().
  return micAnswered_;
}

std::vector<std::vector<uint8_t>> AaPhoneChannels::sensorEvents() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return sensorEvents_;
}

std::vector<std::pair<uint32_t, uint32_t>> AaPhoneChannels::focusIndications() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return focus_;
}

bool AaPhoneChannels::bindingAnswered(uint8_t channel) const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = bound_.find(channel);
  // False covers both no answer yet and a refused binding.
  return it != bound_.end() && it->second;
}

unsigned AaPhoneChannels::videoFramesSent() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return videoSent_;
}

unsigned AaPhoneChannels::videoUnacked() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = ackTimes_.find(6);
  unsigned acked = it == ackTimes_.end() ? 0 : static_cast<unsigned>(it->second.size());
  // Each acknowledgement counts for one message: 5 sent and 3 acknowledged leaves 2. An
  // acknowledgement can be filed before the sender has raised videoSent_, so 4 sent against 5
  // acknowledged gives 0 instead of wrapping.
  return videoSent_ > acked ? videoSent_ - acked : 0;
}

}  // namespace sim
