// PNG artefacts of the cluster's pictures (test equipment): written under the build tree and read
// back by ffmpeg, an independent decoder, which must give exactly the pixels that were written.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vyn::sim {

// "<build tree>/artefacts/cluster" (made when missing).
std::string clusterArtefactDir();

// The RGBA bytes that ffmpeg decodes from a PNG file; false (with ffmpeg's complaint) when it
// cannot.
bool ffmpegRgba(const std::string& path, std::string* rgba, std::string* why);

// The pixels (0xAARRGGBB) that ffmpeg decodes from a PNG of width x height; false (with why) when
// it cannot or the size differs.
bool ffmpegArgb(const std::string& path, int width, int height, std::vector<uint32_t>* argb,
                std::string* why);

struct PngArtefact {
  std::string name;  // file name ending in ".png"
  int width;
  int height;
  std::vector<uint32_t> argb;
};

// Writes the pictures into the artefact folder and checks, with one run of ffmpeg for all of
// them, that each decodes back to exactly its pixels. Empty on success, else what went wrong.
std::string writeCheckedPngs(const std::vector<PngArtefact>& pictures);
std::string writeCheckedPng(const std::string& name, int width, int height,
                            const std::vector<uint32_t>& argb);

}  // namespace vyn::sim
