// Housekeeping of the mixer thread: underflow follow-ups, the resampler switch file, the
// periodic statistics and the speexdsp health check.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "browser_audio.h"

namespace vyn {

namespace {

// The first word of the switch file, or false when there is no usable file. The path lies in a
// folder anyone can write to and root reads it every second: a link is not followed, a FIFO or
// device never blocks (non-blocking open, only a regular file is read), at most 15 characters.
bool readSwitchWord(const std::string& path, char* word, size_t size) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Checks the opened descriptor and not the path, so the file tested is the file read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  char text[16] = {};
  ssize_t n = read(fd, text, 15);
  close(fd);
  // A failed read counts as an empty file: the word is empty and the caller keeps the configured
  // engine.
  if (n < 0) n = 0;
  text[n] = '\0';
  // Skips leading white space and stops at the next, so " linear\n" gives "linear".
  size_t start = strspn(text, " \t\r\n");
  size_t len = strcspn(text + start, " \t\r\n");
  if (len >= size) len = size - 1;
  memcpy(word, text + start, len);
  word[len] = '\0';
  return true;
}

}  // namespace

// Tells whether a dry spell came from the phone or from this side, by how much audio arrived in
// the five seconds after it.
void BrowserAudio::logUnderflowFollowUp(uint64_t now) {
  for (int s = 0; s < kStreamCount; ++s) {
    StreamInput& in = streams[s];
    // Zero means nothing is pending. Another underflow within the five seconds overwrites the
    // start in checkUnderflow, so the measurement begins again from there.
    if (in.underflowAtMs == 0 || now < in.underflowAtMs + 5000) continue;
    uint64_t bytesPerSec = uint64_t(in.rate) * 2 * kMixChannels[s];
    if (bytesPerSec != 0 && (in.underflows < 6 || in.underflows % 50 == 0)) {
      // At 48000 Hz stereo a second is 192000 bytes, so 960000 new bytes are 5000 ms: the phone
      // kept up. Clearly less than the time passed means it sent too little.
      uint64_t sent = (in.ring->writtenBytes() - in.writtenAtUnderflow) * 1000 / bytesPerSec;
      uint64_t queued = uint64_t(in.ring->size()) * 1000 / bytesPerSec;
      printf("[Browser] 5 s after %s underflow #%u: the phone sent %u ms of audio in %u ms, queue "
             "now %u ms\n", audioStreamName(s), in.underflows, uint32_t(sent),
             uint32_t(now - in.underflowAtMs), uint32_t(queued));
    }
    // Cleared even when no line was printed, or the same underflow would be looked at again on
    // every block.
    in.underflowAtMs = 0;
  }
}

void BrowserAudio::checkResamplerSwitch(uint64_t now) {
  if (switchFile.empty() || now - lastSwitchCheckMs < 1000) return;
  lastSwitchCheckMs = now;
  // The fallback for a missing file, an empty one or an unknown word, so removing the file undoes
  // a switch.
  PcmResampler::Engine wanted = configuredEngine;
  char word[16];
  bool present = readSwitchWord(switchFile, word, sizeof word);
  if (present) {
    if (strcmp(word, "linear") == 0)
      wanted = PcmResampler::kLinear;
    else if (strcmp(word, "speex") == 0)
      wanted = PcmResampler::kSpeex;
  }
  // Once speex has failed, neither the file nor the configured engine brings it back; a switch to
  // linear still passes.
  if (wanted == PcmResampler::kSpeex && speexFellBack) return;
  setResampler(wanted, present ? "switch file" : "switch file removed: back to VYN_BROWSER_RESAMPLER");
}

// Reports every ten seconds, and at once when `final` is set. Interval figures start again after
// the report, while the session figures run on for the final [Feature] lines.
void BrowserAudio::logStats(bool final) {
  uint64_t now = nowMs();
  if (!final && now - lastStatsMs < 10000) return;
  uint64_t elapsed = now - lastStatsMs;
  lastStatsMs = now;
  // Runs before the counters are printed and may itself move the streams to the linear engine.
  checkResamplerHealth(elapsed);

  pthread_mutex_lock(&routeLock);
  // Copied under the lock and printed after it, so a route worker never waits for the output of a
  // log line.
  RouteState state = routeState;
  pthread_mutex_unlock(&routeLock);
  uint32_t queued[kStreamCount] = {};
  unsigned long long dropped[kStreamCount] = {};
  for (int s = 0; s < kStreamCount; ++s) {
    if (streams[s].ring == nullptr) continue;
    queued[s] = streams[s].ring->size();
    dropped[s] = streams[s].ring->droppedBytes();
  }
  printf("[Browser] blocks %llu, AA frames in media/guidance/system %u/%u/%u, queued bytes "
         "%u/%u/%u, dropped %llu/%llu/%llu, duck %d%%, route %s, write errors %u, re-prepares %u\n",
         (unsigned long long)blocksWritten, streams[0].framesTotal, streams[1].framesTotal,
         streams[2].framesTotal, queued[0], queued[1], queued[2], dropped[0], dropped[1],
         dropped[2], int(mixer.envelope() * 100 + 0.5f), routeStateName(state),
         device.writeErrors(), device.packageTimeouts());

  char fill[kStreamCount][24];
  for (int s = 0; s < kStreamCount; ++s) {
    const StreamInput& in = streams[s];
    // Without a pull there is no lowest fill to show, so a dash stands for it.
    if (in.watch.pulls == 0) {
      snprintf(fill[s], sizeof fill[s], "-");
    } else {
      uint64_t div = uint64_t(in.rate) * 2 * kMixChannels[s];
      // Bytes to ms at the stream's own rate: 19200 bytes of 48000 Hz stereo are 100 ms. A zero
      // rate prints 0 instead of dividing by it.
      snprintf(fill[s], sizeof fill[s], "%u ms",
               div != 0 ? uint32_t(uint64_t(in.watch.lowestFill) * 1000 / div) : 0u);
    }
  }
  printf("[Browser] gaps media/guidance/system: short %u/%u/%u, empty %u/%u/%u of %u/%u/%u "
         "blocks, lowest fill %s/%s/%s; session gaps %llu/%llu/%llu; waited for late input %u ms "
         "over %u blocks, waits timed out (session) %u/%u/%u\n",
         streams[0].watch.shortPulls, streams[1].watch.shortPulls, streams[2].watch.shortPulls,
         streams[0].watch.emptyPulls, streams[1].watch.emptyPulls, streams[2].watch.emptyPulls,
         streams[0].watch.pulls, streams[1].watch.pulls, streams[2].watch.pulls, fill[0], fill[1],
         fill[2], (unsigned long long)streams[0].watch.gapsInSession,
         (unsigned long long)streams[1].watch.gapsInSession,
         (unsigned long long)streams[2].watch.gapsInSession, waitedMs, waitedBlocks,
         streams[0].guard.timeouts(), streams[1].guard.timeouts(), streams[2].guard.timeouts());
  if (prerollMs != 0)
    printf("[Browser] pre-roll holds media/guidance/system: %u/%u/%u (%u ms each at most)\n",
           streams[0].preroll.holds(), streams[1].preroll.holds(), streams[2].preroll.holds(),
           prerollMs);
  // Restarts the interval counts only after they have been printed; the session gaps and holds are
  // read again at the end.
  for (StreamInput& in : streams) {
    in.watch.resetInterval();
    in.preroll.resetIntervalHolds();
  }
  waitedBlocks = 0;
  waitedMs = 0;

  uint32_t rate = device.openRate();
  uint32_t bytes = device.packageBytes();
  if (rate != 0 && bytes != 0) {
    // The same sum as in fitBlock, so the limit shown, twice the block, matches the one writeBlock
    // counts late gaps by, up to rounding.
    uint32_t block = (bytes / 4) * 1000 / rate;
    printf("[Browser] mixer timing: block %u ms, longest gap between writes %u ms, late gaps (> %u "
           "ms) %u, session %u, thread priority %d\n", block, longestWriteGapMs, 2 * block,
           lateGaps, lateGapsSession, mixerPriority);
    if (device.leadSeen)
      printf("[Browser] wait room: writes that blocked %u of %u, lead over real time %lld..%lld ms "
             "(a wait needs %u ms)\n", device.blockedWrites, device.writes,
             (long long)device.minLeadMs, (long long)device.maxLeadMs,
             block + lateInputWaitMs + 20);
  }
  lateGaps = 0;
  longestWriteGapMs = 0;
  device.blockedWrites = 0;
  device.writes = 0;
  // Makes the next waitForLateInput start a new lowest and highest lead instead of widening the
  // old range.
  device.leadSeen = false;

  if (final)
    printf("[Feature] preroll=%u ms holds media/guidance/system=%llu/%llu/%llu; "
           "late_input_wait=%u ms waited_blocks=%llu timeouts=%u/%u/%u\n", prerollMs,
           (unsigned long long)streams[0].preroll.holdsInSession(),
           (unsigned long long)streams[1].preroll.holdsInSession(),
           (unsigned long long)streams[2].preroll.holdsInSession(), lateInputWaitMs,
           (unsigned long long)waitedBlocksSession, streams[0].guard.timeouts(),
           streams[1].guard.timeouts(), streams[2].guard.timeouts());

  if (!driftEnabled) {
    printf("[Browser] media drift correction off (VYN_BROWSER_DRIFT=0)\n");
  } else if (streams[0].started) {
    // While the level is being learned there is no settled target to compare with, so only the
    // level is shown.
    if (drift.learning())
      printf("[Browser] media drift: learning the queue level (%.0f ms so far)\n", drift.level());
    else if (piLoop)
      printf("[Browser] media drift (PI): trim %+d ppm, queue %.0f ms, target %.0f ms, off by "
             "%+.1f ms, phone clock %+.0f ppm\n", trimPpm, drift.level(), drift.target(),
             drift.level() - drift.target(), driftPi.integral());
    else
      printf("[Browser] media drift (P): trim %+d ppm, queue %.0f ms, target %.0f ms, off by "
             "%+.1f ms\n", trimPpm, drift.level(), drift.target(), drift.level() - drift.target());
  }
  // Does not ask whether the media is started, since the stream may have stopped before the mixer
  // ends; the learned values still describe the session.
  if (final && driftEnabled && !drift.learning()) {
    if (piLoop)
      printf("[Feature] drift_loop=pi trim=%+d ppm off_target=%+.1f ms phone_clock=%+.0f ppm\n",
             trimPpm, drift.level() - drift.target(), driftPi.integral());
    else
      printf("[Feature] drift_loop=p trim=%+d ppm off_target=%+.1f ms\n", trimPpm,
             drift.level() - drift.target());
  }
}

// Checks the resampler on CPU time and on the number of frames it made, over the interval since
// the last report. Speex is given up for linear when either is out of bounds.
void BrowserAudio::checkResamplerHealth(uint64_t elapsed) {
  uint32_t outRate = device.openRate();
  // Returns without clearing the counters, so their frames and CPU time go into the next interval.
  if (elapsed == 0 || outRate == 0) return;
  // Microseconds over milliseconds, divided by 10, is a percentage: 100000 us in 10000 ms is 1 %.
  double cpuPercent = double(resamplerCpuUs) / 10.0 / double(elapsed);
  bool wrong = false;
  char text[kStreamCount][24];
  for (int s = 0; s < kStreamCount; ++s) {
    StreamInput& in = streams[s];
    uint64_t inFrames = in.resampler.inputFrames();
    uint64_t outFrames = in.resampler.outputFrames();
    snprintf(text[s], sizeof text[s], "-");
    // Judged from one second of input upwards; with less, the few frames held inside the resampler
    // would weigh too much.
    if (in.resamplerRate != 0 && inFrames >= in.resamplerRate) {
      double trim = in.resampler.trimPpm() * 1e-6;
      // A positive trim means fewer output frames: 16000 to 48000 Hz is 3 per input frame, and
      // about 2.9994 at +200 ppm. Leaving the trim out would book the drift correction as an
      // error.
      double expected = (double(outRate) / double(in.resamplerRate)) / (1.0 + trim);
      double ratio = (double(outFrames) / double(inFrames)) / expected - 1.0;
      snprintf(text[s], sizeof text[s], "%+.3f %%", ratio * 100.0);
      // Two percent is far above what a trim of some hundred ppm could explain.
      if (ratio > 0.02 || ratio < -0.02) wrong = true;
    }
    in.resampler.resetCounters();
  }
  printf("[Browser] resampler %s: %.1f ms CPU per s (%.2f %%), output/input vs rates "
         "media/guidance/system %s/%s/%s\n", engineName(engine), cpuPercent * 10.0, cpuPercent,
         text[0], text[1], text[2]);
  resamplerCpuUs = 0;
  // Linear is not judged, as there is no further engine to fall back to. The limit of 25 % is 2.5
  // s of CPU time in a ten-second interval.
  if (engine == PcmResampler::kSpeex && (cpuPercent > 25.0 || wrong)) {
    // Set before the switch, so checkResamplerSwitch does not return to speex a second later.
    speexFellBack = true;
    printf("[Browser] WARNING: speexdsp resampler %s: falling back to linear for this session\n",
           wrong ? "produced the wrong number of frames" : "used too much CPU");
    setResampler(PcmResampler::kLinear, "fallback");
  }
}

}  // namespace vyn
