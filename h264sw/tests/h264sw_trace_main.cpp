// h264sw_trace <stream.264> [--refs]: prints the decoder's parsed header fields under FFmpeg's
// trace_headers names, or with --refs the reference pictures after every picture and the
// output order (test equipment).
#include <cstdio>
#include <cstring>

#include "h264_streams.h"
#include "header_tools.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <stream.264> [--refs]\n", argv[0]);
    return 2;
  }
  vyn::test::Bytes stream = vyn::test::readBytes(argv[1]);
  const bool refs = argc > 2 && std::strcmp(argv[2], "--refs") == 0;
  std::string out = refs ? h264sw_test::traceReferences(stream) : h264sw_test::traceHeaders(stream);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
