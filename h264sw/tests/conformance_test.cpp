// The Baseline conformance streams of the shared test data through h264sw_dec, pictures in
// output order (reordering on), cropped by the active sequence parameter set: the MD5 of all
// pictures and their number equal the MANIFEST's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox_runner.h"
#include "shell_command.h"

namespace {

std::string testDataDir() {
  std::vector<std::string> candidates;
  if (const char* e = std::getenv("VYN_H264_TESTDATA")) candidates.push_back(e);
  candidates.push_back(vyn::test::sourceDir() + "/../shared/testdata/h264");
  candidates.push_back(vyn::test::sourceDir() + "/../../shared/testdata/h264");
  candidates.push_back("/work/shared/testdata/h264");
  for (const std::string& c : candidates) {
    struct stat st;
    if (stat((c + "/MANIFEST").c_str(), &st) == 0) return c;
  }
  return "";
}

std::string run(const std::string& cmd) { return vyn::test::runCommand(cmd).out; }

// "<md5> <pictures>" from h264sw_dec's "all" line, or the whole output when it has none.
std::string decodeAll(const std::string& path, const std::string& opts) {
  const std::string out =
      run(std::string(H264SW_DEC_PATH) + " --reorder --cropped " + opts + " '" + path + "' 2>&1");
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("all ", 0) == 0) return line.substr(4);
  }
  return out;
}

// Streams with a left crop that is not a multiple of the chroma alignment: ffmpeg's default
// decode keeps those columns, so the --keep-left form is also compared with it.
const std::map<std::string, std::string> kUnalignedLeftCrop = {
    {"CVFC1_Sony_C.jsv", "left crop of 26 columns"},
};

TEST(H264swConformance, EveryManifestStreamIsBitExact) {
  const std::string dir = testDataDir();
  if (dir.empty()) GTEST_SKIP() << "no conformance streams (set VYN_H264_TESTDATA)";
  std::ifstream manifest(dir + "/MANIFEST");
  std::string line;
  int streams = 0;
  while (std::getline(manifest, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string file, md5;
    int width = 0, height = 0, frames = 0;
    fields >> file >> width >> height >> frames >> md5;
    ASSERT_FALSE(md5.empty()) << line;
    SCOPED_TRACE(file);
    ++streams;
    const std::string path = dir + "/" + file;
    const std::string expected = md5 + " " + std::to_string(frames);
    EXPECT_EQ(decodeAll(path, ""), expected);
    auto special = kUnalignedLeftCrop.find(file);
    if (special == kUnalignedLeftCrop.end()) continue;
    SCOPED_TRACE(special->second);
    const std::string ffmpeg =
        run("ffmpeg -v error -threads 1 -i '" + path +
            "' -f rawvideo -pix_fmt yuv420p - | md5sum | cut -d' ' -f1");
    ASSERT_EQ(ffmpeg.size(), 33u) << ffmpeg;
    EXPECT_EQ(decodeAll(path, "--keep-left"), ffmpeg.substr(0, 32) + " " + std::to_string(frames));
  }
  EXPECT_EQ(streams, 27);
}

}  // namespace
