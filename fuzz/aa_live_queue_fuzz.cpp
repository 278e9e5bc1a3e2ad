// The video hand-off's admission of units (save, live_enqueue) fed a made-up run of a session:
// configurations, key frames and other frames of chosen sizes (up to past the 2 MiB unit limit),
// the writer taking units from the front now and then, and the clock moving on.
//
// Input: byte 0 chooses the frame limit and the padding, byte 1 bit 0 the file mode; then ops of
// three bytes: kind, size, fill. Whatever the ops, the queue's byte count is the sum of its units,
// every frame handed over is either queued, written or acknowledged as dropped (exactly once),
// the frame limit holds, and the byte limit is passed only by what the key-frame rule keeps.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "video_capture.h"

namespace {

uint64_t g_consumed = 0;
void consumed(void*, uint32_t count) { g_consumed += count; }

#define check(ok)                                                   \
  do {                                                              \
    if (!(ok)) {                                                    \
      std::fprintf(stderr, "aa_live_queue_fuzz: %s fails\n", #ok); \
      std::abort();                                                 \
    }                                                               \
  } while (0)

// A unit of `length` bytes: start code, NAL header of `type`, then `fill`.
std::vector<uint8_t> unit(uint32_t length, int type, uint8_t fill) {
  std::vector<uint8_t> u(length, fill);
  const uint8_t head[5] = {0, 0, 0, 1, static_cast<uint8_t>(0x60 | type)};
  for (uint32_t i = 0; i < length && i < 5; ++i) u[i] = head[i];
  return u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const long kLimits[] = {0, 1, 2, 3, 10, 45, 10000, 45};
  static const long kPads[] = {0, 0, 8192, 65536};
  vyn::Capture c;
  c.live = (data[1] & 1) == 0;
  c.maxFrames = c.live ? 0xFFFFFFFFu : 300;
  c.frameLimit = kLimits[data[0] & 7];
  c.pad = kPads[(data[0] >> 3) & 3];
  c.nextLog = INT64_MAX;  // no queue lines
  c.consumed = consumed;
  c.session = &c;
  if (!c.live) {
    c.video = open("/dev/null", O_WRONLY | O_CLOEXEC);
    c.list = open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  g_consumed = 0;
  uint64_t frames_in = 0, written = 0, file_bytes = 0;
  int64_t now = 0;
  for (size_t p = 2; p + 3 <= size; p += 3) {
    const uint8_t kind = data[p], sz = data[p + 1], fill = data[p + 2];
    if ((kind & 7) == 7) {  // the writer takes units from the front
      std::lock_guard<std::mutex> lock(c.queue.mutex);
      for (int k = 0; k <= (sz & 7) && !c.queue.units.empty(); ++k) {
        c.queue.queuedBytes -= static_cast<uint32_t>(c.queue.units.front().size());
        if (c.queue.ackFlags.front()) ++written;
        c.queue.units.pop_front();
        c.queue.ackFlags.pop_front();
      }
      continue;
    }
    // Sizes: small, or in steps of 16 KiB up to past the 2 MiB unit limit.
    uint32_t length = (kind & 0x80) ? static_cast<uint32_t>(sz) * 16384 + (fill & 0x0F)
                                    : static_cast<uint32_t>(sz);
    const bool config = (kind & 3) == 0;
    const int type = config ? 7 : ((kind & 3) == 1 ? 5 : 1);
    std::vector<uint8_t> u = unit(length, type, (kind & 0x40) ? fill : 0x5A);
    now += (kind >> 3) & 7;
    const int was_invalid = c.invalid;
    const uint32_t bytes_before = c.bytes;
    vyn::save(c, u.data(), length, static_cast<uint64_t>(p) * 33333, config, now * 1000);
    const bool taken = !was_invalid && !c.invalid;
    if (taken && !config && c.live) ++frames_in;
    if (!c.live && taken) file_bytes += c.bytes - bytes_before;
    if (was_invalid) check(c.invalid);
    // A unit that breaks the rules ends the hand-off.
    if (length < 4 || length > vyn::kLargestUnit) check(c.invalid || was_invalid);
    std::lock_guard<std::mutex> lock(c.queue.mutex);
    const vyn::LiveQueue& q = c.queue;
    check(q.units.size() == q.ackFlags.size());
    uint64_t sum = 0, queued_frames = 0;
    for (size_t i = 0; i < q.units.size(); ++i) {
      sum += q.units[i].size();
      queued_frames += q.ackFlags[i];
    }
    check(sum == q.queuedBytes);
    check(frames_in == g_consumed + written + queued_frames);
    if (c.frameLimit > 0) check(q.units.size() <= static_cast<size_t>(c.frameLimit > 2 ? c.frameLimit : 2));
    // Over the byte limit only by a trailer, or by a kept configuration beside a key frame.
    const long trailer = c.pad > 0 ? c.pad : 6;
    check(q.queuedBytes <= vyn::kLiveQueueByteLimit + static_cast<uint64_t>(trailer) ||
          q.units.size() <= 2);
  }
  if (!c.live) {
    check(c.bytes == file_bytes && c.bytes <= vyn::kCaptureByteLimit);
    close(c.video);
    close(c.list);
  }
  return 0;
}
