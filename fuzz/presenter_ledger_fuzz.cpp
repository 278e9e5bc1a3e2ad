// The presenter's restart ledger "gpu.restarts" (a file in the shared runtime folder) read and
// rewritten at a display loss. Bytes 0..3 of the input move the wall clock around a fixed time, the
// rest is the ledger's content. Whatever the file holds, the answer comes without undefined
// behaviour, and an allowed restart leaves a ledger of at most three numbers ending with now.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "session.h"

namespace {

struct Folder {
  Folder() {
    char tmpl[] = "/tmp/vyn-ledger-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    path = dir + "/gpu.restarts";
  }
  ~Folder() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  std::string dir, path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folder folder;
  if (size < 4) return 0;
  int32_t shift;
  std::memcpy(&shift, data, sizeof shift);
  const int64_t now = 1800000000LL + shift;
  if (FILE* f = std::fopen(folder.path.c_str(), "we")) {
    std::fwrite(data + 4, 1, size - 4, f);
    std::fclose(f);
  }
  if (restart_ledger_allow(folder.path.c_str(), now)) {
    FILE* f = std::fopen(folder.path.c_str(), "re");
    if (!f) std::abort();
    long long v = 0, last = 0;
    int lines = 0;
    while (std::fscanf(f, "%lld", &v) == 1) {
      last = v;
      ++lines;
    }
    std::fclose(f);
    if (lines < 1 || lines > 3 || last != now) std::abort();
  }
  return 0;
}
