// vyn_h264_trace FILE: what the access-unit parser stores for each access unit of an Annex-B file.
#include <cstdio>
#include <iostream>

#include "h264_streams.h"
#include "vyn_h264_trace.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vyn_h264_trace FILE\n");
    return 2;
  }
  vyn::test::Bytes data = vyn::test::readBytes(argv[1]);
  if (data.empty()) {
    std::fprintf(stderr, "vyn_h264_trace: cannot read %s\n", argv[1]);
    return 1;
  }
  vyn::test::traceH264(data, std::cout);
  return 0;
}
