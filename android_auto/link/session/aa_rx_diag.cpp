// Receive diagnostics: the frame log, the history of the last frames from the phone and the check
// of every encrypted frame's TLS record header and sequence number. They only print.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "aa_session.h"

namespace vyn {

namespace {

const char kTag[] = "[AASession] ";
const char kIndent[] = "            ";
constexpr uint32_t kRecordLinesAlways = 32;

bool verbose() {
  static const bool on = getenv("VYN_VERBOSE") != nullptr;
  return on;
}

// Frames seen per channel for the whole process.
uint32_t g_channelFrames[32];

bool isStreamChannel(uint8_t channel) {
  return channel == kChVideo || channel == kChMedia || channel == kChMediaStatus ||
         channel == kChMicrophone || channel == kChSystemAudio;
}

}  // namespace

bool AASession::frameLogged(uint8_t channel) {
  if (verbose()) return true;
  if (!isStreamChannel(channel)) return true;
  uint32_t before = g_channelFrames[channel]++;
  return before < 30 || before % 300 == 0;
}

void AASession::dumpMessage(const std::vector<uint8_t>& message) {
  std::string line = kIndent;
  line += "Data: ";
  char hex[4];
  for (size_t i = 0; i < message.size() && i < 16; ++i) {
    snprintf(hex, sizeof hex, "%02X ", message[i]);
    line += hex;
  }
  if (message.size() > 16) line += "...";
  line += '\n';
  fwrite(line.data(), 1, line.size(), stdout);
}

void AASession::noteRx(uint8_t channel, uint8_t flags, uint16_t length) {
  RxNote& n = rxNotes[rxFrames % kRxNotes];
  n.time = nowS() - sessionStart;
  n.channel = channel;
  n.flags = flags;
  n.length = length;
  n.messageId = 0xFFFF;
  ++rxFrames;
}

void AASession::noteRxMsg(uint16_t id) {
  if (rxFrames == 0) return;
  rxNotes[(rxFrames - 1) % kRxNotes].messageId = id;
}

void AASession::dumpRxNotes() {
  uint32_t shown = rxFrames <= kRxNotes ? rxFrames : kRxNotes;
  vyn_log(kTag, "last %u of %u frames from the phone (s since the session started):\n", shown,
          rxFrames);
  for (uint32_t i = rxFrames - shown; i < rxFrames; ++i) {
    const RxNote& n = rxNotes[i % kRxNotes];
    if (n.messageId == 0xFFFF) {
      vyn_log(nullptr, "%s+%.3f ch %u flags 0x%02X len %u\n", kIndent, n.time, n.channel, n.flags,
              n.length);
    } else {
      vyn_log(nullptr, "%s+%.3f ch %u flags 0x%02X len %u msg 0x%04X\n", kIndent, n.time,
              n.channel, n.flags, n.length, n.messageId);
    }
  }
}

void AASession::checkRxRecord(uint8_t channel, uint8_t flags, const uint8_t* payload,
                              uint32_t length) {
  ++tlsRecords;
  if (length <= 12) {
    vyn_log(kTag, "TLS record %u on ch %u: only %u bytes\n", tlsRecords, channel,
            static_cast<unsigned>(length));
    return;
  }
  uint8_t type = payload[0];
  uint32_t recordLength = (static_cast<uint32_t>(payload[3]) << 8) | payload[4];
  uint64_t seq = 0;
  for (int i = 5; i < 13; ++i) seq = (seq << 8) | payload[i];
  bool expectedHeader = type == 23 && payload[1] == 3 && payload[2] == 3 &&
                        recordLength + 5 == length;
  if (recordSeqKind == 0) {
    // Decided once per session, as soon as the suite is known: only suites with an explicit nonce
    // put the record sequence where it is read here; for the others those bytes are ciphertext.
    if (const char* suite = tlsClient.ciphersuite()) {
      const bool explicitSeq = strstr(suite, "GCM") != nullptr || strstr(suite, "CCM") != nullptr;
      recordSeqKind = explicitSeq ? 1 : 2;
      vyn_log(kTag, "TLS records of %s %s\n", suite,
              explicitSeq ? "carry their sequence: checked"
                          : "carry no explicit sequence: only their headers are checked");
    }
  }
  bool jump = recordSeqKind != 2 && recordSeqKnown && expectedRecordSeq != seq;
  char suffix[64] = "";
  bool print = false;
  if (jump) {
    snprintf(suffix, sizeof suffix, " SEQUENCE JUMP (expected %llu)",
             static_cast<unsigned long long>(expectedRecordSeq));
    print = true;
  } else if (!expectedHeader) {
    snprintf(suffix, sizeof suffix, " UNEXPECTED HEADER");
    print = true;
  }
  // Jumps and odd headers after the first 32 records are limited like the frame log.
  if (print && tlsRecords > kRecordLinesAlways) print = vyn_rate_pass(&recordLineLimit);
  if (!print && tlsRecords <= kRecordLinesAlways) print = true;
  if (print) {
    vyn_log(kTag, "TLS record %u ch %u flags 0x%02X: type 0x%02X ver %02X%02X len %u (frame %u), "
            "seq %llu%s\n",
            tlsRecords, channel, flags, type, payload[1], payload[2], recordLength,
            static_cast<unsigned>(length), static_cast<unsigned long long>(seq), suffix);
  }
  expectedRecordSeq = seq + 1;
  recordSeqKnown = true;
}

}  // namespace vyn
