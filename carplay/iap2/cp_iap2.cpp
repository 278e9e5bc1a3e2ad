/*
 * Runs the accessory's end of an iAP2 session over a byte stream. iap2_run clears the shared state
 * in g_iap2, opens the link and then loops: received bytes go into rx, iap2_parse_packets cuts
 * them into checked packets, in-order control payload moves to ctl, and iap2_parse_messages hands
 * complete messages to handle_message. Replies are built with the prm functions and leave through
 * csm_send, link_packet and write_all. Identification and authentication may finish in either
 * order, so steps needing both test the flags in g_iap2 and g_rg. Setting g_iap2.end stops both
 * parsers and the loop.
 */
#include "cp_iap2.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "cp_acp.h"
#include "cp_util.h"
#include "vyn_files.h"

iap2_env::iap2_env() : chip_open(acp_open), chip_cert(acp_cert), chip_sign(acp_sign) {}

iap2_env g_iap2_env;
iap2_link g_iap2;

namespace {

// The media-remote HID report descriptor the identification declares (consumer page: play, pause,
// scan next, scan previous).
const uint8_t MEDIA_REMOTE[31] = {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75,
                                  0x01, 0x95, 0x04, 0x09, 0xB0, 0x09, 0xB1, 0x09, 0xB5, 0x09, 0xB6,
                                  0x81, 0x02, 0x75, 0x04, 0x95, 0x01, 0x81, 0x03, 0xC0};

const uint8_t kMarker[6] = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};
const uint8_t kSyn[19] = {0x01, 0x04, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x0A, 0x00, 0x02, 0x0B, 0x02, 0x01, 0x0C, 0x01, 0x02};

constexpr uint8_t kSynBit = 0x80, kAckBit = 0x40, kRstBit = 0x10;
constexpr uint8_t kControlSession = 10;

// The value that brings the byte sum to 0 modulo 256. A payload-free ACK FF 5A 00 09 40 64 00 00
// sums to 518, low byte 6, so the result is 0xFA. A low byte of 0 gives 0x100, which the cast
// turns into 0.
uint8_t checksum(const uint8_t* p, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

int write_all(const uint8_t* p, unsigned n) {
  const iap2_stream* s = g_iap2.stream;
  if (s == nullptr || s->write == nullptr) return -1;
  return s->write(s->ctx, p, n) == 0 ? 0 : -1;
}

// Repeats the current sequence number without advancing it, since the packet carries no data; what
// it acknowledges is last_rx, filled in by link_packet.
int bare_ack() { return link_packet(kAckBit, g_iap2.seq, 0, nullptr, 0); }

// n must not exceed b.size(). Pointers into the buffer, a packet's payload among them, are no
// longer valid afterwards.
void drop(std::vector<uint8_t>& b, size_t n) { b.erase(b.begin(), b.begin() + static_cast<long>(n)); }

void append(std::vector<uint8_t>& b, const uint8_t* p, size_t n) {
  // On overflow the waiting bytes are given up and the new ones kept: 130000 waiting plus 16384
  // new is over 140000, so 16384 remain. The parsers then look for the next start mark.
  if (b.size() + n > kIap2BufferSize) b.clear();
  if (n > kIap2BufferSize) return;
  b.insert(b.end(), p, p + n);
}

// Takes the first data byte even when the parameter is longer; *v is left alone when the result is
// false.
bool param_byte(const uint8_t* list, size_t len, uint16_t id, unsigned* v) {
  const uint8_t* d;
  size_t n;
  if (!prm_find(list, len, id, &d, &n) || n < 1) return false;
  *v = d[0];
  return true;
}

// Route guidance in the identification: the cluster's component.
void guidance_component(std::vector<uint8_t>& b) {
  // The component is a parameter list of its own, built in g and then wrapped as the data of
  // parameter 30.
  std::vector<uint8_t> g;
  prm_u16(g, 0, 1);
  prm_str(g, 1, "Cluster");
  const uint16_t values[] = {64, 64, 64, 128, 10, 64, 8};
  // The values take ids 2 to 8 in array order, so 128 goes out as parameter 5 and 10 as parameter
  // 6.
  for (uint16_t i = 0; i < 7; ++i) prm_u16(g, static_cast<uint16_t>(i + 2), values[i]);
  prm(b, 30, g.data(), g.size());
}

void send_after_authentication() {
  std::vector<uint8_t> b;
  prm_u16(b, 0, 1000);
  const uint8_t one = 1;
  prm(b, 1, &one, 1);
  csm_send(0xAE03, b);

  b.clear();
  std::vector<uint8_t> g;
  // Ids are requested by empty parameters: each is just a 4-byte head, so these five make 20 bytes
  // and the enclosing parameter 0 has length 24.
  for (uint16_t id : {1, 4, 6, 12, 26}) prm(g, id, nullptr, 0);
  prm(b, 0, g.data(), g.size());
  g.clear();
  for (uint16_t id : {0, 1, 2, 3, 7}) prm(g, id, nullptr, 0);
  prm(b, 1, g.data(), g.size());
  csm_send(0x5000, b);

  // Authenticated before identified (as iPhones go about it): route guidance is offered when the
  // identification will offer it, and starts from its acceptance. No stop goes out for it.
  if (g_iap2.identification_sent ? g_rg.offered : iap2_guidance_offered()) {
    // Without acceptance nothing is started here; the 0x1D02 case does it when the acceptance
    // arrives later.
    if (g_iap2.accepted && !g_rg.started) rg_start();
  } else {
    csm_send(0x5200, nullptr, 0);
  }

  b.clear();
  for (uint16_t id : {4, 5, 6}) prm(b, id, nullptr, 0);
  csm_send(0xAE00, b);
  b.clear();
  for (uint16_t id : {0, 4, 5}) prm(b, id, nullptr, 0);
  csm_send(0x4157, b);
  b.clear();
  for (uint16_t id : {0, 1, 2, 3, 4, 11}) prm(b, id, nullptr, 0);
  csm_send(0x4154, b);
  b.clear();
  prm_u16(b, 0, 0);
  prm_u16(b, 1, 2);
  prm_u16(b, 2, 1);
  prm(b, 4, MEDIA_REMOTE, sizeof MEDIA_REMOTE);
  csm_send(0x6800, b);
}

// Answers 0x4300. The availability byte only picks the word for the log: the start message goes
// out after "no" and "?" as well.
void carplay_start(const uint8_t* params, unsigned n) {
  const uint8_t* d;
  size_t dn;
  // Two levels deep: parameter 0 holds a list, whose own parameter 0 is the availability byte.
  if (prm_find(params, n, 0, &d, &dn)) {
    unsigned avail;
    const char* word = param_byte(d, dn, 0, &avail) ? (avail ? "yes" : "no") : "?";
    say("iap2: CarPlay available over USB: %s", word);
  }
  // Stands in when iap2_run got no info: empty texts and the struct's default port and version.
  static const carplay_start_info kNone;
  const carplay_start_info& info = g_iap2.info ? *g_iap2.info : kNone;
  std::vector<uint8_t> b, g;
  // Only the address sits in a nested list; port, MAC, key and version are parameters of the
  // message itself.
  prm_str(g, 0, info.address.c_str());
  prm(b, 0, g.data(), g.size());
  uint8_t port[4];
  put32(port, info.port);
  prm(b, 2, port, 4);
  prm_str(b, 3, info.mac.c_str());
  prm_str(b, 4, info.public_key.c_str());
  prm_str(b, 5, info.source_version.c_str());
  csm_send(0x4301, b);
  say("iap2: CarPlayStartSession: [%s]:%u, %s", info.address.c_str(), info.port, info.mac.c_str());
  ++g_iap2.starts;
  cp_reached(CP_STEP_IAP2);
}

}  // namespace

// --- parameters ----------------------------------------------------------------------------------

size_t prm(std::vector<uint8_t>& b, uint16_t id, const void* data, size_t n) {
  // The length field counts the 4-byte head too, so 65531 data bytes are the most it can express.
  if (n > 0xFFFF - 4) return b.size();
  uint8_t head[4];
  put16(head, static_cast<uint16_t>(n + 4));
  put16(head + 2, id);
  b.insert(b.end(), head, head + 4);
  // An empty parameter may come with a null pointer; it is then just a head with length 4.
  if (n) b.insert(b.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
  return b.size();
}

size_t prm_u16(std::vector<uint8_t>& b, uint16_t id, uint16_t value) {
  uint8_t v[2];
  put16(v, value);
  return prm(b, id, v, 2);
}

size_t prm_u16s(std::vector<uint8_t>& b, uint16_t id, const std::vector<uint16_t>& list) {
  // The ids are packed without gaps into one parameter: 15 ids give 30 data bytes and a length
  // field of 34.
  std::vector<uint8_t> d(list.size() * 2);
  for (size_t i = 0; i < list.size(); ++i) put16(&d[i * 2], list[i]);
  return prm(b, id, d.data(), d.size());
}

size_t prm_str(std::vector<uint8_t>& b, uint16_t id, const char* text) {
  // The NUL counts as data, so "en" takes 3 bytes and length 7, and an empty text still carries
  // one byte. text must not be null.
  return prm(b, id, text, strlen(text) + 1);
}

bool prm_next(const uint8_t* list, size_t len, size_t* at, uint16_t* id, const uint8_t** data,
              size_t* n) {
  // Fewer than 4 bytes left cannot hold a head. Passing this check also means *at is not beyond
  // len, so len - *at below cannot wrap.
  if (list == nullptr || *at + 4 > len) return false;
  const unsigned plen = get16(list + *at);
  // The lower bound guarantees that *at moves forward by at least 4, which is what ends the
  // callers' loops.
  if (plen < 4 || plen > len - *at) return false;
  *id = get16(list + *at + 2);
  *data = list + *at + 4;
  *n = plen - 4;
  *at += plen;
  return true;
}

bool prm_find(const uint8_t* list, size_t len, uint16_t id, const uint8_t** data, size_t* n) {
  size_t at = 0;
  uint16_t got;
  // prm_next writes *data and *n for every parameter passed over, so they mean something to the
  // caller only when the result is true.
  while (prm_next(list, len, &at, &got, data, n)) {
    if (got == id) return true;
  }
  return false;
}

// --- link ----------------------------------------------------------------------------------------

int link_packet(uint8_t control, uint8_t seq, uint8_t session, const uint8_t* payload, unsigned n) {
  // Without payload there is no payload checksum either: 0 bytes make a packet of 9, 4 bytes one
  // of 14.
  const size_t total = n ? n + 10u : 9u;
  if (total > kIap2MaxPacket) return -1;
  std::vector<uint8_t> p(total);
  p[0] = 0xFF;
  p[1] = 0x5A;
  put16(&p[2], static_cast<uint16_t>(total));
  p[4] = control;
  p[5] = seq;
  // Each outgoing packet acknowledges the last in-order one, so replies do this as well as bare
  // ACKs.
  p[6] = g_iap2.last_rx;
  p[7] = session;
  // Covers bytes 0 to 7, so it has to come after all of them are set.
  p[8] = checksum(p.data(), 8);
  if (n) {
    memcpy(&p[9], payload, n);
    p[9 + n] = checksum(payload, n);
  }
  return write_all(p.data(), static_cast<unsigned>(total));
}

int csm_send(uint16_t id, const uint8_t* params, unsigned n) {
  // The message length includes its own 6 header bytes, which leaves 65529 for parameters.
  if (n > 0xFFFF - 6) return -1;
  std::vector<uint8_t> m(n + 6);
  m[0] = 0x40;
  m[1] = 0x40;
  put16(&m[2], static_cast<uint16_t>(n + 6));
  put16(&m[4], id);
  if (n) memcpy(&m[6], params, n);
  say("iap2: -> %04x (%u bytes)", id, n + 6);
  // The 10 bytes are the link header and both checksums. With a phone_max of 1024 a 2100-byte
  // message goes out as 1014, 1014 and 72 bytes. The test for more than 10 also keeps piece from
  // being 0, which would loop forever.
  const unsigned piece = g_iap2.phone_max > 10 ? g_iap2.phone_max - 10 : 1000;
  for (size_t at = 0; at < m.size(); at += piece) {
    const unsigned len = static_cast<unsigned>(m.size() - at < piece ? m.size() - at : piece);
    // Advanced before sending, so the first data packet after SYN 99 is 100; the cast wraps 255 to
    // 0. A failed write leaves the number used and the rest of the message unsent.
    g_iap2.seq = static_cast<uint8_t>(g_iap2.seq + 1);
    if (link_packet(kAckBit, g_iap2.seq, kControlSession, &m[at], len) != 0) return -1;
  }
  return 0;
}

void iap2_parse_packets() {
  std::vector<uint8_t>& b = g_iap2.rx;
  for (;;) {
    // Checked on every turn because a message handled in the previous one may have ended the
    // session; packets still in the buffer are then left unparsed.
    if (g_iap2.end) return;
    // The start of a packet; the iPhone's own marker is stepped over.
    size_t i = 0;
    bool found = false;
    while (i < b.size()) {
      if (b[i] == 0xFF && i + 1 < b.size()) {
        if (b[i + 1] == 0x5A) {
          found = true;
          break;
        }
        if (b[i + 1] == 0x55) {
          if (b.size() - i >= 6) {
            if (g_iap2_hooks.marker) g_iap2_hooks.marker(&b[i]);
            i += 6;
            continue;
          }
          break;  // the rest of the marker is still to come
        }
      } else if (b[i] == 0xFF) {
        break;  // a last FF may start a packet
      }
      ++i;
    }
    // Discards the noise and markers before i. When the scan stopped at an incomplete start, that
    // start stays at the front for the next read.
    drop(b, i);
    if (!found) return;
    if (b.size() < 9) return;
    // The length is not used until the header checksum holds. Only one byte is dropped, since a
    // real packet may begin inside the false one.
    if (checksum(b.data(), 8) != b[8]) {
      drop(b, 1);
      continue;
    }
    const unsigned len = get16(&b[2]);
    if (len < 9) {
      drop(b, 1);
      continue;
    }
    // The packet stays in the buffer until the rest arrives, and its header is checked again on
    // the next call.
    if (b.size() < len) return;
    const uint8_t control = b[4], seq = b[5], session = b[7];
    const uint8_t* payload = len > 9 ? &b[9] : nullptr;
    // Header 9 and payload checksum 1: a length of 14 means 4 payload bytes at b[9] and their
    // checksum at b[13]. The payload pointer is good only until the packet is dropped.
    const unsigned n = len > 9 ? len - 10 : 0;
    // last_rx stays as it was and no ACK is sent, so the packet does not count as received.
    if (len > 9 && checksum(payload, n) != b[len - 1]) {
      say("iap2: packet %u with a bad payload checksum (ignored)", seq);
      drop(b, len);
      continue;
    }
    if (control & kRstBit) {
      say("iap2: the iPhone reset the link");
      g_iap2.end = true;
    }
    if (control & kSynBit) {
      if (g_iap2_hooks.syn) g_iap2_hooks.syn(payload, n);
      // Ten bytes are needed because payload[9] is read; a shorter SYN still synchronises but
      // leaves both settings as they were.
      if (n > 9) {
        g_iap2.phone_max = get16(payload + 2);
        g_iap2.phone_ack = payload[9];
      }
      // The iPhone's numbering starts over from its SYN. This must precede bare_ack, which
      // acknowledges last_rx.
      g_iap2.last_rx = seq;
      g_iap2.synced = true;
      bare_ack();
    }
    // synced may have been set just above, so a single packet with both SYN and ACK brings the
    // link up.
    if ((control & kAckBit) && g_iap2.synced && !g_iap2.link_up) {
      g_iap2.link_up = true;
      say("iap2: link up");
    }
    if (control == kAckBit && n > 0) {
      // The cast makes 0 follow 255. A repeated or early packet is not delivered, but is still
      // answered with the old last_rx when the iPhone asks for acknowledgements.
      if (seq == static_cast<uint8_t>(g_iap2.last_rx + 1)) {
        g_iap2.last_rx = seq;
        if (session == kControlSession) {
          append(g_iap2.ctl, payload, n);
          drop(b, len);  // the messages may send; the packet is done with
          iap2_parse_messages();
          if (g_iap2.phone_ack) bare_ack();
          // The packet is already gone; reaching the drop at the end of the loop would remove
          // bytes of the next one.
          continue;
        }
        if (g_iap2_hooks.other_session) g_iap2_hooks.other_session(n, session);
      }
      if (g_iap2.phone_ack) bare_ack();
    }
    drop(b, len);
  }
}

void iap2_parse_messages() {
  std::vector<uint8_t>& c = g_iap2.ctl;
  for (;;) {
    if (g_iap2.end) return;
    size_t i = 0;
    while (i + 1 < c.size() && !(c[i] == 0x40 && c[i + 1] == 0x40)) ++i;
    // The scan stops at the last byte at the latest, which stays because it may be the first half
    // of a 40 40.
    drop(c, i);
    if (c.size() < 6) return;
    const unsigned len = get16(&c[2]);
    if (len < 6) {
      drop(c, 1);
      continue;
    }
    // A message may span several link packets; its beginning waits here for the rest.
    if (c.size() < len) return;
    // Copied out and removed before handling, so the parameters stay valid whatever happens to the
    // buffer. They last only for the call.
    const std::vector<uint8_t> m(c.begin(), c.begin() + len);
    drop(c, len);
    if (g_iap2_hooks.message) g_iap2_hooks.message(get16(&m[4]), m.data() + 6, len - 6);
    else handle_message(get16(&m[4]), m.data() + 6, len - 6);
  }
}

// --- session -------------------------------------------------------------------------------------

// The flag is ours: anything at its name counts, a link too (one pointing nowhere could not be
// set either, and guidance would be offered and rejected at every connection).
bool iap2_guidance_offered() {
  // Holds the refusal for this session even if the flag file could not be created.
  if (g_rg.withdrawn) return false;
  return !vyn_switch_present(g_iap2_env.nav_off.c_str()) &&
         !vyn_marker_exists(g_iap2_env.nav_rejected.c_str());
}

int send_identification() { return send_identification_as(iap2_guidance_offered()); }

int send_identification_as(bool guidance) {
  // Keeps what was actually offered: the later decisions go by this and not by the files, which
  // may change in between.
  g_rg.offered = guidance;
  g_iap2.identification_sent = true;
  std::vector<uint8_t> b;
  prm_str(b, 0, "ZEM VYN");
  prm_str(b, 1, "VYN");
  prm_str(b, 2, "ZEM");
  prm_str(b, 3, "corvane");
  prm_str(b, 4, "1.0");
  prm_str(b, 5, "1.0");
  // Parameter 6 lists ids this side sends, parameter 7 those it takes. A new message needs its id
  // in the matching list.
  prm_u16s(b, 6, {0x5000, 0x5002, 0x5200, 0x5203, 0xAE00, 0xAE02, 0x4157, 0x4159, 0x4154, 0x4156,
                  0xAE03, 0x4301, 0x6800, 0x6802, 0x6803});
  std::vector<uint16_t> takes = {0xEA00, 0xEA01, 0x5001, 0x5201, 0x5202,
                                 0xAE01, 0x4158, 0x4155, 0x4300, 0x6801};
  // Only 0x5204 and the component depend on guidance; the other route guidance ids are declared
  // either way.
  if (guidance) takes.push_back(0x5204);
  prm_u16s(b, 7, takes);
  const uint8_t two = 2, one = 1, zero = 0;
  prm(b, 8, &two, 1);
  prm_u16(b, 9, 20);
  std::vector<uint8_t> g;
  prm(g, 0, &one, 1);
  prm_str(g, 1, "com.vynaa.carplay");
  prm(g, 2, &zero, 1);
  prm(b, 10, g.data(), g.size());
  prm_str(b, 12, "en");
  prm_str(b, 13, "en");
  g.clear();
  prm_u16(g, 0, 0);
  prm_str(g, 1, "USBHostTransport");
  prm(g, 2, nullptr, 0);
  const uint8_t ncm = static_cast<uint8_t>(g_iap2.info ? g_iap2.info->ncm_interface : 0);
  prm(g, 3, &ncm, 1);
  prm(g, 4, nullptr, 0);
  prm(b, 16, g.data(), g.size());
  g.clear();
  prm_u16(g, 0, 0);
  prm_str(g, 1, "Media Playback Remote");
  prm(g, 2, &one, 1);
  prm(b, 18, g.data(), g.size());
  if (guidance) guidance_component(b);
  say("iap2: identification %s route guidance", guidance ? "with" : "without");
  return csm_send(0x1D01, b);
}

void handle_message(uint16_t id, const uint8_t* params, unsigned n) {
  // These messages return before the log line below, so their arrival is not logged here.
  switch (id) {
    case 0x5201: case 0x5202: case 0x5204:
      iap2_route_message(id, params, n);
      return;
    case 0x5001:
      iap2_now_playing(params, n);
      return;
    case 0xAE01:
      return;
    default:
      break;
  }
  say("iap2: <- %04x (%u bytes)", id, n + 6);
  const uint8_t* d;
  size_t dn;
  switch (id) {
    case 0x1D00:
      send_identification();
      break;
    case 0x1D02:
      say("iap2: identification accepted");
      g_iap2.accepted = true;
      // The counterpart of the check in send_after_authentication: whichever of acceptance and
      // authentication comes second starts route guidance.
      if (g_rg.offered && g_iap2.authenticated && !g_rg.started) rg_start();
      break;
    case 0x1D03: {
      say("iap2: identification REJECTED");
      size_t at = 0;
      uint16_t pid;
      while (prm_next(params, n, &at, &pid, &d, &dn)) say("iap2:   parameter %u", pid);
      // Any rejection of an offer with guidance is put down to guidance, whatever parameters were
      // named. That allows one more attempt; a second rejection finds withdrawn set and ends the
      // session.
      if (g_rg.offered && !g_rg.withdrawn) {
        if (!vyn_marker_create(g_iap2_env.nav_rejected.c_str()))
          say("iap2: cannot set %s: %s", g_iap2_env.nav_rejected.c_str(),
              vyn_shared_file_error(errno));
        // Set even when the flag file failed and before identifying again: otherwise the same
        // offer could go out and be rejected endlessly.
        g_rg.withdrawn = true;
        say("iap2: route guidance switched off, identification again without it");
        send_identification();
      } else {
        g_iap2.end = true;
      }
      break;
    }
    case 0xAA00: {
      const uint8_t* cert = nullptr;
      unsigned len = 0;
      if (g_iap2_env.chip_cert(&cert, &len) != 0 || cert == nullptr || len == 0) {
        say("iap2: no certificate from the chip");
        g_iap2.end = true;
        break;
      }
      std::vector<uint8_t> b;
      prm(b, 0, cert, len);
      csm_send(0xAA01, b);
      break;
    }
    case 0xAA02: {
      uint8_t sig[128];
      unsigned len = 0;
      // Accepts challenges of 1 to 128 bytes; d points into the message's parameters, so the
      // signing happens within this call.
      if (!prm_find(params, n, 0, &d, &dn) || dn == 0 || dn > 128) {
        say("iap2: a challenge without its data");
        g_iap2.end = true;
        break;
      }
      if (g_iap2_env.chip_sign(d, static_cast<unsigned>(dn), sig, &len) != 0) {
        say("iap2: the chip did not sign the challenge");
        g_iap2.end = true;
        break;
      }
      std::vector<uint8_t> b;
      prm(b, 0, sig, len);
      csm_send(0xAA03, b);
      break;
    }
    case 0xAA04:
      say("iap2: authentication FAILED");
      g_iap2.end = true;
      break;
    case 0xAA05:
      say("iap2: authentication succeeded");
      g_iap2.authenticated = true;
      // A repeated success message must not subscribe a second time.
      if (!g_iap2.after_auth_sent) {
        g_iap2.after_auth_sent = true;
        send_after_authentication();
      }
      break;
    case 0x4300:
      carplay_start(params, n);
      break;
    case 0x4155:
      iap2_call_state(params, n);
      break;
    default:
      break;
  }
}

iap2_hooks g_iap2_hooks;

// Written raw: the marker is no link packet and has neither sequence number nor checksum.
int iap2_send_marker() { return write_all(kMarker, sizeof kMarker); }
// Does not advance seq, so a repeated SYN carries the same number as the first.
int iap2_send_syn() { return link_packet(kSynBit, g_iap2.seq, 0, kSyn, sizeof kSyn); }

int iap2_run(const iap2_stream* stream, const carplay_start_info* info) {
  // Replaces the buffers too, so the reserves have to follow it. Only the pointers to stream and
  // info are kept: both must outlive the session.
  g_iap2 = iap2_link();
  g_iap2.stream = stream;
  g_iap2.info = info;
  g_iap2.rx.reserve(kIap2BufferSize);
  g_iap2.ctl.reserve(kIap2BufferSize);
  rg_reset();
  // A record or a title left by an earlier session that ended without its clean-up would stay on
  // the cluster and in the car's list.
  unlink(g_iap2_env.nav_state.c_str());
  unlink(g_iap2_env.now_playing.c_str());
  g_iap2.started_at = g_iap2_env.now();

  // The chip is opened before anything is written, so without it the iPhone sees no opening at
  // all.
  if (g_iap2_env.chip_open() != 0) return -1;
  if (iap2_send_marker() != 0 || iap2_send_syn() != 0) return -1;

  std::vector<uint8_t> chunk(16384);
  while (!g_stop.load() && !g_iap2.end) {
    // The 300 ms limit keeps the loop turning on a silent link, so that the timers below run and
    // g_stop is noticed.
    const int got = stream->read_some(stream->ctx, chunk.data(), 16384, 300);
    if (got < 0) {
      say("iap2: the carkit connection ended");
      break;
    }
    if (got > 0) append(g_iap2.rx, chunk.data(), static_cast<size_t>(got));
    iap2_parse_packets();
    // Read after parsing, so that a time noted while messages were handled is not ahead of it; the
    // unsigned differences below would wrap to huge values.
    const uint64_t now = g_iap2_env.now();
    // Asks again while nothing has come back, at least 3 s after the last request and only while
    // fewer than three were counted.
    if (g_rg.started && !g_rg.received && g_rg.sends < 3 && now - g_rg.last_send >= 3000) rg_start();
    if (g_rg.received) rg_write();
    // One repeat only, 5 s in, for an iPhone that has not sent its SYN.
    if (!g_iap2.synced && !g_iap2.syn_repeated && now - g_iap2.started_at >= 5000) {
      g_iap2.syn_repeated = true;
      iap2_send_syn();
      say("iap2: SYN again");
    }
    // The limit applies to acceptance alone; once identified, a session may wait for
    // authentication as long as the link lasts.
    if (!g_iap2.accepted && now - g_iap2.started_at >= 60000) {
      say("iap2: no identification within 60 s");
      break;
    }
  }

  say("iap2: over (identification %s, authentication %s, %d CarPlay start(s))",
      g_iap2.accepted ? "accepted" : "not accepted",
      g_iap2.authenticated ? "succeeded" : "not succeeded", g_iap2.starts);
  unlink(g_iap2_env.media_flag.c_str());
  unlink(g_iap2_env.now_playing.c_str());
  // The route record is removed only if this session wrote one; the start of the run already
  // cleared any older one.
  if (g_rg.written) unlink(g_iap2_env.nav_state.c_str());
  // Depends on authentication alone, however the loop ended: a link lost after it still gives 0.
  return g_iap2.authenticated ? 0 : -1;
}
