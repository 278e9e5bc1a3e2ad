// Audio glue of one Android Auto session: in browser mode it builds the media output (and a
// prompt output when a separate prompt connection is configured), wires their played-bytes and
// underflow hooks to the session's acknowledgement ledger, routes every audio channel to one of
// them, and runs the car microphone's thread. In every other mode it plays nothing.
//
// Threads: setup and shutdown on the runner's thread while the session thread is not running;
// on_frame, on_state and on_mic_request on the session thread (g_route and the microphone times
// are only touched there); the hooks on the session or a mixer thread; the microphone thread
// shares only openRequested and stopRequested with the session thread, under g_mic.lock with
// g_mic.wake broadcast on every change. g_mic.lock is never held while anything is sent.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>

#include "a2i_client.h"
#include "aa_audio.h"
#include "aa_audio_outputs.h"
#include "aa_session.h"
#include "protocol.h"
#include "asound_device.h"
#include "audio_acks.h"
#include "audio_config.h"
#include "browser_audio.h"
#include "mic_convert.h"
#include "vyn_clock.h"
#include "vyn_files.h"
#include "vyn_number.h"

namespace aa_audio {

namespace {

constexpr const char* kFailedMarker = "/fs/ram3/vyn-aa-native/audio-route.failed";
constexpr const char* kSourceFile = "/fs/ram3/vyn-aa-source";
constexpr const char* kA2iLibrary = "/opt/sys/lib/liba2i_client.so";
constexpr int64_t kLongAgoMs = -1000000;
constexpr int64_t kAssistantAfterCloseMs = 8000;
constexpr int64_t kAssistantAfterOpenMs = 20000;

struct MicCapture {
  vyn::AASession* session = nullptr;
  pthread_t thread{};
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
  bool threadStarted = false;
  bool openRequested = false;
  bool stopRequested = false;
  // Open requests so far: a close and a new open that come while a capture is ending are not
  // lost (the flag alone would read "open" again and the thread would wait for a close).
  uint32_t openRequests = 0;
  int32_t gain = 4;
  void* library = nullptr;
  A2iOpenFn open = nullptr;
  A2iStartFn start = nullptr;
  A2iStopFn stop = nullptr;
  A2iGetNotificationFn getNotification = nullptr;
  A2iCloseFn close = nullptr;
  A2iGetBufferFn getBuffer = nullptr;
  MicConverter converter;
};

std::unique_ptr<vyn::BrowserAudio> g_audio;
std::unique_ptr<vyn::BrowserAudio> g_prompt;
uint32_t g_mediaConn = 0;
uint8_t g_route[256] = {};
bool g_micOpen = false;
int64_t g_micOpenMs = kLongAgoMs;
int64_t g_micCloseMs = kLongAgoMs;
MicCapture g_mic;
vyn_clock g_clock;  // the routing decisions' clock, read on the session thread

int64_t route_ms() { return g_clock.now(); }

vyn::BrowserAudio* audio_for(uint8_t channel) {
  if (g_prompt && channel != vyn::kChMedia && g_route[channel] != 1) return g_prompt.get();
  return g_audio.get();
}

void on_consumed(uint8_t channel, uint32_t bytes, void* session) {
  static_cast<vyn::AASession*>(session)->postAudioConsumed(channel, bytes);
}

void on_underflow(uint8_t channel, void* session) {
  static_cast<vyn::AASession*>(session)->postAudioUnderflow(channel);
}

void on_frame(uint8_t channel, const uint8_t* pcm, uint32_t bytes, uint64_t ptsUs, void*) {
  if (vyn::BrowserAudio* out = audio_for(channel)) out->onFrame(channel, pcm, bytes, ptsUs);
}

// Whether the last read of the source file was refused (said once per streak).
bool g_sourceRefused = false;

// The car's entertainment source connection, -1 when unknown. A source file that is there but
// cannot be read (a FIFO, a folder) is said, not taken silently as no source.
int source_connection() {
  char text[32];
  ssize_t n = vyn_read_small_file(kSourceFile, text, sizeof text);
  const bool refused = n < 0 && errno != ENOENT;
  if (refused && !g_sourceRefused)
    printf("AA_AUDIO %s cannot be read (%s): the car's source is taken as unknown\n", kSourceFile,
           vyn_shared_file_error(errno));
  g_sourceRefused = refused;
  if (n <= 0) return -1;
  unsigned v = 0;
  return sscanf(text, "%x", &v) == 1 ? int(v & 0x7FFFFFFF) : -1;
}

void on_state(uint8_t channel, bool started, uint32_t rate, uint32_t channels, void*) {
  if (g_prompt && channel != vyn::kChMedia && started && g_route[channel] == 0) {
    int64_t now = route_ms();
    bool assistant = g_micOpen || now - g_micCloseMs < kAssistantAfterCloseMs ||
                     now - g_micOpenMs < kAssistantAfterOpenMs;
    int source = source_connection();
    uint8_t decision = 2;
    if (!assistant && g_mediaConn != 0 && source == int(g_mediaConn & 0xFF)) decision = 1;
    printf("AA_AUDIO channel %u: %s (source %02x%s)\n", unsigned(channel),
           decision == 1 ? "into the music (ducking)" : "on the prompt connection",
           unsigned(source < 0 ? 255 : source), assistant ? ", Assistant" : "");
    g_route[channel] = decision;
  }
  if (vyn::BrowserAudio* out = audio_for(channel))
    out->onStreamState(channel, started, rate, channels);
  if (!started) g_route[channel] = 0;
}

void on_mic_request(bool open, void*) {
  pthread_mutex_lock(&g_mic.lock);
  g_mic.openRequested = open;
  if (open) ++g_mic.openRequests;
  pthread_cond_broadcast(&g_mic.wake);
  pthread_mutex_unlock(&g_mic.lock);
  g_micOpen = open;
  (open ? g_micOpenMs : g_micCloseMs) = route_ms();
  printf("AA_MIC phone %s the microphone\n", open ? "opened" : "closed");
}

void post_chunk(const uint8_t* chunk, uint32_t bytes, void* session) {
  static_cast<vyn::AASession*>(session)->postMicData(chunk, bytes);
}

bool capture_wanted() {
  pthread_mutex_lock(&g_mic.lock);
  bool want = g_mic.openRequested && !g_mic.stopRequested;
  pthread_mutex_unlock(&g_mic.lock);
  return want;
}

void pause_ms(long ms) {
  timespec ts{0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

void mic_capture() {
  A2iOpenRecord record;
  memset(&record, 0, sizeof record);
  record.format = A2I_RECORD_FORMAT;
  record.direction = A2I_DIRECTION_CAPTURE;
  record.word2 = A2I_RECORD_WORD2;
  record.packages = A2I_CAPTURE_PACKAGES;
  record.packageBytes = A2I_CAPTURE_PACKAGE_BYTES;
  record.channels = A2I_CAPTURE_CHANNELS;
  record.sampleFormat = A2I_SAMPLE_FORMAT_S16;
  record.rate = A2I_CAPTURE_RATE;
  record.endpoint = A2I_CAPTURE_ENDPOINT;
  record.word10 = A2I_RECORD_WORD10;
  record.word13 = A2I_CAPTURE_WORD13;
  record.word14 = A2I_CAPTURE_WORD14;
  A2iHandle handle = 0;
  int rc = g_mic.open(&handle, &record);
  if (rc != 0 || handle == 0) {
    printf("AA_MIC A2I_Client_Open(/output_multich_0) rc=%d: no car microphone this time\n", rc);
    return;
  }
  rc = g_mic.start(handle);
  if (rc != 0) {
    printf("AA_MIC A2I_Client_Start rc=%d\n", rc);
    g_mic.close(&handle);
    return;
  }
  printf("AA_MIC car microphone open (22050 Hz 4 ch -> 16 kHz mono, gain x%d)\n", g_mic.gain);
  fflush(stdout);
  g_mic.converter.reset();
  unsigned long failures = 0;
  while (capture_wanted()) {
    rc = g_mic.getNotification(handle);
    if (rc != 0) {
      if (++failures % 1000 == 0) printf("AA_MIC %lu notification failures\n", failures);
      pause_ms(1);
      continue;
    }
    void* buffer = nullptr;
    uint32_t bytes = 0;
    rc = g_mic.getBuffer(handle, &buffer, &bytes);
    if (rc != 0 || buffer == nullptr || bytes == 0) {
      pause_ms(1);  // a notification without a buffer: no busy spin
      continue;
    }
    g_mic.converter.convert(static_cast<const uint8_t*>(buffer), bytes, g_mic.gain, &post_chunk,
                            g_mic.session);
  }
  int stopRc = g_mic.stop(handle);
  int closeRc = g_mic.close(&handle);
  printf("AA_MIC car microphone closed (%lu frames in, %lu chunks to the phone, stop rc=%d, close "
         "rc=%d)\n", static_cast<unsigned long>(g_mic.converter.framesIn()),
         static_cast<unsigned long>(g_mic.converter.chunksOut()), stopRc, closeRc);
  fflush(stdout);
}

bool mic_library() {
  if (g_mic.library != nullptr) return true;
  void* lib = dlopen(kA2iLibrary, RTLD_NOW);
  if (lib == nullptr) {
    const char* why = dlerror();
    printf("AA_MIC liba2i_client not loaded: %s\n", why != nullptr ? why : "?");
    return false;
  }
  g_mic.open = reinterpret_cast<A2iOpenFn>(dlsym(lib, "A2I_Client_Open"));
  g_mic.start = reinterpret_cast<A2iStartFn>(dlsym(lib, "A2I_Client_Start"));
  g_mic.stop = reinterpret_cast<A2iStopFn>(dlsym(lib, "A2I_Client_Stop"));
  g_mic.getNotification =
      reinterpret_cast<A2iGetNotificationFn>(dlsym(lib, "A2I_Client_GetNotification"));
  g_mic.close = reinterpret_cast<A2iCloseFn>(dlsym(lib, "A2I_Client_Close"));
  g_mic.getBuffer = reinterpret_cast<A2iGetBufferFn>(dlsym(lib, "A2I_Client_GetBuffer"));
  if (!g_mic.open || !g_mic.start || !g_mic.stop || !g_mic.getNotification || !g_mic.close ||
      !g_mic.getBuffer) {
    printf("AA_MIC liba2i_client symbols missing\n");
    return false;  // the handle stays open; the next request tries again
  }
  g_mic.library = lib;
  return true;
}

void* mic_thread(void*) {
  for (;;) {
    pthread_mutex_lock(&g_mic.lock);
    while (!g_mic.openRequested && !g_mic.stopRequested) pthread_cond_wait(&g_mic.wake, &g_mic.lock);
    bool stop = g_mic.stopRequested;
    uint32_t request = g_mic.openRequests;
    pthread_mutex_unlock(&g_mic.lock);
    if (stop) return nullptr;
    if (mic_library()) mic_capture();
    fflush(stdout);
    // No new capture before the phone asks anew: a close, or an open after the one served.
    pthread_mutex_lock(&g_mic.lock);
    while (g_mic.openRequested && g_mic.openRequests == request && !g_mic.stopRequested)
      pthread_cond_wait(&g_mic.wake, &g_mic.lock);
    stop = g_mic.stopRequested;
    pthread_mutex_unlock(&g_mic.lock);
    if (stop) return nullptr;
  }
}

// The hooks of one output, as the record asks.
void wire_hooks(vyn::BrowserAudio& out, const vyn::BrowserConfig& config,
                vyn::AASession& session) {
  if (config.deferAcks) {
    out.consumedHook = &on_consumed;
    out.consumedArg = &session;
    out.ackWindow = uint32_t(vyn::AudioAcks::window());
  }
  if (config.reportUnderflows) {
    out.underflowHook = &on_underflow;
    out.underflowArg = &session;
  }
}

void end_output(std::unique_ptr<vyn::BrowserAudio>& out) {
  if (!out) return;
  out->cancelPending();
  out->onSessionEnded();
  out->stop();
  out.reset();
}

}  // namespace

vyn::BrowserAudio* mediaOutput() { return g_audio.get(); }
vyn::BrowserAudio* promptOutput() { return g_prompt.get(); }
void setRouteClock(vyn_clock clock) { g_clock = clock; }

GlueSettings readGlueSettings() {
  GlueSettings g;
  const char* mode = getenv("VYN_AUDIO_MODE");
  g.browser = mode != nullptr && strcmp(mode, "browser") == 0;
  long long n = 0;
  if (vyn_number(getenv("VYN_PROMPT_CONN"), kVynNumAutoBase, 1, 65535, &n) == kVynNumOk)
    g.promptConn = static_cast<uint32_t>(n);
  const char* ep = getenv("VYN_PROMPT_ENDPOINT");
  if (ep != nullptr && *ep != '\0') g.promptEndpoint = ep;
  const char* mic = getenv("VYN_MIC");
  g.micOff = mic != nullptr && strcmp(mic, "0") == 0;
  if (vyn_number(getenv("VYN_MIC_GAIN"), 0, 1, 16, &n) == kVynNumOk)
    g.micGain = static_cast<int32_t>(n);
  return g;
}

bool setup(vyn::AASession& session) {
  const GlueSettings glue = readGlueSettings();
  // 1. Mode.
  if (!glue.browser) {
    printf("AA_AUDIO off (Bluetooth; VYN_AUDIO_MODE=%s)\n",
           vyn::audioMode() == vyn::kAudioModeA2i ? "a2i" : "bt");
    return false;
  }
  // 2./3. Settings and the media output.
  vyn::BrowserConfig config = vyn::readBrowserConfig();
  vyn::asoundSetNextEndpoint(nullptr);
  g_audio = std::make_unique<vyn::BrowserAudio>();
  if (!g_audio->init(config)) {
    printf("AA_AUDIO WARNING: A2I output (liba2i_client) not loaded: Android Auto audio will be "
           "silent\n");
    if (!vyn_atomic_replace_text(kFailedMarker, "A2I output not loaded\n"))
      printf("AA_AUDIO WARNING: %s cannot be written (%s)\n", kFailedMarker,
             vyn_shared_file_error(errno));
  }
  // 4./5. Hooks and the ledger's flags.
  wire_hooks(*g_audio, config, session);
  session.setDeferredAudioAcks(config.deferAcks);
  session.setUnderflowReports(config.reportUnderflows);
  // 6. Routing state.
  g_mediaConn = config.connection;
  memset(g_route, 0, sizeof g_route);
  g_micOpen = false;
  g_micOpenMs = g_micCloseMs = kLongAgoMs;
  g_sourceRefused = false;
  // 7. Prompt output.
  const uint32_t prompt = glue.promptConn;
  if (prompt != 0 && prompt != g_mediaConn && g_mediaConn != 0) {
    vyn::BrowserConfig copy = config;
    copy.connection = prompt;
    copy.idleReleaseSec = 10;
    if (copy.promptIdleMs <= 0) copy.promptIdleMs = 1000;
    const char* endpoint = glue.promptEndpoint.c_str();
    vyn::asoundSetNextEndpoint(endpoint);
    g_prompt = std::make_unique<vyn::BrowserAudio>();
    if (g_prompt->init(copy)) {
      wire_hooks(*g_prompt, config, session);
      printf("AA_AUDIO split: media -> 0x%x, prompts / system / Assistant -> 0x%x on %s\n",
             g_mediaConn, prompt, endpoint);
    } else {
      printf("AA_AUDIO prompt output not loaded: prompts stay on the media output\n");
      g_prompt.reset();
    }
    vyn::asoundSetNextEndpoint(nullptr);
  }
  // 8./9. Callbacks, then start the outputs.
  session.setAudioFrameCallback(&on_frame, nullptr);
  session.setAudioStateCallback(&on_state, nullptr);
  g_audio->start();
  g_audio->onSessionStarted();
  if (g_prompt) {
    g_prompt->start();
    g_prompt->onSessionStarted();
  }
  // 10. Microphone.
  if (glue.micOff) {
    printf("AA_MIC off (VYN_MIC=0)\n");
  } else {
    g_mic.gain = glue.micGain;
    g_mic.session = &session;
    pthread_mutex_lock(&g_mic.lock);
    g_mic.openRequested = false;
    g_mic.stopRequested = false;
    g_mic.openRequests = 0;
    pthread_mutex_unlock(&g_mic.lock);
    if (pthread_create(&g_mic.thread, nullptr, &mic_thread, nullptr) != 0) {
      printf("AA_MIC thread not started\n");
    } else {
      g_mic.threadStarted = true;
      session.setMicRequestCallback(&on_mic_request, nullptr);
      printf("AA_MIC ready (car microphone on request, gain x%d)\n", g_mic.gain);
    }
  }
  // 11.
  printf("AA_AUDIO browser mode: connection 0x%x%s, acks %s, underflow reports %s\n", g_mediaConn,
         g_mediaConn == 0 ? " (not routed: plays only if the car already listens to input_stereo_3)"
                          : "",
         config.deferAcks ? "once played" : "on arrival", config.reportUnderflows ? "on" : "off");
  return true;
}

void shutdown() {
  if (g_mic.threadStarted) {
    pthread_mutex_lock(&g_mic.lock);
    g_mic.stopRequested = true;
    g_mic.openRequested = false;
    pthread_cond_broadcast(&g_mic.wake);
    pthread_mutex_unlock(&g_mic.lock);
    pthread_join(g_mic.thread, nullptr);
    g_mic.threadStarted = false;
  }
  end_output(g_prompt);
  if (g_audio) {
    end_output(g_audio);
    printf("AA_AUDIO stopped\n");
  }
}

}  // namespace aa_audio
