/*
 * Queues the phone's PCM in one ring per stream for a mixer thread and asks the car for the
 * connection that makes the result audible. Frames and stream notices keep each stream's rate up
 * to date and start the mixer on demand. The connection moves from idle through requested and
 * granted to releasing and back; routeLock guards that state because sndlink workers report into
 * it from their own threads. init has to run before audio is accepted, and the end of a session
 * joins the mixer before resetting what it shares with it.
 */
#include "browser_audio.h"

#include <stdio.h>

#include "vyn_clock.h"

namespace vyn {

namespace {
const char* const kStreamNames[kStreamCount] = {"media", "guidance", "system"};
}  // namespace

bool MicUplink::start() {
  printf("AA_AUDIO car microphone not supported\n");
  return false;
}

BrowserAudio::BrowserAudio() {
  streams[0].rateMeter.configure(48000, kOfferedMedia, 1, 2);
  streams[1].rateMeter.configure(48000, kOfferedGuidance, 2, 1);
  streams[2].rateMeter.configure(16000, kOfferedSystem, 1, 1);
  // Taken from the meter at once, so a frame that arrives before any stream notice already has a
  // rate to work with.
  for (int s = 0; s < kStreamCount; ++s) streams[s].rate = streams[s].rateMeter.rate();
  pthread_mutex_init(&routeLock, nullptr);
}

// The order matters: the mixer thread is joined, then route callbacks are cut off, and only then
// are the rings and the lock they use destroyed. The remove queued by stop can still run its
// program after disarm.
BrowserAudio::~BrowserAudio() {
  stop();
  route.disarm();  // before routeLock goes: no worker reaches this backend any more
  for (StreamInput& s : streams) {
    delete s.ring;
    s.ring = nullptr;
  }
  pthread_mutex_destroy(&routeLock);
}

void BrowserAudio::setClock(vyn_clock clock) { clock_ = clock; }

uint64_t BrowserAudio::nowMs() const { return uint64_t(clock_.now()); }

bool BrowserAudio::init(const BrowserConfig& config) {
  // Rings are created only when missing, so a second init keeps them. Until the first one, onFrame
  // and onStreamState return early on the null ring.
  for (int s = 0; s < kStreamCount; ++s)
    if (streams[s].ring == nullptr) streams[s].ring = new PcmRing(kRingBytes[s]);
  connection = config.connection;
  if (config.forceRate != 0)
    printf("[Browser] VYN_BROWSER_FORCE_RATE=%u (experiment): asking the device for %u Hz "
           "whatever it reports\n", config.forceRate, config.forceRate);
  pthread_mutex_lock(&routeLock);
  promptIdleMs = config.promptIdleMs;
  idleReleaseSec = config.idleReleaseSec;
  // The remove timeout exceeds the 15 s a job may wait for the exec slot. The grant timeout leaves
  // room for a build's retries: with the default settings their waits add up to 5 + 7 + 9 + 11 +
  // 12 + 12 = 56 s, run times not included.
  requestHoldOffMs = 60000;
  removeTimeoutMs = 20000;
  grantTimeoutMs = 75000;
  pthread_mutex_unlock(&routeLock);

  lateInputWaitMs = config.lateInputWaitMs;
  for (StreamInput& s : streams) s.guard = UnderrunGuard(config.lateInputWaitMs);
  prerollMs = config.prerollMs;
  printf("[Browser] pre-roll %u ms per stream%s, late-input wait up to %u ms "
         "(VYN_BROWSER_PREROLL_MS / VYN_BROWSER_WAIT_MS)\n",
         prerollMs, prerollMs == 0 ? " (off)" : "", lateInputWaitMs);

  driftEnabled = config.driftEnabled;
  wantedPriority = int32_t(config.priority);
  // configuredEngine keeps the setting apart from engine, which setResampler can change during a
  // session; onSessionEnded goes back to it.
  engine = configuredEngine = config.linearResampler ? PcmResampler::kLinear : PcmResampler::kSpeex;
  speexQuality = int32_t(config.speexQuality);
  switchFile = config.switchFile;
  for (StreamInput& s : streams) s.resampler.setEngine(engine, speexQuality);
  if (engine == PcmResampler::kSpeex)
    printf("[Browser] resampler: speexdsp, quality %d (VYN_BROWSER_RESAMPLER / "
           "VYN_BROWSER_SPEEX_Q)\n", speexQuality);
  else
    printf("[Browser] resampler: linear interpolation (VYN_BROWSER_RESAMPLER=linear)\n");
  if (!switchFile.empty())
    printf("[Browser] switch it while playing: echo linear > %s (or speex); rm %s = back to the "
           "setting\n", switchFile.c_str(), switchFile.c_str());

  drift.configure(DriftConfig());
  driftPi.configure(DriftPiConfig());
  piLoop = config.piLoop;
  if (driftEnabled)
    printf("[Browser] media drift loop: %s (VYN_BROWSER_DRIFT_LOOP)\n",
           piLoop ? "proportional-integral" : "proportional");

  refocusEnabled = config.refocusEnabled;
  device.configure(nullptr, config.rate, config.forceRate, nullptr, 0, 0);

  duck = DuckConfig();
  duck.duckGain = AudioMixer::dbToGain(config.duckDb);
  duck.attackMs = config.duckAttackMs;
  duck.releaseMs = config.duckReleaseMs;
  duck.holdMs = config.duckHoldMs;
  duck.mediaGain = AudioMixer::dbToGain(config.mediaGainDb);
  duck.guidanceGain = AudioMixer::dbToGain(config.guidanceGainDb);
  duck.systemGain = AudioMixer::dbToGain(config.systemGainDb);

  printf("[Browser] audio mode browser (VYN_AUDIO_MODE=browser; Bluetooth is the default): AA "
         "media ch %d + guidance ch %d + system audio ch %d, mixed and played through the browser "
         "audio source\n", kChannel[0], kChannel[1], kChannel[2]);
  printf("[Browser] connection 0x%x%s, release after %d s without media / %d ms after a prompt or "
         "sound alone, ducking %d dB (attack %u / hold %u / release %u ms)\n",
         connection, connection == 0 ? " (VYN_BROWSER_CONN=0: not routed)" : "", idleReleaseSec,
         promptIdleMs, config.duckDb, duck.attackMs, duck.holdMs, duck.releaseMs);

  bool loaded = device.load();
  if (connection != 0 && !route.configure())
    printf("[Browser] sndlink not found: connection 0x%x cannot be built\n", connection);
  // The result speaks for the audio device alone. Without sndlink the route's path stays empty,
  // requestRoute does nothing and routedForPlayback answers true, so playback does not wait for a
  // grant.
  return loaded;
}

// Credits bytes to the hook under the stream's channel number. Dropped audio has to come through
// here as well as played audio, or the hook's count falls behind what was received.
void BrowserAudio::consumed(int stream, uint32_t bytes) {
  if (bytes == 0 || consumedHook == nullptr || stream < 0 || stream >= kStreamCount) return;
  consumedHook(kChannel[stream], bytes, consumedArg);
}

void BrowserAudio::discard(int stream) {
  if (stream < 0 || stream >= kStreamCount || streams[stream].ring == nullptr) return;
  consumed(stream, streams[stream].ring->clear());
}

void BrowserAudio::discardAll() {
  for (int s = 0; s < kStreamCount; ++s) discard(s);
}

void BrowserAudio::onFrame(uint8_t channel, const uint8_t* data, uint32_t len,
                           uint64_t timestamp) {
  int s = audioStreamForChannel(channel);
  if (s < 0) return;
  StreamInput& in = streams[s];
  if (in.ring == nullptr || data == nullptr || len == 0) return;
  ++in.framesTotal;
  in.framesSinceStart.fetch_add(1);
  uint32_t rate = in.rate.load();
  // 64-bit: len x 1000000 leaves 32 bits above 4294 bytes.
  if (s == 0 && rate != 0) mediaFrameUs = uint32_t(uint64_t(len) * 1000000u / (uint64_t(rate) * 4));
  if (outputFailed) {
    // Once the output has failed, messages are credited but not queued, until onSessionEnded
    // clears the flag.
    consumed(s, len);
    return;
  }
  // The ring holds whole frames only: the mixer reads it frame by frame, so a partial frame at the
  // end of a message would shift every sample after it. The partial frame is dropped (and
  // credited); each message starts on a frame of its own.
  uint32_t partial = len % (2 * kMixChannels[s]);
  // With two channels a frame is 4 bytes, so a 1026-byte message has a partial of 2 and 1024 bytes
  // are written. A message shorter than one frame is credited and writes nothing.
  consumed(s, partial);
  if (len > partial) consumed(s, in.ring->write(data, len - partial));
  uint32_t suggested = 0;
  // A true result means the meter's rate has changed and is adopted; a suggestion alone is printed
  // and changes nothing. `rate` still holds the old value for the message.
  if (in.rateMeter.frame(timestamp, len, &suggested)) {
    uint32_t measured = in.rateMeter.rate();
    printf("[Browser] AA %s stream is %u Hz (from its timestamps), not %u Hz: converting from "
           "%u Hz\n", kStreamNames[s], measured, rate, measured);
    in.rate = measured;
  } else if (suggested != 0) {
    printf("[Browser] WARNING: AA %s stream timestamps suggest %u Hz, the phone declared %u Hz: "
           "keeping the declared rate\n", kStreamNames[s], suggested, in.rate.load());
  }
  ensureMixer();
}

void BrowserAudio::onStreamState(uint8_t channel, bool started, uint32_t rate, uint32_t channels) {
  int s = audioStreamForChannel(channel);
  if (s < 0) return;
  StreamInput& in = streams[s];
  if (in.ring == nullptr) return;
  if (!started) {
    printf("[Browser] AA %s stream %s%s\n", kStreamNames[s], "stopped", "");
  } else if (rate == 0) {
    printf("[Browser] AA %s stream %s%s\n", kStreamNames[s], "started",
           " without a declared format: measuring its rate from the timestamps");
  } else {
    printf("[Browser] AA %s stream started: %u Hz %s (declared by the phone)\n", kStreamNames[s],
           rate, channels == 1 ? "mono" : "stereo");
    if (channels != 0 && channels != kMixChannels[s])
      printf("[Browser] WARNING: AA %s stream declared %u channels, the mixer reads %u\n",
             kStreamNames[s], channels, kMixChannels[s]);
  }
  if (started) {
    // A declared rate of 0 leaves the meter to measure it. framesSinceStart is zeroed before
    // startCount rises, so a thread that sees the new count does not pair it with the previous
    // run's frames.
    in.rateMeter.start(rate);
    in.rate = in.rateMeter.rate();
    in.framesSinceStart = 0;
    in.startCount.fetch_add(1);
  }
  in.started = started;
  if (s == 0) driftResetPending = true;
  if (started) {
    ensureMixer();
  } else if (s == 0) {
    // Stopped media is cut at once. The guidance and system streams keep what is queued, so the
    // tail of a prompt is not dropped here.
    discard(0);
    in.resetPending = true;
  }
}

// Called after each queued frame and each stream start, so the thread also comes back after a
// session end stopped it. stopRequested is cleared before the thread is created, or the new loop
// could see the old request. A failed start sets outputFailed, which blocks further attempts until
// the session ends.
void BrowserAudio::ensureMixer() {
  if (mixerRunning || outputFailed) return;
  stopRequested = false;
  if (pthread_create(&mixerThread, nullptr, &BrowserAudio::mixerThunk, this) != 0) {
    printf("[Browser] could not start the mixer thread\n");
    outputFailed = true;
    discardAll();
    return;
  }
  mixerRunning = true;
}

// mixerRunning falls only after the join, so on return the caller can touch the mixer's state
// without a lock. The mixer thread must not call this, as it would be joining itself.
void BrowserAudio::stopMixer() {
  if (!mixerRunning) return;
  stopRequested = true;
  pthread_join(mixerThread, nullptr);
  mixerRunning = false;
}

void* BrowserAudio::mixerThunk(void* self) {
  static_cast<BrowserAudio*>(self)->mixerLoop();
  return nullptr;
}

const char* BrowserAudio::engineName(PcmResampler::Engine e) {
  return e == PcmResampler::kSpeex ? "speexdsp" : "linear";
}

void BrowserAudio::setResampler(PcmResampler::Engine e, const char* reason) {
  // Asking for the engine already in use leaves the resamplers and their counters untouched.
  if (e == engine) return;
  engine = e;
  for (StreamInput& s : streams) {
    s.resampler.setEngine(engine, speexQuality);
    s.resampler.resetCounters();
  }
  printf("[Browser] resampler -> %s (%s)\n", engineName(engine), reason);
}

void BrowserAudio::setMediaGain(float gain) { mixer.setMediaGain(gain); }

// The mixer is joined first because the resets below touch state it shares. The rings stay
// allocated for the next session, and unlike in discard the bytes cleared from them are not
// credited.
void BrowserAudio::onSessionEnded() {
  stopMixer();
  releaseRoute("session ended");
  for (StreamInput& in : streams) {
    in.started = false;
    if (in.ring != nullptr) in.ring->clear();
    std::vector<int16_t>().swap(in.resampled);
    in.resampler.reset();
    in.resetPending = false;
    in.framesTotal = 0;
    in.watch.resetAll();
    in.guard.reset();
    in.preroll.reset();
    // With the counts equal, a start from the old session does not look new in the next one.
    in.seenStartCount = in.startCount.load();
    in.fadeInPending = false;
    in.rateMeter.reset();
    in.rate = in.rateMeter.rate();
    in.framesSinceStart = 0;
    in.dry = false;
    in.underflowAtMs = 0;
    in.underflows = 0;
  }
  lastWriteMs = 0;
  lateGaps = 0;
  lateGapsSession = 0;
  longestWriteGapMs = 0;
  resamplerCpuUs = 0;
  speexFellBack = false;
  setResampler(configuredEngine, "new session");
  // A failed output and a request hold-off both end with the session, so the next one may start
  // the mixer and ask for the connection straight away.
  outputFailed = false;
  pthread_mutex_lock(&routeLock);
  nextRequestMs = 0;
  pthread_mutex_unlock(&routeLock);
  lastMediaMs = 0;
  waitedBlocks = 0;
  waitedMs = 0;
  waitedBlocksSession = 0;
  device.blockedWrites = 0;
  device.writes = 0;
  device.leadSeen = false;
  drift.reset();
  driftPi.reset();
  driftResetPending = false;
  streams[0].resampler.setTrimPpm(0);
  trimPpm = 0;
}

// The mixer has to be joined before the device is unloaded. When the destructor calls this after
// an earlier stop, there is no thread to join and no connection left to release.
void BrowserAudio::stop() {
  stopMixer();
  releaseRoute("shutdown");
  device.unload();
}

void BrowserAudio::onMicClosed() { refocus("mic closed"); }

// ---- Car audio route ----------------------------------------------------------------------

void BrowserAudio::routeGrantedThunk(void* self) { static_cast<BrowserAudio*>(self)->routeGranted(); }
void BrowserAudio::releaseDoneThunk(void* self) { static_cast<BrowserAudio*>(self)->releaseDone(); }

void BrowserAudio::requestRoute(const char* reason) {
  if (connection == 0 || route.path.empty()) return;
  uint64_t now = nowMs();
  pthread_mutex_lock(&routeLock);
  // Check and change happen under one lock, so two callers cannot both ask. The state is already
  // kRouteRequested when the job is queued; otherwise a quick grant would reach routeGranted too
  // early and be ignored. If nothing could be queued, the state falls back to idle and a later
  // call may ask again.
  bool ask = routeState == kRouteIdle && now >= nextRequestMs;
  if (ask) {
    routeState = kRouteRequested;
    routeStateSinceMs = now;
  }
  pthread_mutex_unlock(&routeLock);
  if (!ask) return;
  printf("[Browser] requesting the browser audio source: sndlink -b 0x%x (%s)\n", connection,
         reason);
  if (!route.build(connection, &BrowserAudio::routeGrantedThunk, this, 0)) {
    pthread_mutex_lock(&routeLock);
    routeState = kRouteIdle;
    pthread_mutex_unlock(&routeLock);
    printf("[Browser] could not queue sndlink\n");
  }
}

// Runs on the sndlink worker with the link lock held. Only a request still waiting becomes
// granted: a build that succeeds after releaseRoute finds kRouteReleasing or kRouteIdle and must
// not revive the connection.
void BrowserAudio::routeGranted() {
  uint64_t now = nowMs();
  pthread_mutex_lock(&routeLock);
  RouteState before = routeState;
  if (before == kRouteRequested) {
    routeState = kRouteGranted;
    routeStateSinceMs = now;
  }
  pthread_mutex_unlock(&routeLock);
  if (before == kRouteRequested)
    printf("[Browser] connection 0x%x granted: AA audio is playing through the browser source\n",
           connection);
  else if (before == kRouteGranted)
    printf("[Browser] connection 0x%x granted again\n", connection);
  else
    printf("[Browser] connection 0x%x granted after it was released: ignored (the remove "
           "follows)\n", connection);
}

void BrowserAudio::releaseRoute(const char* reason) {
  if (connection == 0) return;
  uint64_t now = nowMs();
  pthread_mutex_lock(&routeLock);
  bool release = routeState == kRouteRequested || routeState == kRouteGranted;
  if (release) {
    routeState = kRouteReleasing;
    routeStateSinceMs = now;
  }
  pthread_mutex_unlock(&routeLock);
  if (!release) return;
  // Cancel comes before remove: the cancel raises the generation, so the waiting build goes stale
  // while the remove, stamped afterwards, still runs. In the other order the remove would be
  // cancelled too.
  route.cancelPending();
  printf("[Browser] releasing the browser audio source: sndlink -r 0x%x (%s)\n", connection,
         reason);
  // When no remove can be queued no callback will come, so the release is completed here instead
  // of waiting for the remove timeout.
  if (route.path.empty() || !route.remove(connection, &BrowserAudio::releaseDoneThunk, this))
    releaseDone();
}

void BrowserAudio::releaseDone() {
  uint64_t now = nowMs();
  pthread_mutex_lock(&routeLock);
  // A report that arrives after the timeout has already moved the state to idle changes nothing.
  if (routeState == kRouteReleasing) {
    routeState = kRouteIdle;
    routeStateSinceMs = now;
  }
  pthread_mutex_unlock(&routeLock);
}

bool BrowserAudio::routedForPlayback() {
  // With no connection to build or no program to build it, there is no grant to wait for.
  if (connection == 0 || route.path.empty()) return true;
  pthread_mutex_lock(&routeLock);
  bool granted = routeState == kRouteGranted;
  pthread_mutex_unlock(&routeLock);
  return granted;
}

void BrowserAudio::routeTimers(uint64_t now, bool busy) {
  if (connection == 0 || route.path.empty()) return;
  enum { kNone, kGrantTimeout, kRemoveTimeout, kMediaIdle, kPromptIdle } action = kNone;
  // Signed differences: a state change stamped a moment after this block's time is not 2^64 ms
  // old.
  pthread_mutex_lock(&routeLock);
  int64_t inState = int64_t(now - routeStateSinceMs);
  if (routeState == kRouteRequested && inState > int64_t(grantTimeoutMs)) {
    action = kGrantTimeout;
  } else if (routeState == kRouteReleasing && inState > int64_t(removeTimeoutMs)) {
    action = kRemoveTimeout;
  } else if (routeState == kRouteGranted && !busy) {
    int64_t idle = idleReleaseSec > 0 ? int64_t(idleReleaseSec) * 1000 : 0;
    int64_t sinceSound = int64_t(now - lastSoundMs);
    // Example with idleReleaseSec 30 and promptIdleMs 2000: media 10 s ago and sound 5 s ago keep
    // the connection, since 5000 is below 30000. Media 40 s ago and sound 5 s ago release it as a
    // finished prompt, since 5000 exceeds 2000. Once media has been seen, idleReleaseSec 0 turns
    // idle release off; the last branch serves when promptIdleMs is 0.
    if (lastMediaMs != 0 && idle == 0) {
      action = kNone;
    } else if (lastMediaMs != 0 && int64_t(now - lastMediaMs) < idle) {
      if (sinceSound > idle) action = kMediaIdle;
    } else if (promptIdleMs > 0) {
      if (sinceSound > int64_t(promptIdleMs)) action = kPromptIdle;
    } else if (idle != 0 && sinceSound > idle) {
      action = kMediaIdle;
    }
  }
  uint32_t grantTimeout = grantTimeoutMs;
  pthread_mutex_unlock(&routeLock);

  // The action is carried out after the unlock because releaseRoute and releaseDone take routeLock
  // themselves; both check the state again.
  switch (action) {
    case kGrantTimeout:
      printf("[Browser] connection 0x%x was not granted within %u s: dropping queued audio\n",
             connection, grantTimeout / 1000);
      for (int s = 0; s < kStreamCount; ++s) {
        discard(s);
        streams[s].resetPending = true;
      }
      releaseRoute("not granted");
      pthread_mutex_lock(&routeLock);
      // Holds off new requests for a minute: a timeout at 100000 ms makes requestRoute refuse
      // until 160000. Without it the next call after the release could ask again at once.
      nextRequestMs = now + requestHoldOffMs;
      pthread_mutex_unlock(&routeLock);
      break;
    case kRemoveTimeout:
      printf("[Browser] remove of connection 0x%x did not report back: carrying on\n", connection);
      releaseDone();
      break;
    case kMediaIdle:
      releaseRoute("no Android Auto sound for a while");
      break;
    case kPromptIdle:
      releaseRoute("prompt / sound over, no AA media playing");
      break;
    case kNone:
      break;
  }
}

// Repeats the build while the connection is granted, leaving the state as it is, so a failure here
// does not stop playback. Success comes back through routeGranted, which just logs it as granted
// again.
void BrowserAudio::refocus(const char* reason) {
  if (!refocusEnabled || connection == 0 || route.path.empty()) return;
  pthread_mutex_lock(&routeLock);
  bool granted = routeState == kRouteGranted;
  pthread_mutex_unlock(&routeLock);
  if (!granted) return;
  printf("[Browser] %s: requesting connection 0x%x again\n", reason, connection);
  route.build(connection, &BrowserAudio::routeGrantedThunk, this, 0);
}

const char* BrowserAudio::routeStateName(RouteState state) {
  switch (state) {
    case kRouteIdle: return "idle";
    case kRouteRequested: return "requested";
    case kRouteGranted: return "granted";
    case kRouteReleasing: return "releasing";
  }
  return "?";
}

}  // namespace vyn
