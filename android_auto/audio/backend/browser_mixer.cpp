// The mixer thread of the browser-audio backend: one stereo block per output package.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "browser_audio.h"
#include "vyn_clock.h"

namespace vyn {

namespace {

void sleepMs(uint64_t ms) {
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

bool BrowserAudio::openPcm() {
  if (device.isOpen()) return true;
  if (!device.open()) return false;
  uint32_t outRate = device.openRate();
  for (int s = 0; s < kStreamCount; ++s) {
    StreamInput& in = streams[s];
    in.resamplerRate = in.rate;
    in.resampler.configure(in.resamplerRate, kMixChannels[s], outRate, 2);
    in.resampler.resetCounters();
    std::vector<int16_t>().swap(in.resampled);
  }
  mixer.configure(outRate, 2, duck);
  return true;
}

void BrowserAudio::raiseMixerPriority() {
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return;
  int current = param.sched_priority;
  mixerPriority = current;
  if (wantedPriority <= 0) {
    printf("[Browser] mixer thread priority %d (VYN_BROWSER_PRIO=%d: %s)\n", current,
           wantedPriority, "left alone");
    return;
  }
  if (current >= wantedPriority) {
    printf("[Browser] mixer thread priority %d (VYN_BROWSER_PRIO=%d: %s)\n", current,
           wantedPriority, "already at least that");
    return;
  }
  param.sched_priority = wantedPriority;
  int err = pthread_setschedparam(pthread_self(), policy, &param);
  if (err == 0) {
    mixerPriority = wantedPriority;
    printf("[Browser] mixer thread priority %d -> %d%s%s (VYN_BROWSER_PRIO)\n", current,
           wantedPriority, "", "");
  } else {
    printf("[Browser] mixer thread priority %d -> %d%s%s (VYN_BROWSER_PRIO)\n", current, current,
           ": not set, ", strerror(err));
  }
}

bool BrowserAudio::followRate(int stream) {
  StreamInput& in = streams[stream];
  uint32_t rate = in.rate;
  if (rate == in.resamplerRate) return false;
  in.resamplerRate = rate;
  in.resampler.configure(rate, kMixChannels[stream], device.openRate(), 2);
  in.resampler.resetCounters();
  in.resampled.clear();
  // A rate measured from the timestamps replaced the assumed one: what was queued went out at the
  // assumed rate, so the stream builds its pre-roll again at the measured one (else it would play
  // on without a cushion against the phone's jitter).
  in.preroll.restart();
  return true;
}

bool BrowserAudio::pull(int stream, uint32_t frames, int16_t* out, bool* audible, uint32_t* got) {
  StreamInput& in = streams[stream];
  uint32_t want = frames * 2;
  *got = 0;
  *audible = false;
  if (in.resetPending) {
    in.resetPending = false;
    in.resampled.clear();
    in.resampler.reset();
  }
  followRate(stream);
  uint32_t rate = in.resamplerRate;
  uint32_t chunk = pcmChunkBytes(rate, kMixChannels[stream], 10, 1920);
  if (chunk_.size() < chunk) chunk_.resize(chunk);
  while (in.resampled.size() < want) {
    uint32_t n = in.ring->read(chunk_.data(), chunk);
    if (n == 0) break;
    consumed(stream, n);
    converted_.clear();
    int64_t t = vyn_clock_us();
    in.resampler.processBytes(chunk_.data(), n, converted_);
    resamplerCpuUs += uint64_t(vyn_clock_us() - t);
    size_t old = in.resampled.size();
    in.resampled.resize(old + converted_.size() / 2);
    if (!converted_.empty()) memcpy(in.resampled.data() + old, converted_.data(), converted_.size() / 2 * 2);
    if (engine == PcmResampler::kSpeex && in.resampler.engine() != PcmResampler::kSpeex &&
        !speexFellBack) {
      speexFellBack = true;
      printf("[Browser] WARNING: speexdsp resampler could not start (%s stream): falling back to "
             "linear for this session\n", audioStreamName(stream));
      setResampler(PcmResampler::kLinear, "speexdsp could not start");
    }
  }
  uint32_t n = uint32_t(in.resampled.size() < want ? in.resampled.size() : want);
  n -= n % 2;
  *got = n;
  if (n == 0) {
    in.fadeInPending = true;
    return false;
  }
  memcpy(out, in.resampled.data(), size_t(n) * 2);
  if (in.fadeInPending) {
    fadeInHead(out, n / 2, 2, 32);
    in.fadeInPending = false;
  }
  if (n < want) {
    fadeOutTail(out, n / 2, 2, 32);
    memset(out + n, 0, size_t(want - n) * 2);
    in.fadeInPending = true;
  }
  in.resampled.erase(in.resampled.begin(), in.resampled.begin() + n);
  for (uint32_t i = 0; i < n; ++i) {
    if (out[i] > 64 || out[i] < -64) {
      *audible = true;
      break;
    }
  }
  return true;
}

void BrowserAudio::checkUnderflow(int stream, bool active, uint32_t got, uint32_t want,
                                  uint64_t now) {
  StreamInput& in = streams[stream];
  if (!active || got >= want) {
    in.dry = false;
    return;
  }
  if (in.dry || in.framesSinceStart == 0) return;
  in.dry = true;
  ++in.underflows;
  if (underflowHook != nullptr) underflowHook(kChannel[stream], underflowArg);
  in.underflowAtMs = now;
  in.writtenAtUnderflow = in.ring->writtenBytes();
  if (in.underflows <= 5 || in.underflows % 50 == 0)
    printf("[Browser] %s ran dry: a block got %u of %u frames; underflow #%u reported to the "
           "phone\n", audioStreamName(stream), got / 2, want / 2, in.underflows);
}

void BrowserAudio::mixerLoop() {
  raiseMixerPriority();
  if (!openPcm()) {
    printf("[Browser] no output device: AA audio is dropped for this session\n");
    outputFailed = true;
    discardAll();
    return;
  }
  uint32_t outRate = device.openRate();
  for (StreamInput& in : streams) {
    in.preroll.configure(uint32_t(uint64_t(prerollMs) * outRate / 1000), prerollMs);
    in.seenStartCount = in.startCount;
  }
  std::vector<int16_t> buf[kStreamCount];
  std::vector<int16_t> outBuf;
  uint64_t t0 = nowMs();
  uint64_t framesWritten = 0;
  uint32_t failedWrites = 0;
  bool lastWriteBlocked = false;
  uint32_t blockFrames = 0;
  uint32_t blockMs = 0;
  lastSoundMs = lastStatsMs = t0;

  while (!stopRequested) {
    outRate = device.openRate();
    uint32_t frames = device.packageBytes() / 4;
    if (frames != blockFrames) {
      blockFrames = frames;
      blockMs = blockFrames * 1000 / outRate;
      for (auto& b : buf) b.assign(size_t(blockFrames) * 2, 0);
      outBuf.assign(size_t(blockFrames) * 2, 0);
      printf("[Browser] mixing %u frames (%u ms) per write at %u Hz (AA media %u Hz stereo, "
             "guidance %u Hz mono, system %u Hz mono until measured)\n", blockFrames, blockMs,
             outRate, streams[0].rate.load(), streams[1].rate.load(), streams[2].rate.load());
    }
    uint64_t now = nowMs();
    bool anyStarted = false, anyQueued = false;
    for (StreamInput& in : streams) {
      anyStarted = anyStarted || in.started;
      anyQueued = anyQueued || in.ring->size() > 0 || !in.resampled.empty();
    }
    if (anyStarted)
      requestRoute("AA stream started");
    else if (anyQueued)
      requestRoute("AA audio queued");
    routeTimers(now, anyStarted || anyQueued);

    bool routed = routedForPlayback();
    bool active[kStreamCount] = {}, ready[kStreamCount] = {}, pulled[kStreamCount] = {},
         audible[kStreamCount] = {};
    if (routed) {
      for (int s = 0; s < kStreamCount; ++s) {
        StreamInput& in = streams[s];
        uint32_t count = in.startCount;
        if (in.seenStartCount != count) {
          in.seenStartCount = count;
          in.preroll.restart();
        }
        followRate(s);
        uint32_t estimate = estimateOutFrames(in.ring->size(), uint32_t(in.resampled.size()),
                                              in.rate, kMixChannels[s], outRate, 2);
        ready[s] = in.preroll.ready(in.started, estimate, now);
        active[s] = in.started && ready[s];
      }
      int64_t lead = int64_t(framesWritten * 1000 / outRate) + int64_t(t0) - int64_t(nowMs());
      if (!device.leadSeen) {
        device.minLeadMs = device.maxLeadMs = lead;
      } else {
        if (lead < device.minLeadMs) device.minLeadMs = lead;
        if (lead > device.maxLeadMs) device.maxLeadMs = lead;
      }
      device.leadSeen = true;
      bool safe = waitIsSafe(lastWriteBlocked, lead, lateInputWaitMs, blockMs);

      uint32_t waited = 0;
      int64_t waitStartUs = vyn_clock_us();
      for (;;) {
        bool wants = false;
        for (int s = 0; s < kStreamCount; ++s) {
          StreamInput& in = streams[s];
          uint32_t estimate = estimateOutFrames(in.ring->size(), uint32_t(in.resampled.size()),
                                                in.rate, kMixChannels[s], outRate, 2);
          if (in.guard.shouldWait(active[s], estimate, blockFrames, waited, safe)) wants = true;
        }
        if (!wants || stopRequested) break;
        sleepMs(2);
        waited = uint32_t((vyn_clock_us() - waitStartUs) / 1000);
      }
      if (waited != 0) {
        ++waitedBlocks;
        ++waitedBlocksSession;
        waitedMs += waited;
      }

      for (int s = 0; s < kStreamCount; ++s) {
        if (!ready[s]) continue;
        StreamInput& in = streams[s];
        uint32_t before = in.ring->size();
        uint32_t got = 0;
        pulled[s] = pull(s, blockFrames, buf[s].data(), &audible[s], &got);
        in.watch.onPull(active[s], before, got, blockFrames * 2);
        in.guard.onPulled(active[s], got / 2, blockFrames);
        checkUnderflow(s, active[s], got, blockFrames * 2, now);
        in.preroll.onPulled(active[s], got / 2);
      }
    }

    if (driftResetPending) {
      driftResetPending = false;
      drift.reset();
      driftPi.reset();
      if (trimPpm != 0) {
        streams[0].resampler.setTrimPpm(0);
        trimPpm = 0;
      }
    }
    if (driftEnabled && routed && streams[0].started) {
      StreamInput& media = streams[0];
      uint32_t rate = media.rate;
      double ringMs = rate != 0 ? double(media.ring->size()) * 1000.0 / (double(rate) * 4) : 0.0;
      double vectorMs = double(media.resampled.size() / 2) * 1000.0 / outRate;
      uint32_t frameUs = mediaFrameUs;
      if (ackWindow != 0 && frameUs != 0) {
        uint32_t cap = uint32_t(uint64_t(ackWindow) * frameUs / 1000 + 60);
        if (drift.config().targetMaxMs < cap) {
          drift.config().targetMaxMs = cap;
          printf("[Browser] media drift: target cap raised to %u ms (deferred acks: window %u x "
                 "%.1f ms frames)\n", cap, ackWindow, frameUs / 1000.0);
        }
      }
      int ppm = drift.update(vectorMs + ringMs, now);
      if (piLoop) ppm = drift.learning() ? 0 : driftPi.update(drift.level() - drift.target(), now);
      if (ppm != trimPpm) {
        media.resampler.setTrimPpm(ppm);
        trimPpm = ppm;
      }
    }

    bool ducking = audible[1] || audible[2];
    mixer.mix(pulled[0] ? buf[0].data() : nullptr, pulled[1] ? buf[1].data() : nullptr,
              pulled[2] ? buf[2].data() : nullptr, blockFrames, ducking, outBuf.data());
    if (audible[0] || ducking) lastSoundMs = now;
    if (audible[0] || streams[0].started) lastMediaMs = now;
    bool ducked = mixer.holdCountdown() != 0 || mixer.envelope() < 1.0f;
    if (ducked != mediaDucked) {
      printf("[Browser] media %s\n", ducked ? "ducked under a prompt / system sound"
                                             : "back to full level");
      mediaDucked = ducked;
    }

    uint64_t w = nowMs();
    if (lastWriteMs != 0) {
      uint64_t gap = w - lastWriteMs;
      if (gap > longestWriteGapMs) longestWriteGapMs = uint32_t(gap);
      if (gap > 2 * uint64_t(blockMs)) {
        ++lateGaps;
        ++lateGapsSession;
      }
    }
    lastWriteMs = w;
    if (device.write(outBuf.data(), blockFrames)) {
      ++device.writes;
      lastWriteBlocked = nowMs() - w >= blockMs / 2;
      if (lastWriteBlocked) ++device.blockedWrites;
      ++blocksWritten;
      framesWritten += blockFrames;
      failedWrites = 0;
    } else {
      ++failedWrites;
      lastWriteBlocked = false;
      if (failedWrites == 50) {
        printf("[Browser] 50 failed writes in a row: reopening the device\n");
        device.close();
        sleepMs(500);
        if (!openPcm()) {
          printf("[Browser] reopen failed: AA audio is dropped for this session\n");
          outputFailed = true;
          discardAll();
          break;
        }
        t0 = nowMs();
        lastWriteMs = 0;
        failedWrites = 0;
        framesWritten = 0;
      }
    }

    uint64_t ahead = framesWritten * 1000 / outRate;
    uint64_t elapsed = nowMs() - t0;
    if (ahead > elapsed + 150) sleepMs(ahead - elapsed - 150);
    if (elapsed > ahead + 1000) {
      t0 = nowMs();
      framesWritten = 0;
    }

    logUnderflowFollowUp(nowMs());
    checkResamplerSwitch(nowMs());
    logStats(false);
  }
  logStats(true);
  device.close();
}

}  // namespace vyn
