// The option record: defaults, the environment the supervisor sets, then the command line.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cp_util.h"
#include "vyn_number.h"

cp_options g_opt;

namespace {

const char kCpUsage[] =
    "usage: vyn_carplay [--stop-after usb|iap2|net|airplay|video [--seconds N]] [--pcap FILE] "
    "[--dump FILE] [--audio-dump DIR] [--no-audio] [--no-mic] [--fps N] [--knob-invert] "
    "[--state DIR] [--fifo PATH|none] [--input PATH]\n";

const char* const kStepNames[] = {"", "usb", "iap2", "net", "airplay", "video"};

// The phone's car audio connection, as the supervisor writes it ("%lx"); 0xF6 when unset or when
// the text is not hexadecimal as a whole.
unsigned aux_source(const char* text) {
  const unsigned fallback = 0xF6;
  if (text == nullptr || !((*text >= '0' && *text <= '9') || (*text >= 'a' && *text <= 'f') ||
                           (*text >= 'A' && *text <= 'F')))
    return fallback;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 16);
  if (errno != 0 || *end != '\0' || v > UINT_MAX) return fallback;
  return static_cast<unsigned>(v);
}

// A whole decimal number as an int; false for anything else (so "3x" and "" are no numbers).
bool whole_int(const char* text, long long* out) {
  return vyn_number(text, kVynNumWhole, INT_MIN, INT_MAX, out) == kVynNumOk;
}

int usage(FILE* err) {
  if (err != nullptr) {
    std::fputs(kCpUsage, err);
    std::fflush(err);
  }
  return CP_OPTIONS_USAGE;
}

}  // namespace

const char* cp_step_name(int step) {
  return step >= CP_STEP_USB && step <= CP_STEP_VIDEO ? kStepNames[step] : "";
}

int cp_options_parse(cp_options* out, int argc, char** argv, FILE* err) {
  cp_options o;
  const char* env = std::getenv("VYN_AA_MEDIA_OUT");
  if (env != nullptr && *env != '\0') o.media_out = env;
  env = std::getenv("VYN_AA_PROMPT_OUT");
  if (env != nullptr) o.prompt_out = env;
  o.aux_source = aux_source(std::getenv("VYN_AUX_SOURCE"));
  env = std::getenv("VYN_KNOB_INVERT");
  o.knob_invert = env != nullptr && std::strcmp(env, "1") == 0;

  long long fps = o.fps;
  long long seconds = o.stop_seconds;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Options without a value.
    if (std::strcmp(a, "--no-audio") == 0) {
      o.audio = false;
      o.mic = false;
      continue;
    }
    if (std::strcmp(a, "--no-mic") == 0) {
      o.mic = false;
      continue;
    }
    if (std::strcmp(a, "--knob-invert") == 0) {
      o.knob_invert = true;
      continue;
    }
    static const char* const kWithValue[] = {"--stop-after", "--seconds", "--pcap",  "--dump",
                                             "--audio-dump", "--state",   "--fifo",  "--input",
                                             "--fps"};
    bool known = false;
    for (const char* w : kWithValue) known = known || std::strcmp(a, w) == 0;
    if (!known || i + 1 >= argc) return usage(err);
    const char* v = argv[++i];
    if (std::strcmp(a, "--stop-after") == 0) {
      int step = CP_STEP_NONE;
      for (int s = CP_STEP_USB; s <= CP_STEP_VIDEO; ++s)
        if (std::strcmp(v, kStepNames[s]) == 0) step = s;
      if (step == CP_STEP_NONE) return usage(err);
      o.stop_after = step;
    } else if (std::strcmp(a, "--seconds") == 0) {
      if (!whole_int(v, &seconds)) return usage(err);
    } else if (std::strcmp(a, "--fps") == 0) {
      if (!whole_int(v, &fps)) return usage(err);
    } else if (std::strcmp(a, "--pcap") == 0) {
      o.pcap = v;
    } else if (std::strcmp(a, "--dump") == 0) {
      o.dump = v;
    } else if (std::strcmp(a, "--audio-dump") == 0) {
      o.audio_dump = v;
    } else if (std::strcmp(a, "--state") == 0) {
      o.state_dir = v;
    } else if (std::strcmp(a, "--fifo") == 0) {
      o.video_fifo = std::strcmp(v, "none") == 0 ? "" : v;
    } else {
      o.input_fifo = v;
    }
  }
  // Ranges are checked once every option is read: the last value of an option counts.
  if (fps < 15 || fps > 60 || seconds < 0) return usage(err);
  o.fps = static_cast<int>(fps);
  o.stop_seconds = static_cast<int>(seconds);
  *out = o;
  return CP_OPTIONS_OK;
}
