// Reassembly of multi-frame messages, per channel, on the plaintext of each frame.
//
// A message is sent as one frame with FIRST and LAST, or as a FIRST frame (announcing the total
// size on the wire), any number of middle frames and a LAST frame. Middle frames are appended even
// without a FIRST; a LAST completes whatever was held. Wire bytes (the frame payload lengths as
// they arrived, the encrypted sizes for encrypted frames) are compared with the announced total.
//
// Limits: at most kMaxReassembly plaintext bytes per channel; before authentication only whole
// frames are taken (nothing is held for an unauthenticated peer), and all channels together hold
// at most kMaxReassemblyTotal bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <vector>

namespace vyn {

constexpr uint32_t kMaxReassembly = 8388608;
constexpr uint32_t kMaxReassemblyTotal = 2 * kMaxReassembly;

class AaReassembly {
 public:
  enum class Result {
    kStored,   // a fragment was kept; nothing to dispatch
    kDropped,  // the frame (and maybe the channel's partial message) was dropped
    kWhole,    // `message` holds a whole message
    kRefused,  // a fragment before authentication: the session ends
  };

  // Takes the plaintext of one frame (it may be moved from). `total` is the frame's announced
  // total (FIRST without LAST), `wireLength` its payload length on the wire.
  Result feed(uint8_t channel, uint8_t flags, uint32_t total, uint32_t wireLength,
              bool authenticated, std::vector<uint8_t>& plaintext, std::vector<uint8_t>& message);
  void clear();

  // Bytes held for one channel and for all of them.
  size_t heldOn(uint8_t channel) const;
  uint64_t heldTotal() const { return held_; }

  std::map<uint8_t, std::vector<uint8_t>> reassembly;  // the part of a message received so far
  std::map<uint8_t, uint32_t> announcedTotal;          // total announced by the FIRST frame
  std::map<uint8_t, uint32_t> wireBytes;               // payload lengths received for it

 private:
  void discard(uint8_t channel);
  uint64_t held_ = 0;
  // The largest buffer a finished message gave back (empty, its capacity kept): the next FIRST
  // starts in it, so a steady stream of large messages grows no buffer after the first ones.
  std::vector<uint8_t> spare_;
};

}  // namespace vyn
