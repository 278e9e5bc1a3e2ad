// The phone's sound in the car, end to end in the head unit's sandbox: the supervisor runs the
// real accessory guard, vyn_aa_native, the presenter and sndlink (on the bus simulator's
// ConnectionMaster), the audio client library is the stand-in at /opt/sys/lib, and the simulated
// phone plays media, guidance and a guidance tone and holds the car's microphone open for a while.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "carbus_sim.h"
#include "connmaster_device.h"
#include "shell_command.h"
#include "car_fixture.h"
#include "test_pki.h"
#include "wav_level.h"

namespace {

using svp::Bus;
using svp::Car;
using vyn::test::levelDb;
using vyn::test::wavSamples;
using vyn::sim::ConnectionMaster;
constexpr size_t kNpos = std::string::npos;

std::string q(const std::string& s) { return "'" + s + "'"; }

struct PlayedPackage {
  unsigned long long atUs = 0, lateUs = 0, runQueueUs = 0;
};

// The packages written to the first open of `endpoint`, in order, from the audio output's log.
std::vector<PlayedPackage> writtenPackages(const std::string& log, const std::string& endpoint) {
  std::vector<PlayedPackage> v;
  std::istringstream in(vyn::test::readFile(log));
  std::string line;
  unsigned handle = 0;
  while (std::getline(in, line)) {
    if (handle == 0) {
      size_t h = line.find(" handle=");
      if (line.rfind("open ", 0) == 0 && line.find(" endpoint=" + endpoint + " result=0 ") != kNpos &&
          h != kNpos)
        handle = unsigned(std::stoul(line.substr(h + 8)));
      continue;
    }
    unsigned hd = 0, n = 0;
    PlayedPackage p;
    if (sscanf(line.c_str(), "write handle=%u package=%u result=0 t_us=%llu late_us=%llu runq_us=%llu",
               &hd, &n, &p.atUs, &p.lateUs, &p.runQueueUs) == 5 &&
        hd == handle)
      v.push_back(p);
    if (line.rfind("close handle=" + std::to_string(handle) + " ", 0) == 0) break;
  }
  return v;
}

// One field of the phone's report line for a channel's track ("audio ch=9 ...").
long reportField(const std::string& report, const std::string& line, const std::string& key) {
  size_t at = report.find(line);
  if (at == kNpos) return -1;
  size_t eol = report.find('\n', at);
  size_t k = report.find(" " + key + "=", at);
  if (k == kNpos || k > eol) return -1;
  return std::stol(report.substr(k + key.size() + 2));
}

TEST(AudioEndToEnd, PhoneSoundAndMicrophoneThroughTheCar) {
  VYN_REQUIRE_SANDBOX();
  if (system("sox --version > /dev/null 2>&1") != 0 || system("python3 -V > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "sox or python3 missing";
  std::string stream = svp::testStream();
  ASSERT_FALSE(stream.empty()) << "no test stream (ffmpeg and x264)";
  sim::TestPki& pki = sim::sharedTestPki();
  ASSERT_TRUE(pki.ok()) << pki.error();

  // The phone's sound: 1 kHz media at -12 dBFS (48 kHz stereo, 9 s), speech-like guidance (band
  // noise at syllable rate) and a 660 Hz guidance tone, both 48 kHz mono as the phone starts them
  // (the car's first offer).
  vyn::test::TempDir media("vyn-aa-sound");
  std::string music = media.file("media.raw"), speech = media.file("speech.raw"),
              tone = media.file("tone.raw");
  vyn::test::runShell("sox -D -n -r 48000 -c 2 -b 16 -e signed-integer -t raw " + q(music) +
                      " synth 9 sine 1000 gain -12");
  vyn::test::runShell("sox -D -n -r 48000 -c 1 -b 16 -e signed-integer -t raw " + q(speech) +
                      " synth 1.5 pinknoise band 900 600 tremolo 5 90 gain -3");
  vyn::test::runShell("sox -D -n -r 48000 -c 1 -b 16 -e signed-integer -t raw " + q(tone) +
                      " synth 1 sine 660 gain -12");

  Bus bus({"--unplugged", "--bus", "1", "--dev", "4", "--video", stream, "--report", "report.txt",
           "--audio", "9:" + music + ":0", "--audio", "8:" + speech + ":2500", "--audio",
           "8:" + tone + ":5500", "--mic", "1000:3000"},
          {"SIM_AA_TLS_CERT=" + pki.phoneCert(), "SIM_AA_TLS_KEY=" + pki.phoneKey(),
           "SIM_AA_TLS_CA=" + pki.caCert()});
  // The car's audio ConnectionMaster on the bus, in the phone's SIM_DIR.
  vyn::sim::CarBus carbus(bus.dir());
  auto cm = std::make_unique<ConnectionMaster>(0x0110);
  cm->setPolicy(0x053, {ConnectionMaster::Policy::kGrant, 0, {}, 0, 0});
  cm->setPolicy(0x054, {ConnectionMaster::Policy::kGrant, 0, {}, 0, 0});
  carbus.addDevice(std::move(cm));
  ASSERT_TRUE(carbus.start());

  Car car;
  ASSERT_EQ(system(("cp '" + pki.carCert() + "' '" + car.rt("cert.pem") + "' && cp '" +
                    pki.carKey() + "' '" + car.rt("key.pem") + "' && cp '" + pki.caCert() +
                    "' '" + car.rt("ca.pem") + "' && chmod 600 '" + car.rt("key.pem") + "'")
                       .c_str()),
            0);
  car.installPhonePrograms("  exec '" + svp::absBin("vyn_aa_native") + "' \"$@\"");
  car.link("vyn_gpu_video", svp::absBin("vyn_gpu_video"));
  car.touch("gpusw.mode");
  car.touch("aa-audio", "0xb8\n");
  // sndlink lists the descriptors it was started with (into its output, which the route logs),
  // then is the real program.
  car.script("sndlink", "ls -l /proc/$$/fd\nexec '" + svp::absBin("sndlink") + "' \"$@\"");
  car.start({bus.env()});

  ASSERT_TRUE(car.waitFor("waiting_for_phone/0", 10000)) << car.logs();
  bus.plug();
  ASSERT_TRUE(car.waitFor("running/1", 30000)) << car.joined() << car.logs() << bus.log();

  // The phone plays its tracks to the end and every message is acknowledged once.
  std::string report;
  auto settled = [&] {
    report = vyn::test::readFile(bus.dir() + "/report.txt");
    size_t tracks = 0;
    for (size_t at = report.find("audio ch="); at != kNpos; at = report.find("audio ch=", at + 1)) {
      size_t eol = report.find('\n', at);
      std::string l = report.substr(at, eol - at);
      if (l.find(" done=1") == kNpos) return false;
      ++tracks;
    }
    if (tracks != 3) return false;
    long sent9 = reportField(report, "audio ch=9", "messages");
    long acks9 = reportField(report, "audio ch=9", "acks");
    return sent9 > 0 && acks9 == sent9 && report.find("mic opened=1 closed=1") != kNpos;
  };
  for (int64_t end = svp::monoMs() + 60000; !settled() && svp::monoMs() < end;) usleep(50000);
  ASSERT_TRUE(settled()) << report << car.logs();
  // Both guidance tracks ran on channel 8: its acks match the messages of the two.
  {
    size_t first = report.find("audio ch=8");
    size_t second = report.find("audio ch=8", first + 1);
    ASSERT_NE(second, kNpos) << report;
    long m1 = reportField(report.substr(first), "audio ch=8", "messages");
    long m2 = reportField(report.substr(second), "audio ch=8", "messages");
    long acks8 = -1;
    for (int64_t end = svp::monoMs() + 20000; svp::monoMs() < end; usleep(50000)) {
      report = vyn::test::readFile(bus.dir() + "/report.txt");
      second = report.find("audio ch=8", report.find("audio ch=8") + 1);
      acks8 = reportField(report.substr(second), "audio ch=8", "acks");
      if (acks8 == m1 + m2) break;
    }
    EXPECT_EQ(acks8, m1 + m2) << report;
    EXPECT_NE(report.find("audio ch=9 format=48000/16/2"), kNpos) << report;
    EXPECT_NE(report.find("audio ch=8 format=48000/16/1"), kNpos) << report;
  }

  // The car's microphone tone reached the phone: the stand-in's 1 kHz at -20 dBFS on channels 0
  // and 1, times the default gain 4.
  {
    std::vector<int16_t> mic;
    std::string raw = vyn::test::readFile(bus.dir() + "/phone-mic.raw");
    ASSERT_GE(raw.size(), 16000u) << report;  // at least half a second
    mic.resize(raw.size() / 2);
    memcpy(mic.data(), raw.data(), mic.size() * 2);
    size_t n = 8000;  // 0.5 s: whole periods of 1 kHz
    EXPECT_NEAR(levelDb(mic, 1, 0, mic.size() / 2 - n / 2, n, 16000, 1000),
                20 * std::log10(3277.0 / 32768 * 4), 0.5);
  }

  int64_t t0 = svp::monoMs();
  EXPECT_EQ(car.stop(20000), 0) << car.logs();
  EXPECT_LT(svp::monoMs() - t0, 20000);
  std::string all = car.logs() + vyn::test::readFile(car.rt("capture-1.log"));

  // The car built 0xb8 on the bus before the sound and removed it after the session.
  std::vector<std::string> busLog = carbus.log();
  long build = -1, remove = -1;
  for (size_t i = 0; i < busLog.size(); ++i) {
    const std::string& l = busLog[i];
    if (l.find(" message client=") == kNpos || l.find("->0110 03/") == kNpos) continue;
    if (l.find("fkt=053") != kNpos && l.find("00b8") != kNpos && build < 0) build = long(i);
    if (l.find("fkt=054") != kNpos && l.find("00b8") != kNpos) remove = long(i);
  }
  EXPECT_GE(build, 0) << all;
  EXPECT_GT(remove, build) << all;
  EXPECT_NE(all.find("[Browser] connection 0xb8 granted: AA audio is playing through the browser "
                     "source"), kNpos) << all;

  // The played WAV: silence while the car was asked, then the media at the phone's level and
  // clean, ducked 12 dB under the guidance tone and back, and no gap inside the phone's sound.
  std::vector<int16_t> s = wavSamples(bus.dir() + "/a2i/input_stereo_3-1.wav");
  ASSERT_GT(s.size(), 48000u * 2 * 8) << all;
  size_t frames = s.size() / 2, first = 0, last = 0;
  auto loud = [&](size_t f) { return std::abs(s[f * 2]) > 64 || std::abs(s[f * 2 + 1]) > 64; };
  while (first < frames && !loud(first)) ++first;
  for (size_t f = first; f < frames; ++f)
    if (loud(f)) last = f;
  ASSERT_LT(first, frames);
  EXPECT_GT(first, 0u) << "the output plays silence until the grant";
  size_t gap = 0, run = 0;
  for (size_t f = first; f <= last; ++f) {
    run = loud(f) ? 0 : run + 1;
    gap = std::max(gap, run);
  }
  EXPECT_LE(gap, 48u) << "no gap over 1 ms inside the phone's sound";
  EXPECT_GE(double(last - first) / 48000.0, 8.9) << "all 9 s of the media were played";
  // The WAV holds the packages in the order written, so a late one is invisible there: by the
  // output's own log every package of the phone's sound came before the one before it had
  // finished playing, or else no later than the time the product's threads had waited for a
  // processor since the package before (a busy machine's delay, not the product's: a stall of
  // the product's own shows on an idle machine as a late package with no such wait).
  {
    std::vector<PlayedPackage> packages = writtenPackages(bus.dir() + "/a2i.log", "input_stereo_3");
    ASSERT_FALSE(packages.empty()) << "no package written";
    const size_t packageFrames = frames / packages.size();
    ASSERT_EQ(packageFrames * packages.size(), frames) << "whole packages in the WAV";
    size_t late = 0;
    std::string lateOnes;
    for (size_t p = first / packageFrames + 1; p <= last / packageFrames && p < packages.size(); ++p) {
      if (packages[p].lateUs <= packages[p].runQueueUs) continue;
      if (++late <= 5)
        lateOnes += " #" + std::to_string(p + 1) + " " + std::to_string(packages[p].lateUs) +
                    " us (waited " + std::to_string(packages[p].runQueueUs) + " us for a processor)";
    }
    EXPECT_EQ(late, 0u) << "packages written after the one before had finished:" << lateOnes;
  }

  // Media alone (before the guidance at 2.5 s): level and THD+N with the least-squares sine fit.
  std::string raw = media.file("played.raw");
  ASSERT_TRUE(vyn::test::writeFile(raw, std::string(reinterpret_cast<const char*>(s.data()),
                                                     s.size() * 2)));
  char skip[32];
  snprintf(skip, sizeof skip, "%.4f", double(first) / 48000.0 + 0.8);
  std::string fit = vyn::test::runShell("python3 '" VYN_SINE_FIT "' " + q(raw) +
                                        " 48000 2 --freq 1000 --skip " + skip + " --length 0.5");
  double freq = 0, level = 0, thdn = 0;
  ASSERT_EQ(sscanf(fit.c_str(), "channel=0 freq=%lf level_db=%lf thdn_db=%lf", &freq, &level, &thdn),
            3) << fit;
  EXPECT_NEAR(freq, 1000.0, 0.2) << fit;
  EXPECT_NEAR(level, -12.0, 0.3) << fit;
  EXPECT_LE(thdn, -70.0) << fit;

  // The guidance tone: where 660 Hz is present (50 ms blocks hold whole periods of both tones).
  const size_t block = 2400;
  size_t toneFirst = 0, toneLast = 0;
  for (size_t b = first; b + block <= frames; b += block) {
    if (levelDb(s, 2, 0, b, block, 48000, 660) > -20) {
      if (toneFirst == 0) toneFirst = b;
      toneLast = b + block;
    }
  }
  ASSERT_GT(toneFirst, first) << "the guidance tone was played";
  EXPECT_NEAR(double(toneLast - toneFirst) / 48000.0, 1.0, 0.15);
  size_t mid = (toneFirst + toneLast) / 2 - 7200;
  EXPECT_NEAR(levelDb(s, 2, 0, mid, 14400, 48000, 1000), -24.0, 0.5) << "media ducked by 12 dB";
  size_t after = toneLast + 48000 * 3 / 2;  // past the hold and the release
  ASSERT_LT(after + 14400, last);
  EXPECT_NEAR(levelDb(s, 2, 0, after, 14400, 48000, 1000), -12.0, 0.3) << "and back";

  // sndlink ran with only its standard streams (and its shell's own script).
  int listed = 0;
  {
    std::string aa = vyn::test::readFile(car.rt("capture-1.log"));
    size_t at = aa.find("exec: /fs/ram3/vyn-aa-native/sndlink -b 0xb8");
    ASSERT_NE(at, kNpos) << aa;
    std::istringstream in(aa.substr(at));
    std::string line;
    std::getline(in, line);
    // Up to the run's end (other threads' lines may come in between).
    while (std::getline(in, line) && line.find("[AudioRoute] [") == kNpos) {
      if (line.rfind("[AudioRoute]   | ", 0) != 0) continue;
      size_t arrow = line.find(" -> ");
      if (arrow == kNpos) continue;
      size_t sp = line.rfind(' ', arrow - 1);
      int fd = std::atoi(line.substr(sp + 1, arrow - sp - 1).c_str());
      std::string target = line.substr(arrow + 4);
      ++listed;
      if (fd <= 2 || target.find("/sndlink") != kNpos) continue;
      ADD_FAILURE() << "sndlink got descriptor " << fd << " -> " << target;
    }
  }
  EXPECT_GE(listed, 3);

  // Every program stopped in order and clean.
  for (const char* bad : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
    EXPECT_EQ(all.find(bad), kNpos) << bad << "\n" << all;
  EXPECT_FALSE(car.has("service.lock"));
  EXPECT_NE(vyn::test::readFile(car.rt("status.txt")).find("state=stopped\n"), kNpos);
}

}  // namespace
