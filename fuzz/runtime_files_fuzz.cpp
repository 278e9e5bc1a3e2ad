// The readers of the files that configure the programs from their runtime folder, which anyone
// who can write there controls: the supervisor's "peer.pin", "shadow.path", "wal.args" and
// "aa-audio", the switch numbers and words, and the stored ClientHello of vyn_aa_native.
//
// Byte 0 of the input chooses the file, the rest is its content; the reader runs in a private
// temporary folder. What each reader gives back must keep its promise: a pin is "chain" or
// "sha256:" with 64 characters, a shadow path is under /fs/usb0/ or /fs/pfs0/, the words hold no
// blank and are at most 14, a switch word fits its buffer and holds no blank, a ClientHello that
// loads is the file.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "aa_entry.h"
#include "sv_discovery.h"
#include "sv_start.h"
#include "vyn_files.h"

namespace {

#define check(ok)                                                    \
  do {                                                               \
    if (!(ok)) {                                                     \
      std::fprintf(stderr, "runtime_files_fuzz: %s fails\n", #ok);  \
      std::abort();                                                  \
    }                                                                \
  } while (0)

const char* const kFiles[] = {"peer.pin", "shadow.path", "wal.args", "aa-audio",
                              "n1280.window", "switch.word", "hello.bin"};

struct Folder {
  Folder() {
    char tmpl[] = "/tmp/vyn-runtime-fuzz-XXXXXX";
    if (!mkdtemp(tmpl) || chdir(tmpl) != 0) std::abort();
    path = tmpl;
    // The audio choice prints its lines: keep the fuzzer's output readable.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  }
  ~Folder() {
    for (const char* f : kFiles) unlink(f);
    if (chdir("/") == 0) rmdir(path.c_str());
  }
  std::string path;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folder folder;
  if (size == 0) return 0;
  const size_t which = data[0] % (sizeof kFiles / sizeof kFiles[0]);
  const char* name = kFiles[which];
  for (const char* f : kFiles) unlink(f);
  if (FILE* f = std::fopen(name, "we")) {
    if (size > 1) std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
  }
  switch (which) {
    case 0: {
      std::string pin = sv_peer_pin();
      check(pin == "chain" || (pin.size() == 71 && pin.compare(0, 7, "sha256:") == 0));
      break;
    }
    case 1: {
      std::string p = sv_shadow_path();
      check(p.empty() || p.compare(0, 9, "/fs/usb0/") == 0 || p.compare(0, 9, "/fs/pfs0/") == 0);
      check(p.find('\n') == std::string::npos);
      break;
    }
    case 2: {
      std::vector<std::string> words = sv_wal_args();
      check(words.size() <= 14);
      for (const std::string& w : words) {
        check(!w.empty());
        for (char c : w) check(c != ' ' && c != '\t' && c != '\n');
      }
      break;
    }
    case 3:
      set_audio_mode();
      break;
    case 4:
      vyn_switch_number(name, -7);
      break;
    case 5: {
      char word[16];
      if (vyn_switch_word(name, word, sizeof word)) {
        size_t n = std::strlen(word);
        check(n > 0 && n < sizeof word);
        for (size_t i = 0; i < n; ++i) check(!blank(word[i]));
      } else {
        check(word[0] == '\0');
      }
      break;
    }
    default: {
      uint8_t hello[vyn::aa_entry::kHelloMax];
      size_t n = 0;
      if (vyn::aa_entry::load_hello(name, hello, &n)) {
        check(n == size - 1 && (n == 0 || std::memcmp(hello, data + 1, n) == 0));
        vyn::aa_entry::valid_hello(hello, n);
      } else {
        check(size - 1 > vyn::aa_entry::kHelloMax || size == 1);
      }
      break;
    }
  }
  return 0;
}
