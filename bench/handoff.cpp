// Benchmark: the hand-off of a picture along the main road, from the simulated phone's send of a
// frame (vyn_sim_phone on the virtual bus, --send-log) through vyn_aa_native --capture-video (live
// mode, the video FIFO) and vyn_gpu_video --sw to the display stand-in's record of the picture
// (SIM_SCREEN_TIMES). Both times are written by the test equipment on the monotonic clock. Shown
// pictures are matched to the phone's frames by their MD5 (the reference decode of the stream).
// Prints, per picture size, the median, p99 and worst hand-off time, each also as a ratio of the
// frame interval the phone kept in the same run, and how many frames were not shown (dropped by
// the live queue or replaced before upload).
//
// With --runner it measures instead what the session runner (vyn_aa_native --capture-video, live
// mode, the FIFO read by cat) costs per megabyte of video at about 40 Mbit/s, once with each
// cipher suite the phone may pick (it is offered only that one): AES-128-GCM and
// ChaCha20-Poly1305. Its processor time (all its threads, and its own threads without the USB
// host library's) is set against mbed TLS's own decryption of as many bytes in 16 KB records with
// the same cipher, and against the floor the design cannot go below: that decryption plus two
// thread hand-offs per USB IN transfer (the reader woken by the transfer, the session thread
// woken by the reader), all measured in the same run. Goal: the program's own threads at most
// 1.25x the floor. Also shown: how much of the reader's time the USB host library takes to hand
// each IN transfer to the bus (the stand-in sums it when USBD_SUBMIT_CPU names a file).
//
// usage: vyn_bench_handoff [FRAMES] [WxH ...]   (default 300 frames, 800x480 and 1280x720)
//        vyn_bench_handoff --runner [FRAMES [RUNS [SUITE]]]
//            (default 300 frames of 1280x720, 3 runs of each suite; SUITE "aes" or "chacha"
//            measures only that one)
//   VYN_BUILD_DIR selects the build tree whose programs and stand-ins run (default: this one).
#include <mbedtls/chachapoly.h>
#include <mbedtls/gcm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "h264_streams.h"
#include "sandbox_runner.h"
#include "temp_dir.h"
#include "test_pki.h"
#include "usb_sim_fixture.h"

namespace {

using vyn::test::readFile;

std::vector<std::vector<std::string>> rows(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::vector<std::string> words;
    std::string x;
    while (w >> x) words.push_back(x);
    if (!words.empty()) out.push_back(words);
  }
  return out;
}

std::string after(const std::string& text, const std::string& key) {
  size_t at = text.rfind(key);
  if (at == std::string::npos) return "?";
  size_t end = text.find_first_of(" ,\n", at + key.size());
  return text.substr(at + key.size(),
                     end == std::string::npos ? std::string::npos : end - at - key.size());
}

// The calling thread's processor time, in us (the program's other threads do not count).
long long cpuUs() {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The cipher suites the runner is measured with: the one the phone is told to offer, and mbed
// TLS's decryption of the same cipher as the reference.
struct Suite {
  const char* name;
  const char* openssl;  // the phone's cipher list
  bool chacha;
};
constexpr Suite kSuites[] = {{"AES-128-GCM", "ECDHE-ECDSA-AES128-GCM-SHA256", false},
                             {"ChaCha20-Poly1305", "ECDHE-ECDSA-CHACHA20-POLY1305", true}};

// Processor time of mbed TLS's AES-128-GCM decryption of `bytes` in 16 KB records, in us.
long long gcmDecryptUs(size_t bytes) {
  const size_t kRecord = 16384;
  std::vector<uint8_t> plain(kRecord, 0x5A), sealed(kRecord), out(kRecord);
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  unsigned char iv[12] = {0}, aad[13] = {0}, tag[16];
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 128);
  mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, kRecord, iv, sizeof iv, aad, sizeof aad,
                            plain.data(), sealed.data(), sizeof tag, tag);
  long long t0 = cpuUs();
  for (size_t done = 0; done < bytes; done += kRecord)
    if (mbedtls_gcm_auth_decrypt(&gcm, kRecord, iv, sizeof iv, aad, sizeof aad, tag, sizeof tag,
                                 sealed.data(), out.data()) != 0)
      std::printf("gcm: decryption failed\n");
  long long us = cpuUs() - t0;
  mbedtls_gcm_free(&gcm);
  return us;
}

// The same with ChaCha20-Poly1305.
long long chachaDecryptUs(size_t bytes) {
  const size_t kRecord = 16384;
  std::vector<uint8_t> plain(kRecord, 0x5A), sealed(kRecord), out(kRecord);
  unsigned char key[32];
  for (unsigned k = 0; k < sizeof key; ++k) key[k] = static_cast<unsigned char>(k + 1);
  unsigned char nonce[12] = {0}, aad[13] = {0}, tag[16];
  mbedtls_chachapoly_context cp;
  mbedtls_chachapoly_init(&cp);
  mbedtls_chachapoly_setkey(&cp, key);
  mbedtls_chachapoly_encrypt_and_tag(&cp, kRecord, nonce, aad, sizeof aad, plain.data(),
                                     sealed.data(), tag);
  long long t0 = cpuUs();
  for (size_t done = 0; done < bytes; done += kRecord)
    if (mbedtls_chachapoly_auth_decrypt(&cp, kRecord, nonce, aad, sizeof aad, tag, sealed.data(),
                                        out.data()) != 0)
      std::printf("chachapoly: decryption failed\n");
  long long us = cpuUs() - t0;
  mbedtls_chachapoly_free(&cp);
  return us;
}

// Processor time (both threads) of one hand-off of a 16 KB chunk to a sleeping thread over a
// socket pair, the way the runner's threads pass the phone's data on, in us: a ping-pong, so
// every message finds its reader asleep.
double handOffUs(int rounds = 4000) {
  int ab[2], ba[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ab) != 0) return 0;
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ba) != 0) {
    close(ab[0]);
    close(ab[1]);
    return 0;
  }
  constexpr size_t kChunk = 16384;
  const int kRounds = rounds;
  long long echo_us = 0;
  std::thread echo([&] {
    std::vector<uint8_t> in(kChunk), out(kChunk, 1);
    const long long e0 = cpuUs();
    struct Count {
      long long e0;
      long long* out;
      ~Count() { *out = cpuUs() - e0; }
    } count{e0, &echo_us};
    for (int k = 0; k < kRounds; ++k) {
      for (size_t got = 0; got < kChunk;) {
        ssize_t n = read(ab[1], in.data() + got, kChunk - got);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      if (write(ba[1], out.data(), kChunk) != static_cast<ssize_t>(kChunk)) return;
    }
  });
  std::vector<uint8_t> in(kChunk), out(kChunk, 2);
  const long long t0 = cpuUs();
  for (int k = 0; k < kRounds; ++k) {
    if (write(ab[0], out.data(), kChunk) != static_cast<ssize_t>(kChunk)) break;
    for (size_t got = 0; got < kChunk;) {
      ssize_t n = read(ba[0], in.data() + got, kChunk - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  long long us = cpuUs() - t0;
  echo.join();
  us += echo_us;
  for (int fd : {ab[0], ab[1], ba[0], ba[1]}) close(fd);
  return static_cast<double>(us) / (2.0 * kRounds);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Puts the car's identity beside the phone's and returns vyn_aa_native's environment for a live
// run with it on the video FIFO; empty when the copy failed.
std::vector<std::string> carEnv(const sim::TestPki& pki, const vyn::test::SimPhone& phone) {
  const std::string ids = phone.dir();
  if (std::system(("cp '" + pki.carCert() + "' '" + pki.carKey() + "' '" + pki.caCert() + "' '" +
                   ids + "/'")
                      .c_str()) != 0)
    return {};
  return {phone.env(), "VYN_AA_TLS_CERT=" + ids + "/car.pem", "VYN_AA_TLS_KEY=" + ids + "/car.key",
          "VYN_AA_TLS_CA=" + ids + "/ca.pem", "VYN_AA_TLS_PEER=chain", "VYN_RX_TIMEOUT_S=10",
          "VYN_AA_LIVE_FIFO=/fs/ram3/vyn-aa-native/annexb.fifo",
          "VYN_AA_CAPTURE_PREFIX=/fs/ram3/vyn-aa-native/capture"};
}

std::vector<std::string> withScreenTimes(std::vector<std::string> env) {
  env.push_back("SIM_SCREEN_TIMES=1");
  return env;
}

// The start of a run's script: the guard up (its pid in $g), the video and input FIFOs made.
std::string guardUp() {
  return "cd /fs/ram3/vyn-aa-native; '" + vyn::test::absBin("vyn_aoa_guard") +
         "' --owned-window >window.log 2>&1 & g=$!; "
         "while ! grep -q READY window.log; do sleep 0.01; done; "
         "mkfifo annexb.fifo input.fifo; ";
}

// One session run's figures, each per MB of video.
struct RunnerRun {
  double ref_ms = 0;       // mbed TLS decryption of as many bytes (the median of the samples)
  double all_ms = 0;       // vyn_aa_native, all threads
  double own_ms = 0;       // the program's own threads
  double own_wakes = 0;
  double standin_ms = 0;   // the USB host stand-in's receive thread
  double standin_wakes = 0;
  double hand_off_us = 0;  // one hand-off between two threads, measured during the run
  int samples = 0;         // reference measurements taken during the run
  double transfers = 0;    // USB IN transfers that carried bytes
  double submit_ms = 0;    // the reader's hand-over of its IN transfers to the USB host
  // Per thread name: ms and wake-ups per MB.
  std::map<std::string, std::pair<double, double>> threads;
  double floor_ms() const { return ref_ms + 2 * transfers * hand_off_us / 1e3; }
};

// Runs one session over `stream` (of `bytes`, `frames` frames) with `suite`; false when it did not
// finish.
bool runnerRun(const std::string& stream, size_t bytes, int frames, const Suite& suite,
               RunnerRun* out) {
  sim::TestPki& pki = sim::sharedTestPki();
  if (!pki.ok()) return false;
  vyn::test::SimPhone phone(
      {"--accessory", "--video", stream, "--fps", "30", "--report", "phone.report"}, true,
      {"SIM_AA_TLS_CERT=" + pki.phoneCert(), "SIM_AA_TLS_KEY=" + pki.phoneKey(),
       "SIM_AA_TLS_CA=" + pki.caCert(), std::string("SIM_AA_TLS_CIPHERS=") + suite.openssl});
  std::vector<std::string> env = carEnv(pki, phone);
  if (env.empty()) return false;
  const std::string submits = phone.dir() + "/usbd-submit.cpu";
  env.push_back("USBD_SUBMIT_CPU=" + submits);
  const std::string report = phone.dir() + "/phone.report";
  const std::string sent = "frames_sent=" + std::to_string(frames) + " ";
  vyn::test::Sandbox box;
  vyn::test::plantStockPrograms(box);
  // Per thread at the end: CPU ns, voluntary switches (each one a sleep, so a wake-up), name.
  const std::string s =
      guardUp() + "cat 0<>annexb.fifo > /dev/null & c=$!; "
      "'" +
      vyn::test::absBin("vyn_aa_native") +
      "' --capture-video 1 2 > aa.log 2>&1 & a=$!; "
      "n=0; while ! grep -q '" +
      sent + "' '" + report +
      "' 2>/dev/null && [ $n -lt 12000 ]; do "
      "sleep 0.01; n=$((n+1)); kill -0 $a 2>/dev/null || break; done; sleep 0.3; "
      "t=0; for d in /proc/$a/task/*; do read ns rest < $d/schedstat; t=$((t + ns)); "
      "echo \"$ns $(grep voluntary_ctxt $d/status | head -1 | tr -dc 0-9) $(cat $d/comm)\" "
      ">> threads.txt; done; "
      "echo $t > runner.ns; "
      "kill -TERM $a 2>/dev/null; wait $a; kill $c; kill $g; wait $g";
  // The references are measured while the session runs, a little at a time, so that they see
  // the machine as the runner saw it (a busy machine makes both dearer); their medians count.
  std::vector<double> ref_us_per_mb, hand_us;
  std::atomic<bool> running{true};
  std::thread reference([&] {
    const size_t kPiece = 2 << 20;
    while (running.load()) {
      const long long us = suite.chacha ? chachaDecryptUs(kPiece) : gcmDecryptUs(kPiece);
      ref_us_per_mb.push_back(static_cast<double>(us) / (static_cast<double>(kPiece) / 1e6));
      hand_us.push_back(handOffUs(400));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  box.run({"sh", "-c", s},
          env,
          180000);
  running.store(false);
  reference.join();
  const long long runner_ns =
      std::atoll(readFile(box.host("/fs/ram3/vyn-aa-native/runner.ns")).c_str());
  const std::string seen = readFile(report);
  if (runner_ns <= 0 || seen.find(sent) == std::string::npos) {
    std::printf("the run did not finish:\n%s\n%s\n", seen.c_str(),
                readFile(box.host("/fs/ram3/vyn-aa-native/aa.log")).c_str());
    return false;
  }
  // The phone offered one suite: the session must have used it.
  const std::string used = after(readFile(box.host("/fs/ram3/vyn-aa-native/aa.log")),
                                 "TLS records of ");
  if (used.find(suite.chacha ? "CHACHA20-POLY1305" : "AES-128-GCM") == std::string::npos) {
    std::printf("the session used %s, not %s\n", used.c_str(), suite.name);
    return false;
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  RunnerRun r;
  r.ref_ms = median(ref_us_per_mb) / 1e3;
  r.hand_off_us = median(hand_us);
  r.samples = static_cast<int>(hand_us.size());
  r.all_ms = runner_ns / 1e6 / mb;
  // The USB host library stand-in's own thread is not the program's.
  for (const std::vector<std::string>& t :
       rows(readFile(box.host("/fs/ram3/vyn-aa-native/threads.txt")))) {
    if (t.size() < 3) continue;
    const double ms = std::atof(t[0].c_str()) / 1e6 / mb, wakes = std::atof(t[1].c_str()) / mb;
    r.threads[t[2]].first += ms;
    r.threads[t[2]].second += wakes;
    if (t[2] == "usbd-standin") {
      r.standin_ms += ms;
      r.standin_wakes += wakes;
    } else {
      r.own_ms += ms;
      r.own_wakes += wakes;
    }
  }
  // The phone's IN transfers that carried bytes, from the bus's log: each one wakes the reader
  // and is handed to the session thread, two hand-offs the design cannot do without.
  std::istringstream log(readFile(phone.dir() + "/usb-sim.log"));
  std::string line;
  while (std::getline(log, line))
    if (line.find("complete ep=81 status=") != std::string::npos &&
        line.find(" bytes=0") == std::string::npos)
      r.transfers += 1;
  r.transfers /= mb;
  // The USB host library's own share of the reader: its hand-over of each IN transfer.
  const std::string submitted = readFile(submits);
  if (submitted.find("in_submit_ns=") == std::string::npos) {
    std::printf("the USB host stand-in wrote no submit times: %s\n", submitted.c_str());
    return false;
  }
  r.submit_ms = std::atof(after(submitted, "in_submit_ns=").c_str()) / 1e6 / mb;
  *out = r;
  return true;
}

bool runRunner(int frames, int runs, const std::string& only) {
  vyn::test::TempDir dir("vyn-bench-runner");
  vyn::test::X264Stream x;
  x.width = 1280;
  x.height = 720;
  x.frames = frames;
  x.source = "mandelbrot=size=%Wx%H:rate=%R";
  x.x264 =
      "--profile baseline --preset veryfast --keyint 30 --min-keyint 30 --bitrate 40000 "
      "--vbv-maxrate 40000 --vbv-bufsize 40000";
  const std::string stream = dir.file("phone.h264");
  std::string why;
  if (!vyn::test::makeX264Stream(stream, x, &why)) {
    std::printf("no stream: %s\n", why.c_str());
    return false;
  }
  const size_t bytes = readFile(stream).size();
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("session runner: %d frames of 1280x720, %.1f MB at %.1f Mbit/s, %d runs a suite\n",
              frames, mb, mb * 8 / (frames / 30.0), runs);
  struct Summary {
    const char* suite;
    double all, own, floor, own_to_floor, submit;
  };
  std::vector<Summary> summaries;
  for (const Suite& suite : kSuites) {
    if (!only.empty() && only != (suite.chacha ? "chacha" : "aes")) continue;
    std::printf("%s, per MB, ms CPU (ratio to mbed TLS's decryption):\n"
                "  run  decryption         all threads     own threads     USB stand-in    "
                "own wake-ups  hand-off  IN transfers  floor           own / floor\n",
                suite.name);
    std::vector<double> all, own, floor, own_to_floor, submit;
    for (int k = 1; k <= runs; ++k) {
      RunnerRun r;
      if (!runnerRun(stream, bytes, frames, suite, &r)) return false;
      std::printf("  %3d  %8.2f (1.00 x)  %6.2f (%.2f x)  %6.2f (%.2f x)  %6.2f (%.2f x)  %9.0f  "
                  "%6.1f us  %9.0f  %6.2f (%.2f x)  %.2f x\n",
                  k, r.ref_ms, r.all_ms, r.all_ms / r.ref_ms, r.own_ms, r.own_ms / r.ref_ms,
                  r.standin_ms, r.standin_ms / r.ref_ms, r.own_wakes, r.hand_off_us, r.transfers,
                  r.floor_ms(), r.floor_ms() / r.ref_ms, r.own_ms / r.floor_ms());
      const double reader_ms = r.threads["aa-usb-reader"].first;
      std::printf("       of the reader's %.2f ms, the USB host library's hand-over of the IN "
                  "transfers %.2f ms (%.0f %%)\n",
                  reader_ms, r.submit_ms, reader_ms > 0 ? 100 * r.submit_ms / reader_ms : 0.0);
      std::printf("       %d reference samples; per thread, ms and wake-ups per MB:", r.samples);
      for (const auto& [name, t] : r.threads)
        std::printf(" %s %.2f ms %.0f;", name.c_str(), t.first, t.second);
      std::printf("\n");
      all.push_back(r.all_ms / r.ref_ms);
      own.push_back(r.own_ms / r.ref_ms);
      floor.push_back(r.floor_ms() / r.ref_ms);
      own_to_floor.push_back(r.own_ms / r.floor_ms());
      submit.push_back(r.submit_ms);
    }
    summaries.push_back(
        {suite.name, median(all), median(own), median(floor), median(own_to_floor),
         median(submit)});
  }
  std::printf("median ratios (the floor: decryption plus two hand-offs per IN transfer; goal: own "
              "threads at most 1.25 x the floor):\n");
  for (const Summary& m : summaries)
    std::printf("  %-18s all threads %.2f x, own threads %.2f x, floor %.2f x the decryption; "
                "own threads %.2f x the floor (of them the USB host library's hand-over of the "
                "IN transfers %.2f ms per MB)\n",
                m.suite, m.all, m.own, m.floor, m.own_to_floor, m.submit);
  return true;
}

bool runSize(int w, int h, int frames) {
  sim::TestPki& pki = sim::sharedTestPki();
  if (!pki.ok()) {
    std::printf("no test identities: %s\n", pki.error().c_str());
    return false;
  }
  vyn::test::TempDir dir("vyn-bench-handoff");
  vyn::test::X264Stream x;
  x.width = w;
  x.height = h;
  x.frames = frames;
  x.source = "mandelbrot=size=%Wx%H:rate=%R";
  x.x264 = "--profile baseline --preset veryfast --keyint 30 --min-keyint 30 --bitrate 3000";
  const std::string stream = dir.file("phone.h264");
  std::string why;
  if (!vyn::test::makeX264Stream(stream, x, &why)) {
    std::printf("no stream: %s\n", why.c_str());
    return false;
  }
  const std::vector<std::string> ref = vyn::test::ffmpegFrameMd5s(stream);
  vyn::test::SimPhone phone({"--accessory", "--video", stream, "--fps", "30", "--report",
                             "phone.report", "--send-log", "send.log"},
                            true,
                            {"SIM_AA_TLS_CERT=" + pki.phoneCert(),
                             "SIM_AA_TLS_KEY=" + pki.phoneKey(), "SIM_AA_TLS_CA=" + pki.caCert()});
  const std::vector<std::string> env = carEnv(pki, phone);
  if (env.empty()) return false;
  const std::string report = phone.dir() + "/phone.report";
  const std::string sent = "frames_sent=" + std::to_string(frames) + " ";
  vyn::test::Sandbox box;
  vyn::test::plantStockPrograms(box);
  const std::string s =
      guardUp() + "echo 0 > gpu.bootwait; "
      "printf 'state=running\\n' > /fs/ram3/vyn-aa-state; "
      "LD_LIBRARY_PATH=/opt/sys/lib '" +
      vyn::test::absBin("vyn_gpu_video") +
      "' --fifo annexb.fifo --ready http.ready --sw > presenter.log 2>&1 & p=$!; "
      "while [ ! -e http.ready ]; do sleep 0.01; done; "
      "'" +
      vyn::test::absBin("vyn_aa_native") +
      "' --capture-video 1 2 > aa.log 2>&1 & a=$!; "
      // Until the phone has sent every frame; the session state is kept fresh meanwhile.
      "n=0; while ! grep -q '" +
      sent + "' '" + report +
      "' 2>/dev/null && [ $n -lt 12000 ]; do "
      "sleep 0.01; n=$((n+1)); [ $((n % 50)) = 0 ] && printf 'state=running\\n' > "
      "/fs/ram3/vyn-aa-state; kill -0 $a 2>/dev/null || break; done; "
      "sleep 1; kill -TERM $a 2>/dev/null; wait $a; wait $p; kill $g; wait $g";
  box.run({"sh", "-c", s},
          withScreenTimes(env),
          180000);
  const std::string aa = readFile(box.host("/fs/ram3/vyn-aa-native/aa.log"));
  const std::string pres = readFile(box.host("/fs/ram3/vyn-aa-native/presenter.log"));

  std::map<unsigned, long long> send_at;
  for (const auto& r : rows(readFile(phone.dir() + "/send.log")))
    if (r.size() == 2) send_at[static_cast<unsigned>(std::stoul(r[0]))] = std::stoll(r[1]);
  std::map<unsigned long, long long> shown_at;
  for (const auto& r : rows(readFile(phone.dir() + "/screen/shown_at.txt")))
    if (r.size() == 2) shown_at[std::stoul(r[0])] = std::stoll(r[1]);
  // Shown pictures in order, each matched to the first reference picture after the last match.
  std::vector<double> ms;
  size_t next = 0;
  for (const auto& r : rows(readFile(phone.dir() + "/screen/frames.txt"))) {
    if (r.size() != 6) continue;
    size_t k = next;
    while (k < ref.size() && ref[k] != r[5]) ++k;
    if (k == ref.size()) continue;  // not a picture of the stream (cannot happen when exact)
    next = k + 1;
    auto s_it = send_at.find(static_cast<unsigned>(k));
    auto r_it = shown_at.find(std::stoul(r[0]));
    if (s_it == send_at.end() || r_it == shown_at.end()) continue;
    ms.push_back(static_cast<double>(r_it->second - s_it->second) / 1000.0);
  }
  double interval = 0;
  if (send_at.size() > 1)
    interval = static_cast<double>(send_at.rbegin()->second - send_at.begin()->second) / 1000.0 /
               static_cast<double>(send_at.size() - 1);
  std::printf(
      "%dx%d: %zu frames sent, %zu shown and matched, %zu not shown "
      "(live queue dropped %s; presenter replaced %s before upload)\n",
      w, h, send_at.size(), ms.size(), send_at.size() - ms.size(),
      after(aa, "AA_LIVE_QUEUE dropped=").c_str(), after(pres, "shown, ").c_str());
  if (ms.empty()) {
    std::printf("  nothing shown\n%s\n%s\n", aa.c_str(), pres.c_str());
    return false;
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p99 = ms[std::min(ms.size() - 1, (ms.size() * 99) / 100)];
  const double worst = ms.back();
  std::printf("  phone's frame interval %.2f ms (the reference)\n", interval);
  std::printf("  hand-off median %7.2f ms  (%.2f x the frame interval)\n", median,
              median / interval);
  std::printf("  hand-off p99    %7.2f ms  (%.2f x the frame interval)\n", p99, p99 / interval);
  std::printf("  hand-off worst  %7.2f ms  (%.2f x the frame interval)\n", worst, worst / interval);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The sandbox script takes its build tree from VYN_BUILD_DIR (else the one beside it): without
  // it, the build this program was built in, wherever that is.
  setenv("VYN_BUILD_DIR", vyn::test::buildDir().c_str(), 1);
  if (argc > 1 && std::string(argv[1]) == "--runner") {
    int frames = argc > 2 ? std::atoi(argv[2]) : 300;
    int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    const std::string only = argc > 4 ? argv[4] : "";
    if (frames < 10 || frames > 3000 || runs < 1 || runs > 20 ||
        (!only.empty() && only != "aes" && only != "chacha")) {
      std::fprintf(stderr, "usage: vyn_bench_handoff --runner [FRAMES 10..3000 [RUNS 1..20 "
                           "[aes|chacha]]]\n");
      return 2;
    }
    return runRunner(frames, runs, only) ? 0 : 1;
  }
  int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  if (frames < 10 || frames > 3000) {
    std::fprintf(stderr, "usage: vyn_bench_handoff [FRAMES 10..3000] [WxH ...]\n");
    return 2;
  }
  std::vector<std::pair<int, int>> sizes;
  for (int i = 2; i < argc; ++i) {
    int w = 0, h = 0;
    if (std::sscanf(argv[i], "%dx%d", &w, &h) == 2 && w > 0 && h > 0) sizes.push_back({w, h});
  }
  if (sizes.empty()) sizes = {{800, 480}, {1280, 720}};
  bool ok = true;
  for (const auto& [w, h] : sizes) ok = runSize(w, h, frames) && ok;
  return ok ? 0 : 1;
}
