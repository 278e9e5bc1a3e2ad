// The simulated cluster's drawing state from the cluster program's own encoders: polylines as the
// drawing module made them, texts in both string forms, bitmaps, the bar, pair switches and
// clearing, and the state and picture files.
#include "hud_terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster_draw.h"
#include "cluster_font.h"
#include "cluster_encode.h"
#include "cluster_picture.h"
#include "png_check.h"
#include "sandbox_runner.h"
#include "temp_dir.h"

namespace {

namespace cl = vyn::cluster;
using vyn::sim::HudTerminal;

// Routes every call of the drawing code straight into `hud` through the call sink, with no client
// connection in between. The sink captures this fixture, so TearDown() has to remove it before the
// members are destroyed.
class Hud : public ::testing::Test {
 protected:
  void SetUp() override {
    cl::setCallSink(
        [this](uint16_t fkt, const cl::Bytes& p, uint32_t tx) { hud.handleCall(bus, fkt, p, tx); });
    // These are globals of the drawing code and outlive a test, so each test starts by setting
    // them again.
    cl::g_inst = 0x1F;
    cl::g_item = 0;
    cl::setDrawingStyle(2, 1.5);
  }
  void TearDown() override { cl::setCallSink(nullptr); }

  vyn::test::TempDir dir{"sim-hud"};
  vyn::sim::CarBus bus{dir.path()};
  HudTerminal hud{dir.path(), HudTerminal::Layout::kJ40};
};

TEST_F(Hud, PolylinesEqualTheDrawingModules) {
  const int types[] = {8, 2, 13, 19};
  for (int type : types) {
    SCOPED_TRACE(type);
    // Items pile up in an instance until it is cleared; without this the second type would be
    // compared with the shapes of both.
    cl::clearInst(0x1F);
    // The same manoeuvre is drawn twice, first into a capture as the expected value and then
    // through the sink. The sizes are asserted because the loops index both lists.
    const std::vector<cl::Shape> shapes =
        cl::captureShapes([type] { cl::drawManeuver(type, false, 0, 1000); });
    cl::g_item = 128;
    cl::drawManeuver(type, false, 0, 1000);
    const auto& items = hud.drawing().items(0x1F);
    ASSERT_EQ(shapes.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(shapes[i].style, items[i].style);
      ASSERT_EQ(shapes[i].points.size(), items[i].points.size());
      for (size_t k = 0; k < items[i].points.size(); ++k) {
        EXPECT_EQ(shapes[i].points[k].x, items[i].points[k].x);
        EXPECT_EQ(shapes[i].points[k].y, items[i].points[k].y);
      }
    }
  }
}

TEST_F(Hud, TextsBitmapsBarAndVisibility) {
  cl::g_isoText = false;
  cl::text(0x1A, "Straße");
  EXPECT_EQ("Straße", hud.inst(0x1A).text);
  cl::g_isoText = true;
  cl::text(0x1B, "12€");
  EXPECT_EQ("12€", hud.inst(0x1B).text);
  cl::g_isoText = false;
  const cl::Picture pic = cl::topLine("A66", 0);
  cl::sendCall(cl::kFktAddBitmap, cl::addBitmapPayload(0x18, 1, cl::rle32(pic.px)), cl::kTxBitmap);
  // Comparing with the source pixels covers the whole way: RLE32 encoding, payload layout and the
  // simulator's decoding.
  EXPECT_EQ(pic.px, hud.inst(0x18).bitmap);
  cl::sendCall(cl::kFktBar, cl::barPayload(0x35, 204), cl::kTxCall);
  EXPECT_EQ(204, hud.inst(0x35).bar);
  cl::visible(0x17, true);
  cl::visible(0x18, true);
  cl::visible(0x35, true);
  cl::visible(0x1F, true);
  // 0x20 was never made visible by a call of its own, so only the pair switch can have shown it.
  cl::sendCall(cl::kFktSwap, cl::swapPayload(0x1F, 0x20), cl::kTxCall);
  EXPECT_FALSE(hud.inst(0x1F).visible);
  EXPECT_TRUE(hud.inst(0x20).visible);
  // The file is read before 0x18 is cleared below, while its bitmap is still there. Instances are
  // listed in hexadecimal.
  const std::string state = vyn::test::readFile(dir.file("cluster/state.txt"));
  EXPECT_NE(std::string::npos, state.find("18 visible=1 bitmap=13420")) << state;
  EXPECT_NE(std::string::npos, state.find("20 visible=1")) << state;
  EXPECT_FALSE(vyn::test::readFile(dir.file("cluster/last.png")).empty());
  cl::clearInst(0x18);
  EXPECT_TRUE(hud.inst(0x18).bitmap.empty());
  const std::string calls = vyn::test::readFile(dir.file("cluster/calls.txt"));
  // Instances go out high byte first, so the pair 0x1F, 0x20 reads 001f0020.
  EXPECT_NE(std::string::npos, calls.find("fkt 20e op 6 tx 4 len 4: 001f0020\n")) << calls;
}

// A visible text field shows its text in last.png in the built-in font; a hidden one does not.
TEST_F(Hud, TextsShowInThePictureWhileVisible) {
  cl::g_isoText = false;
  cl::visible(0x17, true);
  // The text is sent before its field is shown because the picture is written on a visibility
  // change, not on a text.
  cl::text(0x1A, "Frankfurt");
  cl::visible(0x1A, true);
  const int w = 480, h = 240;
  std::vector<uint32_t> want(w * h, 0xFF000000);
  // Drawn with the same function at the place expected for 0x1A. The clip height of 14 is one
  // glyph row at this size: 7 pixels x scale 2.
  vyn::sim::drawText(want, w, h, 210, 60, "Frankfurt", 2, 0xFFFFFFFF, {210, 60, 240, 14});
  std::vector<uint32_t> got;
  std::string why;
  ASSERT_TRUE(vyn::sim::ffmpegArgb(dir.file("cluster/last.png"), w, h, &got, &why)) << why;
  EXPECT_TRUE(got == want) << "the street text at its place, nothing else";
  cl::visible(0x1A, false);
  ASSERT_TRUE(vyn::sim::ffmpegArgb(dir.file("cluster/last.png"), w, h, &got, &why)) << why;
  EXPECT_TRUE(got == std::vector<uint32_t>(w * h, 0xFF000000)) << "hidden: not drawn";
}

TEST_F(Hud, ScriptWord) {
  vyn::sim::registerHudTerminal();
  vyn::test::TempDir d2{"sim-hud2"};
  vyn::sim::CarBus b2{d2.path()};
  std::string err;
  // Settings need a cluster to act on, so they fail until a layout line such as "hud small" has
  // created one.
  EXPECT_FALSE(b2.command("hud late 100", &err));
  EXPECT_TRUE(b2.command("hud small", &err)) << err;
  EXPECT_FALSE(b2.command("hud j40", &err)) << "one cluster per bus";
  EXPECT_TRUE(b2.command("hud capacity 0c 29", &err)) << err;
  EXPECT_TRUE(b2.command("hud late 9000", &err)) << err;
  EXPECT_FALSE(b2.command("hud bogus", &err));
  EXPECT_NE(nullptr, HudTerminal::find(b2));
}

}  // namespace
