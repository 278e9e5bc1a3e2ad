/*
 * Joins the plaintext of each channel's frames into whole messages. A single-frame message is
 * returned at once; first and middle fragments are stored per channel, and the last one is
 * appended and its wire byte count compared with the announced total before the message is given
 * out. Three maps keyed by channel hold the part, the total and the count, and held_ must stay
 * equal to the sum of the part sizes, as the limit over all channels rests on it. Buffers are
 * swapped instead of copied where possible, so the caller's vectors may come back with other
 * storage.
 */
#include "aa_reassembly.h"

#include "vyn_log.h"

namespace vyn {

namespace {

const char kTag[] = "[AASession] ";
constexpr uint8_t kFirst = 0x01;
constexpr uint8_t kLast = 0x02;

}  // namespace

void AaReassembly::clear() {
  reassembly.clear();
  announcedTotal.clear();
  wireBytes.clear();
  held_ = 0;
  // clear() would keep the capacity; the swap with a temporary frees the memory.
  std::vector<uint8_t>().swap(spare_);
}

size_t AaReassembly::heldOn(uint8_t channel) const {
  auto it = reassembly.find(channel);
  return it == reassembly.end() ? 0 : it->second.size();
}

void AaReassembly::discard(uint8_t channel) {
  auto it = reassembly.find(channel);
  if (it != reassembly.end()) {
    held_ -= it->second.size();
    reassembly.erase(it);
  }
  announcedTotal.erase(channel);
  wireBytes.erase(channel);
}

AaReassembly::Result AaReassembly::feed(uint8_t channel, uint8_t flags, uint32_t total,
                                        uint32_t wireLength, bool authenticated,
                                        std::vector<uint8_t>& plaintext,
                                        std::vector<uint8_t>& message) {
  const bool first = (flags & kFirst) != 0;
  const bool last = (flags & kLast) != 0;
  message.clear();
  if (!authenticated && !(first && last)) {
    vyn_log(kTag, "Fragmented message on channel %u before authentication: refused.\n", channel);
    return Result::kRefused;
  }
  const size_t heldBytes = heldOn(channel);
  // A frame that would pass the limit takes the channel's stored part with it: 8388600 bytes held
  // and 9 more make 8388609, one too many.
  if (heldBytes + plaintext.size() > kMaxReassembly) {
    vyn_log(kTag, "Reassembly overflow on channel %u: dropping fragments.\n", channel);
    discard(channel);
    return Result::kDropped;
  }
  if (first && last) {
    // A part already stored on this channel stays as it is.
    message.swap(plaintext);
    return Result::kWhole;
  }
  if (!last) {
    // What every channel would hold after this fragment (a FIRST replaces the channel's part).
    uint64_t after = held_ - (first ? heldBytes : 0) + plaintext.size();
    if (after > kMaxReassemblyTotal) {
      vyn_log(kTag,
              "Reassembly above %u bytes on all channels: dropping the fragments of channel %u.\n",
              kMaxReassemblyTotal, channel);
      discard(channel);
      return Result::kDropped;
    }
    if (first) {
      discard(channel);
      std::vector<uint8_t>& slot = reassembly[channel];
      // The larger buffer becomes the slot: a roomier spare takes a copy, otherwise the plaintext
      // buffer itself moves in.
      if (spare_.capacity() > plaintext.capacity()) {
        spare_.assign(plaintext.begin(), plaintext.end());
        slot.swap(spare_);
      } else {
        slot.swap(plaintext);
      }
      held_ += slot.size();
      announcedTotal[channel] = total;
      wireBytes[channel] = wireLength;
    } else {
      std::vector<uint8_t>& slot = reassembly[channel];
      slot.insert(slot.end(), plaintext.begin(), plaintext.end());
      held_ += plaintext.size();
      wireBytes[channel] += wireLength;
    }
    return Result::kStored;
  }
  // LAST only.
  auto announced = announcedTotal.find(channel);
  const bool started = announced != announcedTotal.end() || heldBytes != 0;
  const uint32_t announcedValue = announced != announcedTotal.end() ? announced->second : 0;
  auto wire = wireBytes.find(channel);
  const uint32_t wireValue = (wire != wireBytes.end() ? wire->second : 0) + wireLength;
  auto part = reassembly.find(channel);
  if (part != reassembly.end()) {
    message.swap(part->second);
    // The bytes leave held_ here; the slot is empty afterwards, so discard() below subtracts 0 and
    // nothing is counted twice.
    held_ -= message.size();
    part->second.clear();  // the caller's previous message buffer, kept if it is the largest
    if (part->second.capacity() > spare_.capacity()) spare_.swap(part->second);
  }
  message.insert(message.end(), plaintext.begin(), plaintext.end());
  discard(channel);
  if (!started) {
    vyn_log(kTag, "LAST fragment on channel %u with no FIRST: dropping\n", channel);
    message.clear();
    return Result::kDropped;
  }
  // Refuses a shortfall, such as 40000 announced and 32000 received. A surplus passes, and an
  // announced total of 0 skips the test.
  if (announcedValue != 0 && announcedValue > wireValue) {
    vyn_log(kTag, "channel %u reassembled %u wire bytes, phone announced %u: dropping\n", channel,
            wireValue, announcedValue);
    message.clear();
    return Result::kDropped;
  }
  return Result::kWhole;
}

}  // namespace vyn
