// vyn_carplay: one wired CarPlay session (see cp_main.h).
#include <stdio.h>
#include <unistd.h>

#include "cp_main.h"

int main(int argc, char** argv) {
  const int status = cp_main(argc, argv, nullptr);
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}
