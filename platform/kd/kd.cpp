// Stand-in for the KD library's launcher: the entry runs on a thread of its own, as on the head
// unit, and the caller waits for it. SIM_DIR/kd.log gets one line per launch.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "nv_kd.h"

namespace {

struct Launch {
  NvKdEntry entry;
  int argc;
  char** argv;
  int result;
};

void* run(void* arg) {
  Launch* l = static_cast<Launch*>(arg);
  l->result = l->entry(l->argc, l->argv);
  return nullptr;
}

}  // namespace

extern "C" int NvKdLaunch(NvKdEntry entry, int argc, char** argv) {
  if (!entry) return -1;
  if (const char* sim = std::getenv("SIM_DIR")) {
    if (FILE* f = std::fopen((std::string(sim) + "/kd.log").c_str(), "ae")) {
      std::fprintf(f, "NvKdLaunch argc %d\n", argc);
      std::fclose(f);
    }
  }
  Launch l{entry, argc, argv, -1};
  pthread_t t;
  if (pthread_create(&t, nullptr, run, &l) != 0) return -1;
  pthread_join(t, nullptr);
  return l.result;
}
