// sndlink: the car's audio connections (see sndlink.h).
#include <stdio.h>
#include <unistd.h>

#include "sndlink.h"

int main(int argc, char** argv) {
  int status = vyn::sndlink::run(argc, argv);
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}
