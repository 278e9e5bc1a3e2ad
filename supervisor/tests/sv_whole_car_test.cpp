// The whole car with an iPhone, end to end in the head unit's sandbox: the supervisor in the
// GPU-software mode on the 1280-wide picture with CarPlay on, run under the authentication chip's
// stand-in (its FUSE file is only there for the programs of that sandbox run), starts the
// presenter, vyn_carplay and the connection keeper; vyn_knob and vyn_cluster run on the simulated
// car bus (the controller, the ConnectionMaster and the J40 cluster), sndlink builds the car's
// audio connections, the audio client library is the stand-in at /opt/sys/lib, and
// vyn_sim_iphone, in a sandbox run of its own (its network namespace holds the TAP of its NCM
// link and its AirPlay side), is the whole iPhone.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "acp_chip_fixture.h"
#include "car_controls.h"
#include "car_fixture.h"
#include "carbus_sim.h"
#include "connmaster_device.h"
#include "file_wait.h"
#include "hud_terminal.h"
#include "png_check.h"
#include "stream_util.h"
#include "tap_run.h"
#include "text_count.h"
#include "wav_level.h"

namespace {

using svp::Car;
using svp::Iphone;
using vyn::sim::ConnectionMaster;
using vyn::test::has;
using vyn::test::levelDb;
using vyn::test::readFile;
using vyn::test::wavSamples;
constexpr size_t kNpos = std::string::npos;

const char kLeftAlone[] =
    "vyn_carplay ended early 3 times: the iPhone is left alone until it is unplugged\n";

// Empty when every shown picture is one of the stream's (`ref`, in decoding order) and they come
// in order: each one after the one before, the same again (a still screen repeated), or, when the
// iPhone starts its stream again (a key frame asked for, a new session), a key frame.
std::string inOrder(const std::vector<ptest::Shown>& shown, const std::vector<std::string>& ref,
                    size_t keyint) {
  size_t at = 0;
  bool first = true;
  for (const ptest::Shown& s : shown) {
    auto it = std::find(ref.begin() + long(first ? 0 : at), ref.end(), s.md5);
    if (it == ref.end()) {
      it = std::find(ref.begin(), ref.end(), s.md5);
      if (it == ref.end()) return "picture " + std::to_string(s.n) + " is not the iPhone's";
      const size_t i = size_t(it - ref.begin());
      if (i != at && i % keyint != 0)
        return "picture " + std::to_string(s.n) + " (stream picture " + std::to_string(i) +
               ") out of order after " + std::to_string(at);
    }
    at = size_t(it - ref.begin());
    first = false;
  }
  return "";
}

// The car's side that every test here needs: the guard (the loop runs only while it does), the
// presenter, vyn_carplay and the switches of the CarPlay mode, all run under the chip.
void installCar(Car& car, const vyn::test::AcpChip& chip) {
  car.installPhonePrograms("  exec '" + svp::absBin("vyn_aa_native") + "' \"$@\"");
  car.installCarplay();
  car.wrapWith(chip.wrap({}));
}

// The iPhone's options for its whole session: its screen (`stream`), its media for `seconds`
// (1 kHz at -6 dBFS), the car's microphone recorded, its guidance and now playing (`script`).
std::vector<std::string> iphoneOptions(const std::string& stream, const std::string& script,
                                       const std::string& seconds) {
  return {"--unplugged", "--screen", stream, "--audio-seconds", seconds, "--nav", script};
}

// The iPhone's AirPlay client with steps of its own, on a second connection beside the session's.
std::string clientSteps(Iphone& phone, const std::vector<std::string>& steps) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   vyn::test::sourceDir() + "/sim/iphone/airplay/client.py",
                                   "--dir", phone.dir() + "/iphone"};
  argv.insert(argv.end(), steps.begin(), steps.end());
  vyn::test::CommandResult r = phone.inside(argv);
  return std::to_string(r.status) + ": " + r.out;
}

// Lines of the car bus's log that are requests to the ConnectionMaster (0x0110, block 03) with
// function `fkt` for `conn` (its four hexadecimal digits).
std::vector<size_t> connectionRequests(const std::vector<std::string>& busLog, const char* fkt,
                                       const char* conn) {
  std::vector<size_t> at;
  for (size_t i = 0; i < busLog.size(); ++i) {
    const std::string& l = busLog[i];
    if (has(l, " message client=") && has(l, "->0110 03/") && has(l, fkt) && has(l, conn))
      at.push_back(i);
  }
  return at;
}

TEST(WholeCar, AnIphoneRunsCarplayThroughTheWholeCarAndComesBackPaired) {
  VYN_REQUIRE_SANDBOX();
  VYN_REQUIRE_ACP_CHIP();
  if (access(svp::absBin("vyn_carplay").c_str(), X_OK) != 0) GTEST_SKIP() << "no vyn_carplay";
  VYN_REQUIRE_TUN();
  if (system("sox --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "sox missing";

  // The iPhone's screen (1280x480, Baseline, a key frame every 30) and its guidance: a right turn
  // onto the A 66 800 m ahead, and a title.
  Iphone phone;
  const std::string stream = phone.dir() + "/screen.h264";
  const vyn::test::X264Stream made{
      1280, 480, 300, 30, "testsrc2=size=%Wx%H:rate=%R",
      "--profile baseline --preset veryfast --keyint 30 --min-keyint 30 --bitrate 1000"};
  ASSERT_TRUE(vyn::test::makeX264Stream(stream, made)) << "no stream (ffmpeg and x264)";
  const std::vector<std::string> ref = vyn::test::ffmpegFrameMd5s(stream);
  ASSERT_EQ(ref.size(), 300u);
  const std::string script = phone.dir() + "/nav.txt";
  ASSERT_TRUE(vyn::test::writeFile(script, "0 nowplaying title=\"Caf\xC3\xA9\" artist=\"Band\" state=1\n"
                                           "0 maneuver index=0 type=2 road=\"A 66 Frankfurt\"\n"
                                           "0 route state=1 dist=800 text=\"800 m\" index=0\n"));
  phone.start(iphoneOptions(stream, script, "60"));
  vyn::test::AcpChip chip(phone.dir());
  ASSERT_EQ(chip.error(), "");

  // The car bus in the iPhone's SIM_DIR: the controller, the ConnectionMaster, the J40 cluster.
  vyn::sim::registerHudTerminal();
  vyn::sim::CarBus carbus(phone.dir());
  auto* controller = static_cast<vyn::sim::KivoController*>(
      carbus.addDevice(std::make_unique<vyn::sim::KivoController>()));
  auto cm = std::make_unique<ConnectionMaster>(0x0110);
  cm->setPolicy(0x053, {ConnectionMaster::Policy::kGrant, 0, {}, 0, 0});
  cm->setPolicy(0x054, {ConnectionMaster::Policy::kGrant, 0, {}, 0, 0});
  carbus.addDevice(std::move(cm));
  std::string err;
  ASSERT_TRUE(carbus.command("hud j40", &err)) << err;
  ASSERT_TRUE(carbus.start());

  Car car;
  installCar(car, chip);
  car.link("vyn_knob", svp::absBin("vyn_knob"));
  car.link("sndlink", svp::absBin("sndlink"));
  // The car's media connection for this session: one the car does not keep.
  car.touch("aa-audio", "0xb9\n");
  car.start(chip.env());
  const std::string clusterLog = car.box().root() + "/cluster.log";
  const pid_t cluster = car.box().start({svp::absBin("vyn_cluster")}, {phone.env()}, clusterLog);
  ASSERT_TRUE(car.waitFor("waiting_for_phone/0", 20000)) << car.logs();
  ASSERT_GE(carbus.waitLog("register name=VYNPROJ_KNOB", 20000), 0) << car.logs();
  ASSERT_TRUE(vyn::test::waitForText(clusterLog, "J40 layout", 20000)) << readFile(clusterLog);

  ASSERT_TRUE(phone.plug()) << phone.output();
  ASSERT_TRUE(car.waitFor("running/1", 60000)) << car.joined() << car.logs() << phone.output();
  {
    const std::vector<std::string> s = car.states();
    const auto sd = std::find(s.begin(), s.end(), "starting_decoder/1");
    ASSERT_NE(sd, s.end()) << car.joined();
    EXPECT_EQ(*(sd + 1), "running/1") << car.joined();
  }
  const std::string cpLog = car.rt("carplay-1.log");

  // The picture: at least two seconds of the iPhone's stream, every picture one of its own.
  std::vector<ptest::Shown> shown;
  ASSERT_TRUE(vyn::test::waitUntil([&] { return (shown = ptest::shownFrames(phone.dir())).size() >= 60; },
                                   90000, 50))
      << shown.size() << " shown\n" << car.logs() << phone.output();
  EXPECT_EQ(inOrder(shown, ref, 30), "") << car.logs();
  for (const ptest::Shown& f : shown) {
    EXPECT_EQ(f.width, 1280);
    EXPECT_EQ(f.height, 480);
  }
  EXPECT_TRUE(has(readFile(car.rt("gpuvideo-1.log")),
                  "session: CarPlay (last picture repeated on still screens)"))
      << readFile(car.rt("gpuvideo-1.log"));

  // The sound: the iPhone's media at its level in the car's output, and the car asked on the bus
  // for 0xb9, the media's connection.
  const std::string wav = phone.dir() + "/a2i/input_stereo_3-1.wav";
  std::vector<int16_t> s;
  size_t first = 0;  // the first frame of the iPhone's sound
  auto sounded = [&] {
    s = wavSamples(wav);
    const size_t frames = s.size() / 2;
    for (first = 0; first < frames && std::abs(s[first * 2]) <= 64; ++first) {
    }
    return first + 48000 * 3 / 2 <= frames;  // a second and a half of it
  };
  ASSERT_TRUE(vyn::test::waitUntil(sounded, 90000, 100)) << car.logs();
  ASSERT_FALSE(connectionRequests(carbus.log(), "fkt=053", "00b9").empty()) << car.logs();
  {
    EXPECT_GT(first, 0u) << "the output opens silent, before the iPhone's media";
    // Half a second well inside the sound: whole periods of 1 kHz at 48 kHz.
    const size_t from = first + 48000 / 2;
    EXPECT_NEAR(levelDb(s, 2, 0, from, 24000, 48000, 1000), -6.0, 0.5);
    EXPECT_NEAR(levelDb(s, 2, 1, from, 24000, 48000, 1000), -6.0, 0.5);
  }

  // The guidance in the cluster, the title in the now-playing file.
  const std::string stateFile = phone.dir() + "/cluster/state.txt";
  ASSERT_TRUE(vyn::test::waitForText(stateFile, "35 visible=1", 30000))
      << readFile(clusterLog) << readFile(car.rt("nav.state"));
  EXPECT_TRUE(has(readFile(car.rt("nav.state")), "src=carplay\n")) << readFile(car.rt("nav.state"));
  EXPECT_TRUE(has(readFile(clusterLog), "[cluster] big arrow: type 8 ")) << readFile(clusterLog);
  EXPECT_TRUE(has(readFile(stateFile), "1a visible=1 bitmap=0 bar=-1 text='Frankfurt'\n"))
      << readFile(stateFile);
  {
    std::vector<uint32_t> picture;
    std::string why;
    ASSERT_TRUE(vyn::sim::ffmpegArgb(phone.dir() + "/cluster/last.png", 480, 240, &picture, &why))
        << why;
    size_t lit = 0;
    for (uint32_t p : picture) lit += p != 0xFF000000;
    EXPECT_GT(lit, 5000u) << "the arrow, the shield and the bar are lit";
  }
  const std::string nowPlaying = car.host("/fs/ram3/vyn-aa-nowplaying");
  EXPECT_TRUE(vyn::test::waitUntil([&] { return has(readFile(nowPlaying), "Caf"); }, 20000, 20))
      << readFile(cpLog);

  // The car's controller: three steps reach the iPhone as a wheel report of 3 and its release.
  const std::string hid = phone.dir() + "/iphone/hid.log";
  controller->turn(carbus, 0);
  controller->turn(carbus, 3);
  EXPECT_TRUE(vyn::test::waitUntil(
      [&] {
        const std::string h = readFile(hid);
        const size_t at = h.find(" 00000003 cseq ");
        return at != kNpos && h.find(" 00000000 cseq ", at) != kNpos;
      },
      20000, 20))
      << readFile(hid) << readFile(car.rt("knob.log")) << readFile(cpLog);

  // The car's microphone: the stand-in's 1 kHz at -20 dBFS, times the gain 4, in mic.wav at the
  // rate and channels the iPhone asked for.
  const std::string micWav = phone.dir() + "/iphone/mic.wav";
  std::vector<int16_t> mic;
  ASSERT_TRUE(vyn::test::waitUntil([&] { return (mic = wavSamples(micWav)).size() >= 48000u; },
                                   60000, 50))
      << readFile(cpLog) << phone.output();
  {
    const std::string head = readFile(micWav).substr(0, 44);
    ASSERT_EQ(head.size(), 44u);
    const int channels = static_cast<uint8_t>(head[22]);
    const uint32_t rate = uint32_t(uint8_t(head[24])) | uint32_t(uint8_t(head[25])) << 8 |
                          uint32_t(uint8_t(head[26])) << 16;
    ASSERT_TRUE(channels == 1 || channels == 2) << channels;
    const size_t frames = mic.size() / size_t(channels), n = rate / 2;  // whole periods of 1 kHz
    ASSERT_GT(frames, n + rate / 4) << rate;
    for (int ch = 0; ch < channels; ++ch)
      EXPECT_NEAR(levelDb(mic, channels, ch, frames - n - rate / 4, n, rate, 1000),
                  20 * std::log10(3277.0 / 32768 * 4), 0.5)
          << rate << " Hz, channel " << ch;
  }

  // The iPhone's requestUI (on a connection of its own, verified with the pairing it has):
  // vyn_knob asks the car's HMI for its menu (the CarPlay icon).
  EXPECT_TRUE(has(clientSteps(phone, {"1/connect", "1/verify:sim-iphone:airplay",
                                      "1/cmd:requestUI"}),
                  "status 200"))
      << readFile(cpLog);
  EXPECT_TRUE(vyn::test::waitForText(car.rt("knob.log"),
                                     "[Knob] MENU for Kivo sent (CarPlay car icon)", 30000))
      << readFile(car.rt("knob.log")) << readFile(cpLog);
  EXPECT_FALSE(controller->injections().empty());

  // Unplugged: the session drains, the program ends, the presenter stays; the connection the car
  // does not keep is removed; the guidance and the title go.
  const std::string client = phone.dir() + "/iphone/airplay-client.log";
  ASSERT_EQ(vyn::test::countOf(phone.output(), "lockdown Pair\n"), 1u) << phone.output();
  ASSERT_EQ(vyn::test::countOf(readFile(client), "session: pair-setup paired"), 1u)
      << readFile(client);
  ASSERT_TRUE(phone.unplug());
  ASSERT_TRUE(car.waitFor("draining/1", 30000)) << car.joined();
  ASSERT_TRUE(vyn::test::waitForText(cpLog, "vyn_carplay: over\n", 30000)) << readFile(cpLog);
  ASSERT_TRUE(car.waitFor("waiting_for_phone/1", 30000)) << car.joined();
  EXPECT_FALSE(car.has("carplay.session"));
  EXPECT_FALSE(car.has("nav.state"));
  EXPECT_TRUE(readFile(nowPlaying).empty()) << readFile(nowPlaying);
  {
    const std::vector<std::string> busLog = carbus.log();
    const std::vector<size_t> built = connectionRequests(busLog, "fkt=053", "00b9");
    const std::vector<size_t> removed = connectionRequests(busLog, "fkt=054", "00b9");
    ASSERT_FALSE(removed.empty()) << readFile(cpLog);
    EXPECT_GT(removed.back(), built.front());
  }
  ASSERT_TRUE(vyn::test::waitForText(car.rt("gpuvideo-1.log"),
                                     "session ended: window hidden, waiting for the next session",
                                     30000))
      << readFile(car.rt("gpuvideo-1.log"));

  // Plugged in again, with a connection the car keeps: the stored pairings are used (no Pair
  // request, no pair-setup), the same presenter shows the picture again.
  car.touch("aa-audio", "0xf6\n");
  const size_t before = ptest::shownFrames(phone.dir()).size();
  ASSERT_TRUE(phone.plug());
  ASSERT_TRUE(car.waitFor("running/2", 60000)) << car.joined() << car.logs();
  ASSERT_TRUE(vyn::test::waitUntil([&] { return ptest::shownFrames(phone.dir()).size() >= before + 30; },
                                   90000, 50))
      << car.logs() << phone.output();
  EXPECT_EQ(vyn::test::countOf(phone.output(), "lockdown Pair\n"), 1u) << phone.output();
  EXPECT_EQ(vyn::test::countOf(readFile(client), "session: pair-setup"), 1u) << readFile(client);
  EXPECT_EQ(vyn::test::countOf(readFile(client), "session: verify verified"), 2u)
      << readFile(client);
  EXPECT_FALSE(car.has("gpuvideo-2.log")) << "the presenter persisted";
  ASSERT_TRUE(vyn::test::waitUntil(
      [&] { return !connectionRequests(carbus.log(), "fkt=053", "00f6").empty(); }, 30000, 50))
      << readFile(car.rt("carplay-2.log"));

  EXPECT_EQ(car.stop(30000), 0) << car.logs();
  EXPECT_TRUE(connectionRequests(carbus.log(), "fkt=054", "00f6").empty()) << "0xf6 is kept";
  ASSERT_TRUE(car.box().signal(cluster, SIGTERM));
  EXPECT_EQ(car.box().wait(cluster, 20000), 0) << readFile(clusterLog);
  const std::string all = car.logs();
  for (const char* bad : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
    EXPECT_FALSE(has(all, bad)) << bad << "\n" << all;
  EXPECT_FALSE(car.has("service.lock"));
}

// Three sessions that end at once (the iPhone refuses the accessory's authentication): the
// supervisor leaves the iPhone alone until it is unplugged; plugged in again it is tried again.
TEST(WholeCar, ThreeFailedAuthenticationsLeaveTheIphoneAlone) {
  VYN_REQUIRE_SANDBOX();
  VYN_REQUIRE_ACP_CHIP();
  if (access(svp::absBin("vyn_carplay").c_str(), X_OK) != 0) GTEST_SKIP() << "no vyn_carplay";
  Iphone phone({"--unplugged", "--iap2-refuse"});
  vyn::test::AcpChip chip(phone.dir());
  ASSERT_EQ(chip.error(), "");
  Car car;
  installCar(car, chip);
  car.start(chip.env());
  ASSERT_TRUE(car.waitFor("waiting_for_phone/0", 20000)) << car.logs();
  ASSERT_TRUE(phone.plug());
  ASSERT_TRUE(vyn::test::waitUntil([&] { return has(car.out(), kLeftAlone); }, 180000, 50))
      << car.joined() << car.logs() << phone.output();
  for (int n = 1; n <= 3; ++n) {
    const std::string log = readFile(car.rt("carplay-" + std::to_string(n) + ".log"));
    EXPECT_TRUE(has(log, "iap2: authentication FAILED\n")) << n << "\n" << log;
    EXPECT_TRUE(has(log, "vyn_carplay: over\n")) << n << "\n" << log;
    EXPECT_TRUE(car.saw("draining/" + std::to_string(n))) << car.joined();
  }
  // Left alone: the next turns find no phone to run, however often they look.
  ASSERT_TRUE(car.waitFor("waiting_for_phone/3", 20000)) << car.joined();
  ASSERT_TRUE(car.waitRewrites(3, 30000)) << car.joined();
  EXPECT_FALSE(car.saw("starting_decoder/4")) << car.joined();
  EXPECT_TRUE(has(phone.busFile(), "vid=05ac")) << "the iPhone is still there";
  EXPECT_EQ(vyn::test::countOf(car.out(), kLeftAlone), 1u) << car.out();
  // Unplugged and plugged in again it is a new iPhone to the supervisor.
  ASSERT_TRUE(phone.unplug());
  ASSERT_TRUE(vyn::test::waitUntil([&] { return !has(phone.busFile(), "vid=05ac"); }, 20000, 20));
  ASSERT_TRUE(car.waitRewrites(2, 30000)) << car.joined();
  ASSERT_TRUE(phone.plug());
  ASSERT_TRUE(car.waitFor("starting_decoder/4", 30000)) << car.joined() << car.logs();
  EXPECT_EQ(car.stop(30000), 0) << car.logs();
  EXPECT_TRUE(has(readFile(car.rt("status.txt")), "state=stopped\n"));
}

}  // namespace
