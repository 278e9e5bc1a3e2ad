// Test and benchmark tool of the audio core.
//
//   vyn_pcm_tool resample [options] IN OUT
//       Runs raw 16-bit little-endian PCM through one resampler in blocks of input frames.
//       Options: --engine linear|speex, --quality Q, --in-rate R, --in-channels C, --out-rate R,
//                --out-channels C, --trim PPM, --block FRAMES (default 480),
//                --report-every FRAMES (a line with the output total after each that many input
//                frames).
//   vyn_pcm_tool mix [options] OUT
//       Resamples a stereo media stream and two mono streams (guidance, system) to 48 kHz stereo
//       as the mixer thread does (rings, 10 ms read chunks) and mixes them with ducking in blocks.
//       Options: --media F --media-rate R --guidance F --system F --prompt-rate R --trim PPM
//                --engine linear|speex --quality Q --block FRAMES (default 1024).
//   OUT "-" discards the output. The last line gives the frame counts and the CPU time of the
//   conversion loop.
#include <speex/speex_resampler.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "audio_mixer.h"
#include "pcm_resampler.h"
#include "pcm_ring.h"
#include "playout_gates.h"

namespace {

struct Options {
  std::string mode;
  vyn::PcmResampler::Engine engine = vyn::PcmResampler::kSpeex;
  int quality = 5;
  uint32_t inRate = 48000, inChannels = 2, outRate = 48000, outChannels = 2;
  int trim = 0;
  uint32_t block = 0;
  uint64_t reportEvery = 0;
  std::string media, guidance, system;
  uint32_t mediaRate = 48000, promptRate = 16000;
  std::vector<std::string> files;
};

int usage(const char* why) {
  fprintf(stderr, "vyn_pcm_tool: %s\nusage: vyn_pcm_tool resample|mix [options] ...\n", why);
  return 2;
}

bool readFile(const std::string& path, std::vector<uint8_t>& data) {
  FILE* f = fopen(path.c_str(), "rbe");
  if (f == nullptr) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

double cpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

class Output {
 public:
  bool open(const std::string& path) {
    if (path == "-") return true;
    file_ = fopen(path.c_str(), "wbe");
    return file_ != nullptr;
  }
  bool write(const void* data, size_t bytes) {
    return file_ == nullptr || fwrite(data, 1, bytes, file_) == bytes;
  }
  bool close() {
    if (file_ == nullptr) return true;
    bool ok = fclose(file_) == 0;
    file_ = nullptr;
    return ok;
  }

 private:
  FILE* file_ = nullptr;
};

bool parse(int argc, char** argv, Options& o, std::string& error) {
  if (argc < 2) {
    error = "no mode";
    return false;
  }
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) {
      o.files.push_back(a);
      continue;
    }
    if (i + 1 >= argc) {
      error = "no value for " + a;
      return false;
    }
    std::string v = argv[++i];
    char* end = nullptr;
    long long n = strtoll(v.c_str(), &end, 10);
    bool number = end != v.c_str() && *end == '\0';
    if (a == "--engine") {
      if (v != "linear" && v != "speex") {
        error = "engine is linear or speex";
        return false;
      }
      o.engine = v == "linear" ? vyn::PcmResampler::kLinear : vyn::PcmResampler::kSpeex;
    } else if (a == "--media") {
      o.media = v;
    } else if (a == "--guidance") {
      o.guidance = v;
    } else if (a == "--system") {
      o.system = v;
    } else if (!number) {
      error = "not a number: " + a + " " + v;
      return false;
    } else if (a == "--quality") {
      o.quality = static_cast<int>(n);
    } else if (a == "--in-rate") {
      o.inRate = static_cast<uint32_t>(n);
    } else if (a == "--in-channels") {
      o.inChannels = static_cast<uint32_t>(n);
    } else if (a == "--out-rate") {
      o.outRate = static_cast<uint32_t>(n);
    } else if (a == "--out-channels") {
      o.outChannels = static_cast<uint32_t>(n);
    } else if (a == "--trim") {
      o.trim = static_cast<int>(n);
    } else if (a == "--block") {
      o.block = static_cast<uint32_t>(n);
    } else if (a == "--report-every") {
      o.reportEvery = static_cast<uint64_t>(n);
    } else if (a == "--media-rate") {
      o.mediaRate = static_cast<uint32_t>(n);
    } else if (a == "--prompt-rate") {
      o.promptRate = static_cast<uint32_t>(n);
    } else {
      error = "unknown option " + a;
      return false;
    }
  }
  return true;
}

int resample(const Options& o) {
  if (o.files.size() != 2) return usage("resample needs IN and OUT");
  std::vector<uint8_t> in;
  if (!readFile(o.files[0], in)) return usage(("cannot read " + o.files[0]).c_str());
  Output out;
  if (!out.open(o.files[1])) return usage(("cannot write " + o.files[1]).c_str());
  vyn::PcmResampler r;
  r.setEngine(o.engine, o.quality);
  r.configure(o.inRate, o.inChannels, o.outRate, o.outChannels);
  r.setTrimPpm(o.trim);
  const uint32_t frameBytes = 2 * r.inChannels();
  const uint32_t block = o.block == 0 ? 480 : o.block;
  const uint64_t frames = in.size() / frameBytes;
  std::vector<uint8_t> converted;
  double cpu = 0;
  uint64_t nextReport = o.reportEvery;
  for (uint64_t at = 0; at < frames;) {
    uint64_t n = frames - at < block ? frames - at : block;
    if (o.reportEvery != 0 && at + n > nextReport) n = nextReport - at;
    converted.clear();
    double t = cpuMs();
    r.processBytes(&in[at * frameBytes], static_cast<uint32_t>(n * frameBytes), converted);
    cpu += cpuMs() - t;
    if (!out.write(converted.data(), converted.size())) return usage("write failed");
    at += n;
    if (o.reportEvery != 0 && at == nextReport) {
      printf("after %llu input frames: %llu output frames\n", (unsigned long long)at,
             (unsigned long long)r.outputFrames());
      nextReport += o.reportEvery;
    }
  }
  if (!out.close()) return usage("write failed");
  int latency = 0;
  if (r.speexState() != nullptr) latency = speex_resampler_get_output_latency(r.speexState());
  else if (!r.passthrough()) latency = static_cast<int>((r.outRate() + r.inRate() - 1) / r.inRate());
  printf("in=%llu out=%llu latency=%d engine=%s cpu_ms=%.3f\n",
         (unsigned long long)r.inputFrames(), (unsigned long long)r.outputFrames(), latency,
         r.engine() == vyn::PcmResampler::kSpeex ? "speex" : "linear", cpu);
  return 0;
}

// One stream as the mixer thread sees it: the phone's bytes arrive in a ring, the mixer reads
// 10 ms chunks through the resampler into a vector of converted samples.
struct Stream {
  std::vector<uint8_t> source;
  size_t sent = 0;
  vyn::PcmRing ring{256 * 1024};
  vyn::PcmResampler resampler;
  std::vector<uint8_t> resampled;  // converted bytes, 48 kHz stereo
  std::vector<uint8_t> chunk;
  std::vector<int16_t> block;
  uint32_t rate = 48000, channels = 2;
  bool present = false;

  // The phone sends 20 ms packets as long as the ring has room for them.
  void feed() {
    const size_t packet = static_cast<size_t>(rate) / 50 * 2 * channels;
    while (sent < source.size() && ring.size() + packet <= ring.capacity()) {
      size_t n = source.size() - sent < packet ? source.size() - sent : packet;
      ring.write(&source[sent], static_cast<uint32_t>(n));
      sent += n;
    }
  }
  bool done() const { return sent >= source.size() && ring.size() == 0 && resampled.empty(); }
  // Fills `block` with `frames` stereo frames; returns whether any sample is audible.
  bool pull(uint32_t frames, bool* got) {
    const size_t want = static_cast<size_t>(frames) * 4;
    const uint32_t chunkBytes = vyn::pcmChunkBytes(rate, channels, 10, 1920);
    chunk.resize(chunkBytes);
    while (resampled.size() < want) {
      uint32_t n = ring.read(chunk.data(), chunkBytes);
      if (n == 0) break;
      resampler.processBytes(chunk.data(), n, resampled);
    }
    size_t take = resampled.size() < want ? resampled.size() : want;
    block.assign(static_cast<size_t>(frames) * 2, 0);
    memcpy(block.data(), resampled.data(), take);
    resampled.erase(resampled.begin(), resampled.begin() + take);
    *got = take != 0;
    for (size_t i = 0; i < take / 2; ++i)
      if (block[i] > 64 || block[i] < -64) return true;
    return false;
  }
};

int mix(const Options& o) {
  if (o.files.size() != 1) return usage("mix needs OUT");
  Stream streams[3];
  const std::string* names[3] = {&o.media, &o.guidance, &o.system};
  for (int s = 0; s < 3; ++s) {
    Stream& st = streams[s];
    st.rate = s == 0 ? o.mediaRate : o.promptRate;
    st.channels = s == 0 ? 2 : 1;
    st.present = !names[s]->empty();
    if (st.present && !readFile(*names[s], st.source))
      return usage(("cannot read " + *names[s]).c_str());
    st.resampler.setEngine(o.engine, o.quality);
    st.resampler.configure(st.rate, st.channels, 48000, 2);
  }
  streams[0].resampler.setTrimPpm(o.trim);
  Output out;
  if (!out.open(o.files[0])) return usage(("cannot write " + o.files[0]).c_str());
  vyn::AudioMixer mixer;
  mixer.configure(48000, 2, vyn::DuckConfig());
  const uint32_t frames = o.block == 0 ? 1024 : o.block;
  std::vector<int16_t> mixed(static_cast<size_t>(frames) * 2);
  uint64_t blocks = 0;
  double cpu = 0;
  for (;;) {
    bool all = true;
    for (Stream& st : streams) {
      st.feed();
      all = all && st.done();
    }
    if (all) break;
    double t = cpuMs();
    bool got[3] = {false, false, false};
    bool audible[3] = {false, false, false};
    for (int s = 0; s < 3; ++s) audible[s] = streams[s].pull(frames, &got[s]);
    mixer.mix(got[0] ? streams[0].block.data() : nullptr,
              got[1] ? streams[1].block.data() : nullptr,
              got[2] ? streams[2].block.data() : nullptr, frames, audible[1] || audible[2],
              mixed.data());
    cpu += cpuMs() - t;
    if (!out.write(mixed.data(), mixed.size() * 2)) return usage("write failed");
    ++blocks;
  }
  if (!out.close()) return usage("write failed");
  printf("blocks=%llu frames=%llu media_in=%llu media_out=%llu engine=%s cpu_ms=%.3f\n",
         (unsigned long long)blocks, (unsigned long long)(blocks * frames),
         (unsigned long long)streams[0].resampler.inputFrames(),
         (unsigned long long)streams[0].resampler.outputFrames(),
         streams[0].resampler.engine() == vyn::PcmResampler::kSpeex ? "speex" : "linear", cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string error;
  if (!parse(argc, argv, o, error)) return usage(error.c_str());
  if (o.mode == "resample") return resample(o);
  if (o.mode == "mix") return mix(o);
  return usage("mode is resample or mix");
}
