// The stand-in's graphics-unit decoder: it decodes what a caller hands VideoDecode (the picture's
// slices and the picture parameters of the presenter's own parser) into pictures equal to
// ffmpeg's, and its reference check catches what a caller's bookkeeping gets wrong.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "h264_streams.h"
#include "nv_video.h"
#include "sandbox_runner.h"
#include "temp_dir.h"
#include "vyn_h264.h"

namespace {

using vyn::test::Bytes;

// Fills the callback table in open(), so that each entry points at something callable.
int noop() { return 0; }

// Allocated and never freed, so the list outlives static destruction and keeps the library's
// objects reachable until the process ends.
std::vector<void*>& g_kept = *new std::vector<void*>;

using vyn::test::readFile;

// Access units: a new one at each slice that begins a picture (first_mb_in_slice 0), parameter
// sets going with the picture after them.
std::vector<Bytes> accessUnits(const Bytes& stream) {
  // Starts with one empty unit so that back() is valid from the first NAL on; an empty stream
  // therefore yields a single empty unit.
  std::vector<Bytes> aus(1);
  bool vcl = false;
  for (const Bytes& n : vyn::test::splitNals(stream)) {
    int type = vyn::test::nalType(n);
    // Length of the start code: 3 for 00 00 01, otherwise 4 for 00 00 00 01. The NAL header byte
    // sits at `h` and the payload begins at h + 1.
    size_t h = (n.size() > 3 && n[2] == 1) ? 3 : 4;
    // first_mb_in_slice is the first Exp-Golomb value of the slice header. Zero is coded as a
    // single 1 bit, so the top bit is set; 1 is coded 010 and leaves it clear.
    bool first_slice = (type == 1 || type == 5) && n.size() > h + 1 && (n[h + 1] & 0x80);
    // Only a unit that already has a slice is closed. SPS, PPS, slice, slice, SPS thus splits
    // before the second SPS, and parameter sets in a row stay together.
    if (vcl && (type == 7 || type == 8 || type == 9 || first_slice)) {
      aus.emplace_back();
      vcl = false;
    }
    // A delimiter may close the unit before it but is itself left out of the data.
    if (type == 9) continue;
    aus.back().insert(aus.back().end(), n.begin(), n.end());
    if (type == 1 || type == 5) vcl = true;
  }
  return aus;
}

NvStreamConfig decoderConfig(uint32_t w, uint32_t h) {
  NvStreamConfig c{};
  c.width = w;
  c.height = h;
  c.aspect = 1.0f;
  c.rate = 30.0f;
  c.kind = 3;
  c.bitrate_lo = 50000000u;
  c.count = 16;
  c.stream_id = 9;
  return c;
}

// Copies the word out, so `off` needs no alignment. counter() turns such words back into pointers,
// which presumes 32-bit addresses.
uint32_t peekWord(const void* base, size_t off) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(base) + off, sizeof v);
  return v;
}

// What a caller may get wrong, applied to each picture's parameters before the call.
struct Tamper {
  // `change` runs just before VideoDecode. It may edit the parameters, choose the output surface
  // by setting `out`, and look at the surfaces of earlier pictures in `table`.
  const char* what;
  std::function<void(vyn_h264_pic&, NvSurface*& out, const NvRefSurface* table)> change;
};

class NmDecoder : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SIM_DIR", dir_.path().c_str(), 1);
    clearScreen();
    // Notes of an earlier test would otherwise count against this one, as the folder is the same.
    for (const char* f : {"nv-mismatch.txt", "nv-refused.txt", "nv-decode.txt"})
      std::remove(dir_.file(f).c_str());
    lib_ = dlopen(VYN_TEST_PLATFORM_LIB "/libnmsdk.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    get_ = reinterpret_cast<INvVideo* (*)()>(dlsym(lib_, NV_GET_NV_VIDEO_SYMBOL));
    ASSERT_NE(get_, nullptr);
  }
  void TearDown() override {
    // The variables are process-wide; an injected fault left set would carry over into the next
    // test.
    for (const char* v : {"SIM_DIR", "SIM_NV_NO_SURFACE", "SIM_NV_PDEC_STOP",
                          "SIM_NV_PDEC_LATER_MS", "SIM_NV_NO_INTERNALS"})
      unsetenv(v);
  }

  // A decoding stream of w x h with three display buffers bound.
  void open(uint32_t w, uint32_t h) {
    // May be called several times in a test: the members then refer to the newest stream, and the
    // earlier objects stay in g_kept.
    nv_ = get_();
    ASSERT_NE(nv_, nullptr);
    g_kept.push_back(nv_);
    ASSERT_EQ(nv_->Init(), 0);
    for (auto& cb : table_) cb = noop;
    ASSERT_EQ(nv_->VideoOpen(&stream_, &callbacks_, 0, ctx_), 0);
    NvStreamConfig c = decoderConfig(w, h);
    ASSERT_EQ(nv_->VideoConfigure(stream_, &c), 0);
    for (auto& b : buffers_) ASSERT_EQ(nv_->VideoBufferCreate(&b, w, h, 0, 0), 0);
    ASSERT_EQ(nv_->VideoStreamCreate(stream_, buffers_, 3), 0);
    g_kept.push_back(stream_);
    for (NvBuffer* b : buffers_) g_kept.push_back(b);
  }

  // The decoder's counters through the private fields.
  uint32_t* counter(size_t field) {
    void* context = reinterpret_cast<void*>(peekWord(stream_, kNvStreamContext));
    void* decoder = reinterpret_cast<void*>(peekWord(context, kNvContextDecoder));
    return reinterpret_cast<uint32_t*>(peekWord(decoder, field));
  }

  // Decodes every picture of `aus` as a careful caller does (the library picks the surfaces)
  // and renders each one; returns how many pictures went in.
  int decodeAll(const std::vector<Bytes>& aus, const Tamper* tamper = nullptr) {
    // The parser names slots, the library surfaces; `table` ties them together, indexed by slot.
    // Its state runs through the whole stream, so units must come in order.
    vyn_h264_state* st = new vyn_h264_state;
    vyn_h264_init(st);
    NvRefSurface table[18] = {};
    int pictures = 0;
    for (const Bytes& au : aus) {
      vyn_h264_pic pic;
      int r = vyn_h264_decode_au(st, au.data(), static_cast<uint32_t>(au.size()), &pic);
      if (r != 0) {
        // A result of 1 is accepted and the unit skipped; another nonzero result fails the test.
        // Neither counts as a picture.
        EXPECT_EQ(r, 1) << st->error;
        continue;
      }
      NvSurface* out = nullptr;
      if (tamper) tamper->change(pic, out, table);
      int32_t d = nv_->VideoDecode(stream_, pic.slices, static_cast<uint32_t>(pic.slice_count),
                                   int64_t{33333} * pictures, 0, &pic.params, table, 0, &out);
      EXPECT_EQ(d, 0);
      EXPECT_NE(out, nullptr);
      // Without a surface there is nothing to render, and the smaller return value also fails the
      // caller's count.
      if (d != 0 || !out) break;
      ++pictures;
      // Entered after the decode, so during the call the table has earlier pictures only.
      table[pic.slot] = {out, 0};
      // A picture that is not used for reference gives its slot back at once; reference slots stay
      // under the parser's control.
      if (!pic.nal_ref_idc) vyn_h264_release_slot(st, static_cast<unsigned>(pic.slot));
      NvRenderParams p{};
      p.bytes[0] = 3;
      p.bytes[20] = 1;
      // The surface pointer is stored from byte 12 on, where a display stream has zeros.
      std::memcpy(p.bytes + 12, &out, sizeof out);
      // `pictures` has already been raised, so the buffers are used in the order 1, 2, 0.
      EXPECT_EQ(nv_->VideoRenderFrame(buffers_[pictures % 3], stream_, &p), 0);
    }
    delete st;
    return pictures;
  }

  // The screen keeps its record open: emptied in place, it goes on from line 1.
  void clearScreen() {
    // Truncating keeps the file that the screen has open; after a removal, new lines would go to a
    // file that can no longer be read by name. ENOENT is normal before the first picture.
    if (truncate(dir_.file("screen/frames.txt").c_str(), 0) != 0) {
      ASSERT_EQ(errno, ENOENT);
    }
  }

  // Takes the sixth field of each line, in the order shown. A line with fewer fields is skipped,
  // so callers should compare the number of entries too.
  std::vector<std::string> shownMd5s() {
    std::vector<std::string> out;
    std::istringstream in(readFile(dir_.file("screen/frames.txt")));
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string n, id, w, h, vis, md5;
      if (f >> n >> id >> w >> h >> vis >> md5) out.push_back(md5);
    }
    return out;
  }

  std::string stream(const std::string& name, const std::string& x264, int w = 320, int h = 240,
                     int frames = 30) {
    std::string path = dir_.file(name + ".264");
    vyn::test::X264Stream s;
    s.width = w;
    s.height = h;
    s.frames = frames;
    s.x264 = x264;
    std::string why;
    EXPECT_TRUE(vyn::test::makeX264Stream(path, s, &why)) << why;
    return path;
  }

  // One folder for the process: the screen keeps its record open in the first one it was given.
  static vyn::test::TempDir& sharedDir() {
    static vyn::test::TempDir d("vyn-nmdec");
    return d;
  }
  vyn::test::TempDir& dir_ = sharedDir();
  void* lib_ = nullptr;
  INvVideo* (*get_)() = nullptr;
  INvVideo* nv_ = nullptr;
  NvCallback table_[32] = {};
  NvCallbackRecord callbacks_{table_};
  uint8_t ctx_[32] = {};
  NvStream* stream_ = nullptr;
  NvBuffer* buffers_[3] = {};
};

// Neither stream has B pictures, so decoding order is display order and the two MD5 lists can be
// compared entry by entry.
TEST_F(NmDecoder, PicturesEqualFfmpegsAndTheCountersFollow) {
  struct Case {
    const char* name;
    const char* x264;
  } cases[] = {
      {"baseline_slices", "--profile baseline --preset veryfast --keyint 12 --ref 3 --slices 3"},
      {"high_8x8dct_weightp",
       "--profile high --preset veryfast --keyint 30 --bframes 0 --8x8dct --weightp 2 --ref 3"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    clearScreen();
    std::string in = stream(k.name, k.x264);
    std::vector<std::string> ref = vyn::test::ffmpegFrameMd5s(in);
    ASSERT_EQ(ref.size(), 30u);
    // A new stream for each case, because the counters are expected to be 30 and not a running
    // total.
    open(320, 240);
    EXPECT_EQ(decodeAll(accessUnits(vyn::test::readBytes(in))), 30);
    EXPECT_EQ(shownMd5s(), ref);
    EXPECT_EQ(*counter(kNvDecoderVld), 30u);
    EXPECT_EQ(*counter(kNvDecoderPdec), 30u);
  }
  EXPECT_EQ(readFile(dir_.file("nv-mismatch.txt")), "");
  EXPECT_EQ(readFile(dir_.file("nv-refused.txt")), "");
}

// Each case spoils one thing a caller is responsible for. The decode calls still succeed; the
// fault must show either in nv-mismatch.txt or in the pictures.
TEST_F(NmDecoder, CallerFaultsAreCaught) {
  std::string in = stream("faults", "--profile baseline --preset veryfast --keyint 30 --ref 3");
  std::vector<std::string> ref = vyn::test::ffmpegFrameMd5s(in);
  std::vector<Bytes> aus = accessUnits(vyn::test::readBytes(in));
  struct Case {
    Tamper tamper;
    const char* mismatch;  // nullptr: the pictures differ, no reference is wrong
  } cases[] = {
      {{"pic_init_qp off by one",
        [](vyn_h264_pic& p, NvSurface*&, const NvRefSurface*) { ++p.params.pic_init_qp_minus26; }},
       nullptr},
      {{"a stale reference frame_num",
        [](vyn_h264_pic& p, NvSurface*&, const NvRefSurface*) {
          // Needs two references, so the first pictures pass unchanged.
          if (p.ref_count > 1) --p.params.refs[1].frame_idx;
        }},
       "the entry says frame_num"},
      {{"a reference surface reused for the new picture",
        [](vyn_h264_pic& p, NvSurface*& out, const NvRefSurface* table) {
          // Asks the library to decode into a surface that the same picture reads from. The key
          // picture has no reference and keeps the library's choice.
          if (p.ref_count > 0) out = table[p.params.refs[0].slot].surface;
        }},
       "a reference of the same picture"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tamper.what);
    clearScreen();
    std::remove(dir_.file("nv-mismatch.txt").c_str());
    open(320, 240);
    EXPECT_EQ(decodeAll(aus, &k.tamper), 30);
    std::string mismatches = readFile(dir_.file("nv-mismatch.txt"));
    if (k.mismatch) {
      EXPECT_NE(mismatches.find(k.mismatch), std::string::npos) << mismatches;
    } else {
      EXPECT_EQ(mismatches, "");
      std::vector<std::string> shown = shownMd5s();
      ASSERT_EQ(shown.size(), ref.size());
      // Compares the key picture because it depends on no other: its difference comes from the qp
      // alone, not from errors carried over by prediction.
      EXPECT_EQ(shown[0] == ref[0], false) << "the key picture itself is decoded with that qp";
    }
  }
}

TEST_F(NmDecoder, InjectedFaults) {
  std::string in = stream("inject", "--profile baseline --preset veryfast --keyint 30 --ref 1",
                          64, 64, 5);
  std::vector<Bytes> aus = accessUnits(vyn::test::readBytes(in));
  vyn_h264_state* st = new vyn_h264_state;
  // `check` runs after each decode with the picture's index from 0, while the values in the
  // environment count pictures from 1.
  struct Case {
    const char* env;
    const char* value;
    std::function<void(int i, int32_t r, NvSurface* out)> check;
  } cases[] = {
      {"SIM_NV_NO_SURFACE", "2",
       [](int i, int32_t r, NvSurface* out) {
         EXPECT_EQ(r, 0);
         EXPECT_EQ(out == nullptr, i == 1) << i;
       }},
      {"SIM_NV_PDEC_STOP", "3",
       [this](int i, int32_t, NvSurface*) {
         // With the value 3, VLD goes on 1, 2, 3, 4, 5 while PDEC stays at 2 from the second
         // picture on.
         EXPECT_EQ(*counter(kNvDecoderVld), static_cast<uint32_t>(i + 1));
         EXPECT_EQ(*counter(kNvDecoderPdec), static_cast<uint32_t>(i < 2 ? i + 1 : 2));
       }},
      {"SIM_NV_PDEC_LATER_MS", "20",
       [this](int i, int32_t, NvSurface*) {
         // Finished later, on the library's own time: wait for it (bounded).
         auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         // Polls the live counter; the expectation after the loop reports a deadline that passed.
         while (*counter(kNvDecoderPdec) < static_cast<uint32_t>(i + 1) &&
                std::chrono::steady_clock::now() < end)
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         EXPECT_EQ(*counter(kNvDecoderPdec), static_cast<uint32_t>(i + 1));
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.env);
    setenv(k.env, k.value, 1);
    open(64, 64);
    // The parser state is shared by the cases and must start afresh, since each decodes the same
    // stream from its beginning.
    vyn_h264_init(st);
    NvRefSurface table[18] = {};
    int i = 0;
    for (const Bytes& au : aus) {
      vyn_h264_pic pic;
      if (vyn_h264_decode_au(st, au.data(), static_cast<uint32_t>(au.size()), &pic) != 0) continue;
      NvSurface* out = nullptr;
      int32_t r = nv_->VideoDecode(stream_, pic.slices, static_cast<uint32_t>(pic.slice_count),
                                   int64_t{33333} * i, 0, &pic.params, table, 0, &out);
      k.check(i, r, out);
      // When no surface came back, the slot keeps its former entry.
      if (out) table[pic.slot] = {out, 0};
      if (!pic.nal_ref_idc) vyn_h264_release_slot(st, static_cast<unsigned>(pic.slot));
      ++i;
    }
    // Guards against units being skipped, which would leave checks unrun.
    EXPECT_EQ(i, 5);
    unsetenv(k.env);
  }
  delete st;
}

TEST_F(NmDecoder, WithoutInternalsTheCountersCannotBeRead) {
  setenv("SIM_NV_NO_INTERNALS", "1", 1);
  open(64, 64);
  // The word at decoder + 1400 leads into memory no read may reach: a write from it fails.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  errno = 0;
  // The kernel reads the address on the test's behalf, so unreadable memory gives EFAULT instead
  // of ending the process with a signal. The test must not dereference the pointer itself.
  EXPECT_EQ(write(fds[1], counter(kNvDecoderVld), 4), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(write(fds[1], counter(kNvDecoderPdec), 4), -1);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
