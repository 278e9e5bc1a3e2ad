// Stand-alone driver for fuzz targets when the compiler has no libFuzzer (g++): replays every file
// of the corpus, then runs a bounded number of deterministic random mutations of them.
//   usage: <target> [corpus-dir-or-file ...] [-runs=N]
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Loads the named files into memory, hands them to the linked target unchanged, then feeds it
// edited copies. An edited input starts from a fresh copy of a corpus entry, so edits never pile
// up across runs. The target signals a fault by ending the process, so the closing line prints
// only when no input did.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void collect(const std::string& path, std::vector<std::string>* out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(path.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
      // Skips "." and "..", without which the recursion would re-enter the same directory; hidden
      // files are left out too.
      if (e->d_name[0] == '.') continue;
      collect(path + "/" + e->d_name, out);
    }
    closedir(d);
    return;
  }
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  out->push_back(s.str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> corpus;
  long runs = 20000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-runs=", 6) == 0) {
      // Text that is not a number gives 0, which leaves just the corpus replay.
      runs = std::strtol(argv[i] + 6, nullptr, 10);
    } else if (argv[i][0] != '-') {
      collect(argv[i], &corpus);
    }
  }
  for (const std::string& c : corpus)
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(c.data()), c.size());
  // Keeps the modulo below from dividing by zero; with no corpus, mutations grow from an empty
  // string.
  if (corpus.empty()) corpus.emplace_back();
  // The fixed seed repeats the same edits as long as the corpus loads in the same order.
  std::mt19937 rng(12345);
  for (long r = 0; r < runs; ++r) {
    std::string in = corpus[rng() % corpus.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0:
          if (!in.empty()) in[rng() % in.size()] = static_cast<char>(rng());
          break;
        case 1:
          in.insert(in.begin() + static_cast<long>(in.empty() ? 0 : rng() % (in.size() + 1)),
                    static_cast<char>(rng()));
          break;
        case 2:
          // The count is clipped at the end: position 5 of 8 bytes with count 16 removes 3.
          if (!in.empty()) in.erase(rng() % in.size(), 1 + rng() % 16);
          break;
        case 3:
          if (!in.empty()) in.resize(rng() % (in.size() + 1));
          break;
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  }
  std::printf("fuzz: %zu corpus inputs, %ld mutations, no fault\n", corpus.size(), runs);
  return 0;
}
