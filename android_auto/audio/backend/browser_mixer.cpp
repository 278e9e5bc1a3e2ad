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

// Plays the phone's streams as a loop of blocks on one thread: each turn fits the block to the
// output package, asks for the car route, pulls from the ready streams through their resamplers,
// trims the media rate, mixes, writes and paces. The MixBlock carries results from step to step,
// so the order matters: pullStreams sets the flags that the drift and mix steps read, and
// writeBlock counts the frames that the pacing and the late-input wait compare with the clock.
// Requests raised on other threads are flags taken up between blocks. If the device can't be
// opened or reopened, the queued audio is discarded and the loop ends.
void sleepMs(uint64_t ms) {
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  // nanosleep leaves the remaining time in ts, so a signal resumes the sleep instead of starting
  // it again.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Used at the start and again after writeBlock has closed a failing device. An open device is left
// untouched with its resamplers; a fresh open may bring another output rate, so the resamplers and
// the mixer are set up again for it.
bool BrowserAudio::openPcm() {
  if (device.isOpen()) return true;
  if (!device.open()) return false;
  uint32_t outRate = device.openRate();
  for (int s = 0; s < kStreamCount; ++s) {
    StreamInput& in = streams[s];
    // The atomic rate is copied once, so followRate later compares with what the resampler really
    // runs at.
    in.resamplerRate = in.rate;
    in.resampler.configure(in.resamplerRate, kMixChannels[s], outRate, 2);
    in.resampler.resetCounters();
    // Samples converted for an earlier output rate can't be played at the new one; the swap also
    // frees their memory.
    std::vector<int16_t>().swap(in.resampled);
  }
  mixer.configure(outRate, 2, duck);
  return true;
}

// Works on the calling thread, so it has to run on the mixer thread itself. It keeps the
// scheduling policy and never lowers the priority; a refusal is logged and mixing goes on.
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
  // pthread calls return the error number instead of setting errno, hence strerror(err) below.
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
  // The health check compares output with input at a single rate, so frames counted at the old
  // rate would spoil its ratio.
  in.resampler.resetCounters();
  in.resampled.clear();
  // A rate measured from the timestamps replaced the assumed one: what was queued went out at the
  // assumed rate, so the stream builds its pre-roll again at the measured one (else it would play
  // on without a cushion against the phone's jitter).
  in.preroll.restart();
  return true;
}

// Fills one block from converted samples, reading and converting ring data until there is enough;
// what is left over waits in `resampled` for the next block. `got` counts samples, not frames: 480
// frames want 960. Returns false when there was nothing at all, and then `out` is not written.
bool BrowserAudio::pull(int stream, uint32_t frames, int16_t* out, bool* audible, uint32_t* got) {
  StreamInput& in = streams[stream];
  uint32_t want = frames * 2;
  *got = 0;
  *audible = false;
  // The resampler belongs to the mixer thread, so a reset asked for elsewhere is done here. The
  // flag is cleared first, so a request that comes in meanwhile is kept for the next block.
  if (in.resetPending) {
    in.resetPending = false;
    in.resampled.clear();
    in.resampler.reset();
  }
  // pullStreams has checked the rate already, but the wait for late input lies in between and the
  // rate can change during it.
  followRate(stream);
  uint32_t rate = in.resamplerRate;
  uint32_t chunk = pcmChunkBytes(rate, kMixChannels[stream], 10, 1920);
  if (chunk_.size() < chunk) chunk_.resize(chunk);
  while (in.resampled.size() < want) {
    uint32_t n = in.ring->read(chunk_.data(), chunk);
    if (n == 0) break;
    // Credited as soon as the bytes leave the ring; converted samples dropped later must not be
    // credited again.
    consumed(stream, n);
    converted_.clear();
    int64_t t = vyn_clock_us();
    in.resampler.processBytes(chunk_.data(), n, converted_);
    resamplerCpuUs += uint64_t(vyn_clock_us() - t);
    size_t old = in.resampled.size();
    // The converter yields bytes and the vector holds 16-bit samples: 1920 bytes add 960 samples.
    in.resampled.resize(old + converted_.size() / 2);
    if (!converted_.empty()) memcpy(in.resampled.data() + old, converted_.data(), converted_.size() / 2 * 2);
    // Speex was asked for but the resampler reports another engine, so it did not start. The flag
    // limits the warning to one and keeps the switch file from choosing speex again.
    if (engine == PcmResampler::kSpeex && in.resampler.engine() != PcmResampler::kSpeex &&
        !speexFellBack) {
      speexFellBack = true;
      printf("[Browser] WARNING: speexdsp resampler could not start (%s stream): falling back to "
             "linear for this session\n", audioStreamName(stream));
      setResampler(PcmResampler::kLinear, "speexdsp could not start");
    }
  }
  uint32_t n = uint32_t(in.resampled.size() < want ? in.resampled.size() : want);
  // Whole stereo frames only, so left and right can't swap: 961 samples give 960.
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
  // A short block fades out before the silence to avoid a click. With 700 of 960 samples, the 350
  // frames end in a fade and 260 zeros follow; the next block with sound fades in.
  if (n < want) {
    fadeOutTail(out, n / 2, 2, 32);
    memset(out + n, 0, size_t(want - n) * 2);
    in.fadeInPending = true;
  }
  in.resampled.erase(in.resampled.begin(), in.resampled.begin() + n);
  for (uint32_t i = 0; i < n; ++i) {
    // 64 is about 0.2 % of full scale. A stream that sends near silence is therefore not audible
    // and does not duck the media.
    if (out[i] > 64 || out[i] < -64) {
      *audible = true;
      break;
    }
  }
  return true;
}

// Counts one underflow per dry spell: the first short block reports it, and a full block or an
// inactive stream arms it again. `got` and `want` are samples.
void BrowserAudio::checkUnderflow(int stream, bool active, uint32_t got, uint32_t want,
                                  uint64_t now) {
  StreamInput& in = streams[stream];
  if (!active || got >= want) {
    in.dry = false;
    return;
  }
  // A stream that has started but not yet delivered a frame has not run dry.
  if (in.dry || in.framesSinceStart == 0) return;
  in.dry = true;
  ++in.underflows;
  if (underflowHook != nullptr) underflowHook(kChannel[stream], underflowArg);
  // The starting point for logUnderflowFollowUp, which compares the ring's written bytes with it
  // five seconds later.
  in.underflowAtMs = now;
  in.writtenAtUnderflow = in.ring->writtenBytes();
  if (in.underflows <= 5 || in.underflows % 50 == 0)
    printf("[Browser] %s ran dry: a block got %u of %u frames; underflow #%u reported to the "
           "phone\n", audioStreamName(stream), got / 2, want / 2, in.underflows);
}

void BrowserAudio::dropOutput(const char* why) {
  printf("[Browser] %s: AA audio is dropped for this session\n", why);
  // Set before the rings are emptied, so that frames arriving from then on are credited on arrival
  // and don't queue up behind the discard.
  outputFailed = true;
  discardAll();
}

// The device opened at the mixer's priority, each stream's pre-roll set for its rate; false when
// there is no device.
bool BrowserAudio::startMixing(MixBlock& b) {
  raiseMixerPriority();
  if (!openPcm()) {
    dropOutput("no output device");
    return false;
  }
  b.outRate = device.openRate();
  for (StreamInput& in : streams) {
    // The pre-roll in output frames: 60 ms at 48000 Hz is 2880. The product is taken in 64 bits so
    // it can't overflow.
    in.preroll.configure(uint32_t(uint64_t(prerollMs) * b.outRate / 1000), prerollMs);
    // Starts from before the mixer ran count as seen, so they don't restart the gate just
    // configured.
    in.seenStartCount = in.startCount;
  }
  b.t0 = nowMs();
  lastSoundMs = lastStatsMs = b.t0;
  return true;
}

// The block follows the device's package size.
void BrowserAudio::fitBlock(MixBlock& b) {
  b.outRate = device.openRate();
  // A stereo frame of 16-bit samples is 4 bytes: a 4096-byte package is 1024 frames, 21 ms at
  // 48000 Hz after rounding down.
  uint32_t frames = device.packageBytes() / 4;
  if (frames == b.frames) return;
  b.frames = frames;
  b.ms = b.frames * 1000 / b.outRate;
  for (auto& in : b.in) in.assign(size_t(b.frames) * 2, 0);
  b.out.assign(size_t(b.frames) * 2, 0);
  printf("[Browser] mixing %u frames (%u ms) per write at %u Hz (AA media %u Hz stereo, "
         "guidance %u Hz mono, system %u Hz mono until measured)\n", b.frames, b.ms,
         b.outRate, streams[0].rate.load(), streams[1].rate.load(), streams[2].rate.load());
}

// A started or queued stream asks for the car's audio route; the route's timers run.
void BrowserAudio::routeForQueued(uint64_t now) {
  bool anyStarted = false, anyQueued = false;
  for (StreamInput& in : streams) {
    anyStarted = anyStarted || in.started;
    // Converted samples count as queued too, or the end of a stream could be left behind with its
    // ring already empty.
    anyQueued = anyQueued || in.ring->size() > 0 || !in.resampled.empty();
  }
  if (anyStarted)
    requestRoute("AA stream started");
  else if (anyQueued)
    requestRoute("AA audio queued");
  routeTimers(now, anyStarted || anyQueued);
}

// Waits (a little, when the device's lead allows it) for input that is late for this block.
void BrowserAudio::waitForLateInput(MixBlock& b) {
  // Audio written minus time passed since t0: 48000 frames at 48000 Hz after 900 ms make a lead of
  // 100 ms. It is signed because the output can fall behind.
  int64_t lead = int64_t(b.framesWritten * 1000 / b.outRate) + int64_t(b.t0) - int64_t(nowMs());
  if (!device.leadSeen) {
    device.minLeadMs = device.maxLeadMs = lead;
  } else {
    if (lead < device.minLeadMs) device.minLeadMs = lead;
    if (lead > device.maxLeadMs) device.maxLeadMs = lead;
  }
  device.leadSeen = true;
  bool safe = waitIsSafe(b.lastWriteBlocked, lead, lateInputWaitMs, b.ms);

  uint32_t waited = 0;
  int64_t waitStartUs = vyn_clock_us();
  // The session thread goes on filling the rings, so the estimates are taken again every 2 ms
  // until no stream wants to wait or a stop is requested.
  for (;;) {
    bool wants = false;
    for (int s = 0; s < kStreamCount; ++s) {
      StreamInput& in = streams[s];
      uint32_t estimate = estimateOutFrames(in.ring->size(), uint32_t(in.resampled.size()),
                                            in.rate, kMixChannels[s], b.outRate, 2);
      if (in.guard.shouldWait(b.active[s], estimate, b.frames, waited, safe)) wants = true;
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
}

// With the route held: each stream's pre-roll and rate, the wait for late input, and one block
// pulled from each stream that is ready.
void BrowserAudio::pullStreams(MixBlock& b, uint64_t now) {
  // Cleared before the route check: without a route the function returns early, and the later
  // steps would otherwise use the last block's flags.
  for (int s = 0; s < kStreamCount; ++s) {
    b.active[s] = b.ready[s] = b.pulled[s] = b.audible[s] = false;
  }
  b.routed = routedForPlayback();
  if (!b.routed) return;
  for (int s = 0; s < kStreamCount; ++s) {
    StreamInput& in = streams[s];
    // A counter shows a stop and start that both fell between two blocks, which the `started` flag
    // alone would hide.
    uint32_t count = in.startCount;
    if (in.seenStartCount != count) {
      in.seenStartCount = count;
      in.preroll.restart();
    }
    followRate(s);
    uint32_t estimate = estimateOutFrames(in.ring->size(), uint32_t(in.resampled.size()),
                                          in.rate, kMixChannels[s], b.outRate, 2);
    b.ready[s] = in.preroll.ready(in.started, estimate, now);
    // A stopped stream can still be pulled while its gate says ready, so its tail plays, but its
    // short blocks are no underflow.
    b.active[s] = in.started && b.ready[s];
  }
  // One wait for all streams, after the gates are known and before the first pull takes anything.
  waitForLateInput(b);
  for (int s = 0; s < kStreamCount; ++s) {
    if (!b.ready[s]) continue;
    StreamInput& in = streams[s];
    uint32_t before = in.ring->size();
    uint32_t got = 0;
    b.pulled[s] = pull(s, b.frames, b.in[s].data(), &b.audible[s], &got);
    // The watch and checkUnderflow take samples; the guard and the pre-roll take frames, hence got
    // / 2.
    in.watch.onPull(b.active[s], before, got, b.frames * 2);
    in.guard.onPulled(b.active[s], got / 2, b.frames);
    checkUnderflow(s, b.active[s], got, b.frames * 2, now);
    in.preroll.onPulled(b.active[s], got / 2);
  }
}

// The media stream's resampler trimmed to hold its queue at the drift target.
void BrowserAudio::followMediaDrift(const MixBlock& b, uint64_t now) {
  if (driftResetPending) {
    driftResetPending = false;
    drift.reset();
    driftPi.reset();
    if (trimPpm != 0) {
      streams[0].resampler.setTrimPpm(0);
      trimPpm = 0;
    }
  }
  // While the route is missing or the media is stopped, the queue grows or drains for reasons
  // other than clock drift, so it is not measured.
  if (!(driftEnabled && b.routed && streams[0].started)) return;
  StreamInput& media = streams[0];
  uint32_t rate = media.rate;
  // The ring holds input-rate bytes, the vector output-rate samples, so both are turned into ms
  // before they are added: 19200 bytes at 48000 Hz stereo are 100 ms.
  double ringMs = rate != 0 ? double(media.ring->size()) * 1000.0 / (double(rate) * 4) : 0.0;
  double vectorMs = double(media.resampled.size() / 2) * 1000.0 / b.outRate;
  uint32_t frameUs = mediaFrameUs;
  if (ackWindow != 0 && frameUs != 0) {
    // Room for a full ack window plus 60 ms: 8 frames of 21333 us give 170 + 60 = 230 ms. The cap
    // is only ever raised here.
    uint32_t cap = uint32_t(uint64_t(ackWindow) * frameUs / 1000 + 60);
    if (drift.config().targetMaxMs < cap) {
      drift.config().targetMaxMs = cap;
      printf("[Browser] media drift: target cap raised to %u ms (deferred acks: window %u x "
             "%.1f ms frames)\n", cap, ackWindow, frameUs / 1000.0);
    }
  }
  int ppm = drift.update(vectorMs + ringMs, now);
  // drift.update still runs for the PI loop because it supplies the level and target; its own ppm
  // is then replaced, with no trim while it is learning.
  if (piLoop) ppm = drift.learning() ? 0 : driftPi.update(drift.level() - drift.target(), now);
  if (ppm != trimPpm) {
    media.resampler.setTrimPpm(ppm);
    trimPpm = ppm;
  }
}

// The pulled blocks mixed into the output block, media ducked under guidance and system sound.
void BrowserAudio::mixBlock(MixBlock& b, uint64_t now) {
  bool ducking = b.audible[1] || b.audible[2];
  // A stream that was not pulled is passed as null, since its buffer still holds older samples.
  mixer.mix(b.pulled[0] ? b.in[0].data() : nullptr, b.pulled[1] ? b.in[1].data() : nullptr,
            b.pulled[2] ? b.in[2].data() : nullptr, b.frames, ducking, b.out.data());
  if (b.audible[0] || ducking) lastSoundMs = now;
  if (b.audible[0] || streams[0].started) lastMediaMs = now;
  // The hold and the ramp back count as ducked, so full level is logged only once the envelope has
  // returned to 1.
  bool ducked = mixer.holdCountdown() != 0 || mixer.envelope() < 1.0f;
  if (ducked != mediaDucked) {
    printf("[Browser] media %s\n", ducked ? "ducked under a prompt / system sound"
                                           : "back to full level");
    mediaDucked = ducked;
  }
}

// The output block to the device; 50 failed writes in a row reopen it.
bool BrowserAudio::writeBlock(MixBlock& b) {
  uint64_t w = nowMs();
  if (lastWriteMs != 0) {
    uint64_t gap = w - lastWriteMs;
    if (gap > longestWriteGapMs) longestWriteGapMs = uint32_t(gap);
    if (gap > 2 * uint64_t(b.ms)) {
      ++lateGaps;
      ++lateGapsSession;
    }
  }
  lastWriteMs = w;
  if (device.write(b.out.data(), b.frames)) {
    ++device.writes;
    // A write that took at least half a block had to wait for the device; waitForLateInput uses
    // this on the next turn.
    b.lastWriteBlocked = nowMs() - w >= b.ms / 2;
    if (b.lastWriteBlocked) ++device.blockedWrites;
    ++blocksWritten;
    b.framesWritten += b.frames;
    b.failedWrites = 0;
    return true;
  }
  ++b.failedWrites;
  b.lastWriteBlocked = false;
  // Before the 50th failure the block is lost and the loop goes on; a successful write sets the
  // count back to zero.
  if (b.failedWrites != 50) return true;
  printf("[Browser] 50 failed writes in a row: reopening the device\n");
  // Closed first, because openPcm returns at once for an open device.
  device.close();
  sleepMs(500);
  if (!openPcm()) {
    dropOutput("reopen failed");
    return false;
  }
  // The new device has received nothing, so the pacing starts from zero; clearing lastWriteMs
  // keeps the pause out of the late gaps.
  b.t0 = nowMs();
  lastWriteMs = 0;
  b.failedWrites = 0;
  b.framesWritten = 0;
  return true;
}

// Keeps the device at most 150 ms ahead; a second behind starts the count again.
void BrowserAudio::paceBlock(MixBlock& b) {
  uint64_t ahead = b.framesWritten * 1000 / b.outRate;
  uint64_t elapsed = nowMs() - b.t0;
  // With 2000 ms written after 1800 ms the lead is 200 ms, so this sleeps 50 ms.
  if (ahead > elapsed + 150) sleepMs(ahead - elapsed - 150);
  // Without a new start, the loop would write without pausing until it had made up the whole lost
  // time.
  if (elapsed > ahead + 1000) {
    b.t0 = nowMs();
    b.framesWritten = 0;
  }
}

void BrowserAudio::mixerLoop() {
  MixBlock b;
  if (!startMixing(b)) return;
  while (!stopRequested) {
    fitBlock(b);
    // One time for the whole turn, so the streams and timers are judged alike; the steps after the
    // write read the clock again because writing and pacing take time.
    const uint64_t now = nowMs();
    routeForQueued(now);
    pullStreams(b, now);
    followMediaDrift(b, now);
    mixBlock(b, now);
    if (!writeBlock(b)) break;
    paceBlock(b);
    logUnderflowFollowUp(nowMs());
    checkResamplerSwitch(nowMs());
    logStats(false);
  }
  // Before the close, because the report reads the device's rate, package size and counters.
  logStats(true);
  device.close();
}

}  // namespace vyn
