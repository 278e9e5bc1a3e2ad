// vyn_hwvideo: the car's video connection for the media player's picture (see hwvideo.h).
#include <stdio.h>
#include <unistd.h>

#include "hwvideo.h"

int main(int argc, char** argv) {
  int status = vyn::hwvideo::run(argc, argv);
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}
