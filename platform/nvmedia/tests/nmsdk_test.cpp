// The multimedia-library stand-in checks what the library fixes: every field of the stream
// configuration and the render parameters, and the constant arguments of each operation. A wrong
// one is refused with the library's bad-argument error and noted in $SIM_DIR/nv-refused.txt.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "nv_video.h"
#include "sandbox_runner.h"
#include "temp_dir.h"

namespace {

// The cast makes the code negative, -2147483646, to match the signed results of the calls.
constexpr int32_t kBadArg = static_cast<int32_t>(0x80000002u);

// Stands in for each entry of the callback table.
int noop() { return 0; }

// The library has no close: what it made stays for the process, reachable from here.
std::vector<void*>& g_kept = *new std::vector<void*>;

using vyn::test::readFile;

// The display configuration the presenter gives a 320x240 stream.
NvStreamConfig displayConfig() {
  // Zeroes the reserved fields as well, which VideoConfigure checks. The test cases start from
  // this accepted configuration.
  NvStreamConfig c{};
  c.width = 320;
  c.height = 240;
  c.aspect = 1.0f;
  c.rate = 30.0f;
  c.kind = 0;
  c.bitrate_lo = 50000000u;
  c.count = 4;
  c.stream_id = 5;
  return c;
}

// Parameters accepted for a display stream: two bytes set and the rest zero, including the surface
// pointer from byte 12 on.
NvRenderParams renderParams() {
  NvRenderParams p{};
  p.bytes[0] = 3;
  p.bytes[20] = 1;
  return p;
}

// Gives each test an open but unconfigured stream and its own folder, so the notes of refusals
// begin empty. The screen, however, keeps frames.txt open in the folder of its first picture; a
// second test that renders in the same process would not find its lines under its own dir_.
class Nmsdk : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SIM_DIR", dir_.path().c_str(), 1);
    // RTLD_NOW makes an unresolved symbol fail here, and RTLD_LOCAL leaves dlsym as the way to the
    // library's functions.
    lib_ = dlopen(VYN_TEST_PLATFORM_LIB "/libnmsdk.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    auto get = reinterpret_cast<INvVideo* (*)()>(dlsym(lib_, NV_GET_NV_VIDEO_SYMBOL));
    ASSERT_NE(get, nullptr);
    nv_ = get();
    ASSERT_NE(nv_, nullptr);
    ASSERT_EQ(nv_->Init(), 0);
    // Filled before VideoOpen, which receives the table through callbacks_. The table is a member,
    // so it lasts as long as the test.
    for (auto& cb : table_) cb = noop;
    ASSERT_EQ(nv_->VideoOpen(&stream_, &callbacks_, 0, ctx_), 0);
    ASSERT_NE(stream_, nullptr);
  }
  void TearDown() override {
    unsetenv("SIM_DIR");
    // The casts give the list a single element type. Buffers that a test did not create are null
    // and are kept harmlessly.
    for (void* p : {static_cast<void*>(nv_), static_cast<void*>(stream_),
                    static_cast<void*>(buffers_[0]), static_cast<void*>(buffers_[1]),
                    static_cast<void*>(buffers_[2])})
      g_kept.push_back(p);
  }

  // Returns the whole file. Comparing it with one exact line therefore also proves that a refusal
  // is noted once.
  std::string refused() const { return readFile(dir_.file("nv-refused.txt")); }

  // A configured 320x240 display stream with three bound buffers and one picture uploaded.
  void displayWithPicture() {
    // The order counts: the configuration sets the size and the buffer limit that
    // VideoStreamCreate checks, and the picture goes to a stream with bound buffers.
    NvStreamConfig c = displayConfig();
    ASSERT_EQ(nv_->VideoConfigure(stream_, &c), 0);
    for (auto& b : buffers_) ASSERT_EQ(nv_->VideoBufferCreate(&b, 320, 240, 0, 0), 0);
    ASSERT_EQ(nv_->VideoStreamCreate(stream_, buffers_, 3), 0);
    // NV12 has a luma plane and one plane of interleaved chroma, so the third pointer must be null
    // and its pitch is 0.
    const void* planes[3] = {luma_.data(), chroma_.data(), nullptr};
    const int32_t pitches[3] = {320, 320, 0};
    ASSERT_EQ(nv_->VideoFrame(stream_, kNvFormatNV12, planes, pitches, 33333, 3, 0), 0);
  }

  vyn::test::TempDir dir_{"vyn-nmsdk"};
  void* lib_ = nullptr;
  INvVideo* nv_ = nullptr;
  NvCallback table_[32] = {};
  NvCallbackRecord callbacks_{table_};
  uint8_t ctx_[32] = {};
  NvStream* stream_ = nullptr;
  NvBuffer* buffers_[3] = {};
  std::vector<uint8_t> luma_ = std::vector<uint8_t>(320 * 240, 0x50);
  // 160 Cb/Cr pairs a row make 320 bytes, and there are half as many rows as in luma: 320 * 120 =
  // 38400 bytes.
  std::vector<uint8_t> chroma_ = std::vector<uint8_t>(320 * 120, 0x80);
};

// One edit to the accepted configuration and the text expected after "VideoConfigure: ".
struct ConfigCase {
  const char* what;
  std::function<void(NvStreamConfig&)> change;
  const char* noted;  // nullptr: accepted
};

TEST_F(Nmsdk, StreamConfigurationFieldsAreCheckedOneByOne) {
  // Apart from the accepted streams, each case breaks one rule, so the note can come from that
  // rule alone. The high word of the bit rate counts as 2^32: 4294967296 + 50000000 gives the
  // 4344967296 in its note. The buffer count is judged together with the kind, hence 3 for kind 0
  // and 4 for kind 3.
  const ConfigCase cases[] = {
      {"the presenter's display stream", [](NvStreamConfig&) {}, nullptr},
      {"the dummy stream", [](NvStreamConfig& c) { c.width = c.height = 64; c.count = 2; c.stream_id = 7; }, nullptr},
      {"a decoding stream", [](NvStreamConfig& c) { c.kind = 3; c.count = 16; }, nullptr},
      {"aspect", [](NvStreamConfig& c) { c.aspect = 1.5f; }, "aspect 1.5, not 1"},
      {"aspect left 0", [](NvStreamConfig& c) { c.aspect = 0.0f; }, "aspect 0, not 1"},
      {"rate", [](NvStreamConfig& c) { c.rate = 60.0f; }, "rate 60, not 30"},
      {"kind", [](NvStreamConfig& c) { c.kind = 1; }, "kind 1"},
      {"bit rate", [](NvStreamConfig& c) { c.bitrate_lo = 5000000u; }, "bit rate 5000000, not 50000000"},
      {"bit rate's high word", [](NvStreamConfig& c) { c.bitrate_hi = 1; }, "bit rate 4344967296, not 50000000"},
      {"display buffer count", [](NvStreamConfig& c) { c.count = 3; }, "count 3 for kind 0"},
      {"decoder surfaces", [](NvStreamConfig& c) { c.kind = 3; c.count = 4; }, "count 4 for kind 3"},
      {"byte 16", [](NvStreamConfig& c) { c.reserved16 = 1; }, "byte 16 not 0"},
      {"byte 28", [](NvStreamConfig& c) { c.reserved24[1] = 9; }, "byte 28 not 0"},
      {"size", [](NvStreamConfig& c) { c.width = 8; }, "size 8x240 out of range"},
  };
  for (const ConfigCase& k : cases) {
    SCOPED_TRACE(k.what);
    // Empties the record between cases, so that refused() returns this case's note only.
    ASSERT_TRUE(vyn::test::removeTree(dir_.file("nv-refused.txt")));
    NvStreamConfig c = displayConfig();
    k.change(c);
    // The same stream is configured again and again; a refusal must not stop a later case from
    // being judged on its own fields.
    int32_t r = nv_->VideoConfigure(stream_, &c);
    if (!k.noted) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(refused(), "");
    } else {
      EXPECT_EQ(r, kBadArg);
      // An exact match, line end included: a second note or different wording fails.
      EXPECT_EQ(refused(), std::string("VideoConfigure: ") + k.noted + "\n");
    }
  }
}

TEST_F(Nmsdk, RenderParametersAreCheckedByteByByte) {
  // The stream is complete and has a picture, so the changed byte is the one reason left for a
  // refusal.
  displayWithPicture();
  // Byte 13 lies inside the surface pointer that begins at 12: one nonzero byte there makes the
  // pointer non-null, and a display stream may not name a decoded surface.
  struct Case {
    const char* what;
    std::function<void(NvRenderParams&)> change;
    const char* noted;
  } cases[] = {
      {"byte 0", [](NvRenderParams& p) { p.bytes[0] = 2; }, "byte 0 is 2, not 3"},
      {"byte 20", [](NvRenderParams& p) { p.bytes[20] = 0; }, "byte 20 is 0, not 1"},
      {"a surface at 12", [](NvRenderParams& p) { p.bytes[13] = 1; }, "a decoded surface on a display stream"},
      {"byte 21", [](NvRenderParams& p) { p.bytes[21] = 1; }, "byte 21 is 1, not 0"},
      {"byte 63", [](NvRenderParams& p) { p.bytes[63] = 7; }, "byte 63 is 7, not 0"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(vyn::test::removeTree(dir_.file("nv-refused.txt")));
    NvRenderParams p = renderParams();
    k.change(p);
    EXPECT_EQ(nv_->VideoRenderFrame(buffers_[0], stream_, &p), kBadArg);
    EXPECT_EQ(refused(), std::string("VideoRenderFrame: ") + k.noted + "\n");
  }
  // Checked before the good call below, which writes the first line.
  EXPECT_EQ(readFile(dir_.file("screen/frames.txt")), "") << "nothing refused reaches the screen";
  // The counterpart: unchanged parameters do reach the screen, so the empty file above was due to
  // the refusals and not to a screen that records nothing.
  NvRenderParams good = renderParams();
  EXPECT_EQ(nv_->VideoRenderFrame(buffers_[1], stream_, &good), 0);
  EXPECT_NE(readFile(dir_.file("screen/frames.txt")), "");
}

// Goes through the calls in the order a player makes them: open, buffers, binding, frames, and
// last the mixer. Setup that must succeed stands between the groups of refused calls.
TEST_F(Nmsdk, ConstantArgumentsAndBindingsAreChecked) {
  NvStreamConfig c = displayConfig();
  ASSERT_EQ(nv_->VideoConfigure(stream_, &c), 0);
  NvBuffer* small = nullptr;
  ASSERT_EQ(nv_->VideoBufferCreate(&small, 64, 64, 0, 0), 0);
  for (auto& b : buffers_) ASSERT_EQ(nv_->VideoBufferCreate(&b, 320, 240, 0, 0), 0);
  // Repeats the three buffers to get five entries of the right size, so only the count, 5 against
  // the configured 4, is wrong.
  NvBuffer* five[5] = {buffers_[0], buffers_[1], buffers_[2], buffers_[0], buffers_[1]};
  // The first buffer fits; the note must name index 1, the 64x64 one.
  NvBuffer* mixed[2] = {buffers_[0], small};
  const void* nv12[3] = {luma_.data(), chroma_.data(), nullptr};
  const void* three_planes[3] = {luma_.data(), chroma_.data(), chroma_.data()};
  const int32_t pitches[3] = {320, 320, 0};
  // A luma pitch of 300 cannot hold a row of 320 pixels.
  const int32_t narrow[3] = {300, 320, 0};
  NvStream* other = nullptr;
  uint8_t ctx[32];
  NvBuffer* out = nullptr;
  // 330 columns from 0 reach past the stream's width of 320, while the height fits.
  NvRect outside{0, 0, 330, 240};
  // The lambdas capture by reference and run only in the loop below, so the locals they use must
  // stay in scope until then.
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    const char* noted;
  } cases[] = {
      {"VideoOpen's 0", [&] { return nv_->VideoOpen(&other, &callbacks_, 1, ctx); },
       "VideoOpen: argument 3 is 1, not 0"},
      {"VideoBufferCreate's zeros", [&] { return nv_->VideoBufferCreate(&out, 320, 240, 0, 1); },
       "VideoBufferCreate: arguments after the size are 0 1, not 0 0"},
      {"more buffers than configured", [&] { return nv_->VideoStreamCreate(stream_, five, 5); },
       "VideoStreamCreate: 5 buffers for a stream configured for 4"},
      {"a buffer of another size", [&] { return nv_->VideoStreamCreate(stream_, mixed, 2); },
       "VideoStreamCreate: buffer 1 is 64x64, the stream 320x240"},
      {"a source outside the stream", [&] { return nv_->SetVideoSource(stream_, &outside); },
       "SetVideoSource: 0,0 330x240 outside the stream's 320x240"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(vyn::test::removeTree(dir_.file("nv-refused.txt")));
    EXPECT_EQ(k.call(), kBadArg);
    EXPECT_EQ(refused(), std::string(k.noted) + "\n");
  }
  // Binds the proper buffers after the refused attempts, which shows that those left the stream
  // usable. The frame cases then run on a bound stream.
  ASSERT_EQ(nv_->VideoStreamCreate(stream_, buffers_, 3), 0);
  // Each call differs from the accepted one after the loop in a single argument.
  struct FrameCase {
    const char* what;
    std::function<int32_t()> call;
    const char* noted;
  } frames[] = {
      {"the 3 after the time",
       [&] { return nv_->VideoFrame(stream_, kNvFormatNV12, nv12, pitches, 0, 2, 0); },
       "VideoFrame: arguments after the time are 2 0, not 3 0"},
      {"the 0 after the time",
       [&] { return nv_->VideoFrame(stream_, kNvFormatNV12, nv12, pitches, 0, 3, 1); },
       "VideoFrame: arguments after the time are 3 1, not 3 0"},
      {"a third NV12 plane",
       [&] { return nv_->VideoFrame(stream_, kNvFormatNV12, three_planes, pitches, 0, 3, 0); },
       "VideoFrame: a third plane for NV12"},
      {"a pitch below the width",
       [&] { return nv_->VideoFrame(stream_, kNvFormatNV12, nv12, narrow, 0, 3, 0); },
       "VideoFrame: luma pitch 300 below the width 320"},
      {"a format", [&] { return nv_->VideoFrame(stream_, 3, nv12, pitches, 0, 3, 0); },
       "VideoFrame: format 3"},
  };
  for (const auto& k : frames) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(vyn::test::removeTree(dir_.file("nv-refused.txt")));
    EXPECT_EQ(k.call(), kBadArg);
    EXPECT_EQ(refused(), std::string(k.noted) + "\n");
  }
  // The same call with nothing changed must pass; otherwise the refusals above would prove little.
  EXPECT_EQ(nv_->VideoFrame(stream_, kNvFormatNV12, nv12, pitches, 0, 3, 0), 0);

  // The mixer: the instance's device, zeros and one layer.
  using MixerCreate = void* (*)(void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
  using Destroy = void (*)(void*);
  auto create = reinterpret_cast<MixerCreate>(dlsym(lib_, "NVVAVideoMixerCreate"));
  auto destroy = reinterpret_cast<Destroy>(dlsym(lib_, "NVVADeviceObjectDestroy"));
  ASSERT_NE(create, nullptr);
  ASSERT_NE(destroy, nullptr);
  void* device = nullptr;
  // Copies the device pointer out of the instance at a fixed byte offset, since the mixer
  // functions take the device and not the instance.
  std::memcpy(&device, reinterpret_cast<uint8_t*>(nv_) + kNvInstanceDevice, sizeof device);
  // Two layers are refused, then a nonzero second argument; the mixer functions report this with a
  // null result instead of an error code.
  EXPECT_EQ(create(device, 0, 320, 240, 0, 2), nullptr);
  EXPECT_EQ(create(device, 1, 320, 240, 0, 1), nullptr);
  void* mixer = create(device, 0, 320, 240, 0, 1);
  EXPECT_NE(mixer, nullptr);
  // Unlike streams and buffers, a mixer can be destroyed, so it does not go into g_kept.
  destroy(mixer);
  // TearDown() keeps the fixture's members only; these locals have to be added here.
  g_kept.push_back(small);
  g_kept.push_back(other);
}

}  // namespace
