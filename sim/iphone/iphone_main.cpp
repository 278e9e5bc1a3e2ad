// vyn_sim_iphone: the virtual USB bus with a simulated iPhone, serving "$SIM_DIR".
//
//   vyn_sim_iphone [options]         runs until SIGTERM or SIGINT
//     --bus N --dev N                where the iPhone is (default bus 1, device 2)
//     --switched                     the iPhone is already in its CarPlay configurations
//     --no-return                    after the CarPlay request it leaves and never comes back
//     --hide-mux                     the multiplexor interface of a CarPlay configuration is
//                                    never reported (described, but slow to come up)
//     --stall-ncm                    the NCM class requests stall
//     --config N[:stray]             a CarPlay configuration numbered N (repeatable; default 2);
//                                    ":stray" puts its class 0x0A interface at the communication
//                                    interface + 2, so it does not count
//     --mac TEXT                     the MAC address string (default be2f40a1c6d3)
//     --no-mac                       the Ethernet descriptor names a string the phone lacks
//     --ntb HEX                      the 28-byte NTB parameter structure (56 hexadecimal digits)
//     --in-max N --formats N         its in-maximum and its formats word
//     --apple-other                  another Apple device (05ac:1395) is plugged before the iPhone
//     --other VVVV:PPPP              one more device (a memory stick)
//     --return-ms N                  time between leaving and coming back (default 300)
//     --bulk-fault SPEC              in|out:NTH:error:BYTES | hang | hang-noabort | refuse
//                                    (in@EP, out@EP: counting transfers on that endpoint only)
//     --setup-fault NTH              the host's NTH bulk set-up call fails
//     --chunk N                      most bytes one IN transfer delivers
//     --unplugged                    the bus starts without the iPhone
//     --tap NAME                     bridges the NCM function's Ethernet frames to a TAP device of
//                                    that name (made here: run inside the test's sandbox only)
//     --ncm-fault LIST               framing faults sent once before the first frame to the host,
//                                    comma-separated: gap, badlen, long, odd, split
//   The multiplexor pipe runs the phone's usbmux side with its lockdown service (iphone_lockdown.h;
//   its key, pair records and the requests it got, as "lockdown/NNNN.plist", in $SIM_DIR/iphone,
//   kept across restarts) and the carkit service: the iPhone's iAP2 side (iphone_iap2.h, its log
//   "iap2.log" and the start information "carplay-start.txt" in $SIM_DIR/iphone), or an echo:
//     --carkit-echo                  the carkit service echoes every byte (no iAP2)
//     --nav SCRIPT, --iap2-max N, --iap2-ack N, --iap2-order auth|ident, --iap2-reject N[:IDS],
//     --iap2-challenge 20|32, --iap2-refuse, --iap2-carplay-at MS[,MS...]
//                                    the iAP2 side's script and behaviour (iphone_iap2.h)
//     --pending N                    Pair answers PairingDialogResponsePending N times first
//     --locked-ms N                  then PasswordProtected for N ms from the first Pair request
//     --refuse TEXT                  then this error instead of success
//     --forget N                     the next N StartSessions of a known HostID answer
//                                    InvalidHostID (the record is forgotten)
//     --session-plain                StartSession answers EnableSessionSSL false (default true)
//     --service-ssl true|false|none  StartService's EnableServiceSSL (default true; none: absent)
//     --carkit-port N                the carkit service's port (default 49152)
//     --other-key                    its TLS server presents a certificate of another key
//     --no-version                   no answer to the version frame
//     --frame-before-version         a protocol-2 frame goes ahead of the version answer
//     --device-name TEXT             lockdown's DeviceName (default "Vyn iPhone")
//     --bad-length N                 the version answer carries the frame length N
//     --silent-carkit                SYNs to the carkit port get no answer
//     --rst                          the carkit connection's first data is answered with RST
//     --flood                        the carkit connection's first data is answered, before the
//                                    echo, with 128 KB + 1 byte on the lockdown session connection
//                                    (which the program does not read then)
//   Lines: "vyn_sim_iphone: lockdown %s" per request, "vyn_sim_iphone: port %u: data segment of
//   %u bytes" per data segment the program sent (as it came, before any TLS).
//   At the end, with --tap: one line "vyn_sim_iphone: frames from the accessory %llu, to the
//   accessory %llu, bad blocks %llu".
//   The iPhone's AirPlay side (airplay/client.py --session under /usr/bin/python3, needs --tap):
//     --airplay                      started at each CarPlay start message of the accessory (with
//                                    its address, port and key), in a process group of its own:
//                                    pair-verify (pair-setup first with an accessory it has not
//                                    paired with), session, event connection, timing, then the
//                                    streams below; the controller's reports and Siri requests
//                                    go to "hid.log". Its output: "airplay-client.log" in
//                                    $SIM_DIR/iphone. Ended at an unplug, a new start and the end.
//     --screen FILE                  its screen stream, an Annex-B H.264 file sent once at --fps
//                                    (default 30) frames a second (implies --airplay)
//     --no-audio                     no media stream (default: 1 kHz at -6 dBFS, 44.1 kHz stereo,
//                                    --audio-seconds N seconds, default 5)
//     --no-mic                       no microphone asked for (default: the car's microphone into
//                                    "mic.wav" in $SIM_DIR/iphone)
//     --airplay-code CODE            the accessory's setup code for pair-setup (default 6172;
//                                    no ':' in it)
//   Lines: "vyn_sim_iphone: airplay client started for [ADDR]:PORT (pid N)", "... airplay client
//   ended (exit N)", "... airplay client stopped (WHY, exit N)".
//   SIGUSR1 unplugs the iPhone (or what it became), SIGUSR2 plugs a fresh one in (at the next free
//   device number; the first plug after --unplugged uses --dev): its multiplexor, lockdown session,
//   iAP2 side and AirPlay client start anew, while its lockdown records and AirPlay identities
//   (the accessories it paired with) stay, so a known accessory is not paired again.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "carkit_service.h"
#include "iphone.h"
#include "iphone_airplay_child.h"
#include "iphone_iap2_carkit.h"
#include "iphone_lockdown.h"
#include "iphone_mux.h"
#include "iphone_ncm.h"
#include "bus_program.h"
#include "usb_bus.h"

namespace {

using sim::wholeNumber;

int usage(const char* why) {
  std::fprintf(stderr, "vyn_sim_iphone: %s (see the head of iphone_main.cpp for the options)\n",
               why);
  return 2;
}

void put(std::array<uint8_t, 28>* p, size_t at, uint32_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) (*p)[at + k] = static_cast<uint8_t>(v >> (8 * k));
}


struct MuxFaults {
  bool rst = false, flood = false;
};

struct PhoneSideOptions {
  bool noVersion, frameBeforeVersion, silentCarkit, carkitEcho;
  uint32_t badLength;
  MuxFaults faults;
  sim::Iap2PhoneOptions iap2;
  std::string phoneDir, simDir;
};

// One plugged-in iPhone's multiplexor side: its IphoneMux with the lockdown service attached, the
// carkit service and the pump that serves them from the phone's pipe (stopped first at the end).
struct PhoneSide {
  PhoneSide(const PhoneSideOptions& so, std::shared_ptr<sim::IphoneLink> link,
            sim::IphoneLockdown* lockdown) {
    mux.answer_version = !so.noVersion;
    mux.frame_before_version = so.frameBeforeVersion;
    if (so.badLength != 0) mux.version_length = so.badLength;
    const uint16_t carkitPort = lockdown->options().carkit_port;
    if (so.silentCarkit) mux.silent.insert(carkitPort);
    lockdown->attach(&mux);
    mux.on_segment = [](const sim::IphoneMux::Conn& c, uint32_t size) {
      std::printf("vyn_sim_iphone: port %u: data segment of %u bytes\n", c.phone_port, size);
      std::fflush(stdout);
    };
    sim::Iap2CarkitService* iap2Service = nullptr;
    if (so.carkitEcho) {
      carkit = std::make_unique<sim::EchoCarkitService>();
    } else {
      auto s = std::make_unique<sim::Iap2CarkitService>(so.iap2, so.phoneDir, so.simDir);
      iap2Service = s.get();
      carkit = std::move(s);
    }
    const MuxFaults faults = so.faults;
    sim::attachCarkit(mux, carkitPort, carkit.get(),
                      [this, faults, lockdown](sim::IphoneMux& m, uint16_t hostPort) {
                        if (faulted || (!faults.rst && !faults.flood)) return true;
                        faulted = true;
                        if (faults.rst) {
                          m.reset(m.conns[hostPort]);
                          std::printf("vyn_sim_iphone: carkit connection reset\n");
                          std::fflush(stdout);
                          return false;
                        }
                        auto s = m.conns.find(lockdown->session_host_port);
                        if (s != m.conns.end()) m.send(s->second, sim::Bytes(131072 + 1, 0x5A));
                        std::printf("vyn_sim_iphone: 131073 bytes on the lockdown session\n");
                        std::fflush(stdout);
                        return true;
                      });
    pump = std::make_unique<sim::MuxPump>(std::move(link), &mux, [iap2Service] {
      if (iap2Service) iap2Service->tick();
    });
  }
  sim::IphoneMux mux;
  std::unique_ptr<sim::CarkitService> carkit;
  bool faulted = false;
  std::unique_ptr<sim::MuxPump> pump;  // last: stops before the rest goes
};

// What the AirPlay client does in its session (client.py --session).
struct AirplayOptions {
  bool on = false;
  std::string screen;     // Annex-B stream file (empty: no screen stream)
  unsigned fps = 30;
  bool audio = true, mic = true;
  unsigned audioSeconds = 5;
  std::string code = "6172";  // the accessory's setup code for pair-setup
  std::string client = VYN_SIM_IPHONE_CLIENT;

  std::vector<std::string> argv(const sim::CarplayStart& s, const std::string& tap,
                                const std::string& home) const {
    std::vector<std::string> a = {"/usr/bin/python3", client, "--address", s.address, "--port",
                                  std::to_string(s.port), "--key", s.key, "--ifname", tap,
                                  "--dir", home, "--session", "--code", code,
                                  "--audio-seconds", std::to_string(audioSeconds)};
    if (!screen.empty()) a.insert(a.end(), {"--screen", screen, "--fps", std::to_string(fps)});
    if (!audio) a.push_back("--no-audio");
    if (!mic) a.push_back("--no-mic");
    return a;
  }
};

}  // namespace

int main(int argc, char** argv) {
  sim::UsbBusOptions o;
  sim::IphoneOptions phone;
  phone.link = std::make_shared<sim::IphoneLink>();
  std::array<uint8_t, 28> ntb = sim::defaultNtbParameters();
  bool configsGiven = false, appleOther = false;
  std::string tap;
  sim::IphoneNcmOptions ncmOptions;
  sim::IphoneLockdownOptions lockdown;
  MuxFaults faults;
  bool noVersion = false, frameBeforeVersion = false, silentCarkit = false, carkitEcho = false;
  sim::Iap2PhoneOptions iap2;
  uint32_t badLength = 0;
  AirplayOptions airplay;
  const char* dir = std::getenv("SIM_DIR");
  if (dir == nullptr || *dir == '\0') return usage("SIM_DIR is not set");
  o.dir = dir;
  lockdown.dir = std::string(dir) + "/iphone";
  for (int i = 1; i < argc; ++i) {
    const char* bad = nullptr;
    const int busTaken = sim::busOption(&o, argc, argv, &i, &bad);
    if (busTaken < 0) return usage(bad);
    if (busTaken > 0) continue;
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned long n = 0;
    auto num = [&](unsigned long max) {
      if (!wholeNumber(v, max, &n)) return false;
      ++i;
      return true;
    };
    if (a == "--bus" && num(127)) o.bus = static_cast<uint8_t>(n);
    else if (a == "--dev" && num(126) && n > 0) o.devno = static_cast<uint8_t>(n);
    else if (a == "--switched") phone.switched = true;
    else if (a == "--no-return") phone.noReturn = true;
    else if (a == "--hide-mux") phone.hideMux = true;
    else if (a == "--stall-ncm") phone.stallNcm = true;
    else if (a == "--config" && v) {
      std::string c = v;
      sim::IphoneConfig cfg;
      size_t colon = c.find(':');
      cfg.stray = colon != std::string::npos && c.substr(colon) == ":stray";
      if (colon != std::string::npos && !cfg.stray) return usage("bad --config");
      if (!wholeNumber(c.substr(0, colon).c_str(), 16, &n) || n < 2) return usage("bad --config");
      cfg.value = static_cast<uint8_t>(n);
      if (!configsGiven) phone.carplayConfigs.clear();
      configsGiven = true;
      phone.carplayConfigs.push_back(cfg);
      ++i;
    } else if (a == "--mac" && v) {
      phone.mac = v;
      ++i;
    } else if (a == "--no-mac") phone.noMac = true;
    else if (a == "--ntb" && v) {
      if (std::strlen(v) != 56) return usage("bad --ntb");
      for (size_t k = 0; k < 28; ++k) {
        unsigned b = 0;
        if (std::sscanf(v + 2 * k, "%2x", &b) != 1) return usage("bad --ntb");
        ntb[k] = static_cast<uint8_t>(b);
      }
      ++i;
    } else if (a == "--in-max" && num(0xFFFFFFFFul)) put(&ntb, 4, static_cast<uint32_t>(n), 4);
    else if (a == "--formats" && num(0xFFFF)) put(&ntb, 2, static_cast<uint32_t>(n), 2);
    else if (a == "--apple-other") appleOther = true;
    else if (a == "--return-ms" && num(60000)) phone.returnMs = static_cast<unsigned>(n);
    else if (a == "--unplugged") o.pluggedAtStart = false;
    else if (a == "--tap" && v) {
      tap = v;
      ++i;
    } else if (a == "--ncm-fault" && v) {
      std::string list = v;
      for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        std::string f = list.substr(at, comma - at);
        if (f != "gap" && f != "badlen" && f != "long" && f != "odd" && f != "split") {
          return usage("bad --ncm-fault");
        }
        ncmOptions.faults.push_back(f);
        at = comma + 1;
      }
      ++i;
    }
    else if (a == "--pending" && num(1000000)) lockdown.pending = static_cast<int>(n);
    else if (a == "--locked-ms" && num(3600000)) lockdown.locked_ms = static_cast<unsigned>(n);
    else if (a == "--refuse" && v) {
      lockdown.refuse = v;
      ++i;
    } else if (a == "--forget" && num(1000)) lockdown.forget = static_cast<int>(n);
    else if (a == "--session-plain") lockdown.session_ssl = false;
    else if (a == "--service-ssl" && v) {
      std::string w = v;
      if (w != "true" && w != "false" && w != "none") return usage("bad --service-ssl");
      lockdown.service_ssl = w == "none" ? "" : w;
      ++i;
    } else if (a == "--carkit-port" && num(65535) && n > 0 && n != sim::kLockdownPort)
      lockdown.carkit_port = static_cast<uint16_t>(n);
    else if (a == "--other-key") lockdown.other_key = true;
    else if (a == "--no-version") noVersion = true;
    else if (a == "--frame-before-version") frameBeforeVersion = true;
    else if (a == "--device-name" && v) {
      lockdown.device_name = v;
      ++i;
    }
    else if (a == "--bad-length" && num(0xFFFFFFFFul) && n != 20) badLength = static_cast<uint32_t>(n);
    else if (a == "--silent-carkit") silentCarkit = true;
    else if (a == "--rst") faults.rst = true;
    else if (a == "--flood") faults.flood = true;
    else if (a == "--carkit-echo") carkitEcho = true;
    else if (a == "--airplay") airplay.on = true;
    else if (a == "--screen" && v) {
      airplay.screen = v;
      airplay.on = true;
      ++i;
    } else if (a == "--fps" && num(240)) airplay.fps = static_cast<unsigned>(n);
    else if (a == "--no-audio") airplay.audio = false;
    else if (a == "--no-mic") airplay.mic = false;
    else if (a == "--audio-seconds" && num(3600)) airplay.audioSeconds = static_cast<unsigned>(n);
    else if (a == "--airplay-code" && v && *v != '\0' && std::strchr(v, ':') == nullptr) {
      airplay.code = v;
      ++i;
    }
    else {
      std::string bad;
      if (!sim::parseIap2Option(argc, argv, &i, &iap2, &bad))
        return usage(bad.empty() ? ("bad option " + a).c_str() : bad.c_str());
    }
  }
  if (airplay.on && tap.empty()) return usage("the AirPlay client needs --tap");
  phone.link->setNtbParameters(ntb);
  o.makeMain = [phone] { return sim::makeIphone(phone); };
  if (appleOther) o.before.push_back([] { return sim::makeOtherAppleDevice(); });
  // The multiplexor side, served from the phone's pipe by the pump's thread; made anew for each
  // fresh iPhone plugged in (the lockdown service, its key and its records stay).
  std::string why;
  sim::IphoneLockdown phoneLockdown(lockdown);
  if (!phoneLockdown.start(&why)) {
    std::fprintf(stderr, "vyn_sim_iphone: %s\n", why.c_str());
    return 1;
  }
  phoneLockdown.seen = [](const std::string& kind) {
    std::printf("vyn_sim_iphone: lockdown %s\n", kind.c_str());
    std::fflush(stdout);
  };
  // The CarPlay start information of the last 0x4301, for the main thread.
  std::mutex startLock;
  sim::CarplayStart lastStart;
  std::atomic<unsigned> starts{0};
  iap2.on_start = [&](const sim::CarplayStart& s) {
    {
      std::lock_guard<std::mutex> g(startLock);
      lastStart = s;
    }
    ++starts;
  };
  const PhoneSideOptions sideOptions{noVersion, frameBeforeVersion, silentCarkit, carkitEcho,
                                     badLength, faults, iap2, lockdown.dir, dir};

  // Signals are taken by the main thread alone (sigtimedwait): blocked before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&sigs, sig);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  sim::UsbBus bus(o);
  std::unique_ptr<sim::IphoneNcm> ncm;
  if (!tap.empty()) {
    ncmOptions.tap = tap;
    ncm = std::make_unique<sim::IphoneNcm>(phone.link, ncmOptions);
    if (!ncm->start(&why)) {
      std::fprintf(stderr, "vyn_sim_iphone: %s\n", why.c_str());
      return 1;
    }
  }
  auto side = std::make_unique<PhoneSide>(sideOptions, phone.link, &phoneLockdown);
  if (!bus.startThread(&why)) {
    std::fprintf(stderr, "vyn_sim_iphone: %s\n", why.c_str());
    return 1;
  }
  std::printf("vyn_sim_iphone: serving %s/usb-bus.sock\n", dir);
  std::fflush(stdout);

  sim::AirplayChild client;
  bool plugged = o.pluggedAtStart;
  unsigned startsTaken = 0;
  auto endClient = [&](const char* why) {
    if (!client.running()) return;
    const bool killed = client.stop();
    std::printf("vyn_sim_iphone: airplay client stopped (%s, %s%s)\n", why,
                sim::waitStatusText(client.lastStatus()).c_str(), killed ? ", killed" : "");
    std::fflush(stdout);
  };
  for (;;) {
    struct timespec tick = {0, 50 * 1000000L};
    siginfo_t info;
    const int sig = sigtimedwait(&sigs, &info, &tick);
    if (sig == SIGTERM || sig == SIGINT) break;
    if (sig == SIGUSR1) {
      bus.requestUnplug();
      endClient("unplugged");
      plugged = false;
    } else if (sig == SIGUSR2) {
      if (!plugged) {
        // A fresh iPhone: new multiplexor, lockdown session and iAP2; nothing of the last one's
        // bytes left on its pipes.
        side.reset();
        phone.link->clear();
        if (ncm) ncm->replugged();
        side = std::make_unique<PhoneSide>(sideOptions, phone.link, &phoneLockdown);
        startsTaken = starts;
      }
      bus.requestPlug();
      plugged = true;
    } else if (sig == SIGCHLD) {
      if (client.running() && client.reap()) {
        std::printf("vyn_sim_iphone: airplay client ended (%s)\n",
                    sim::waitStatusText(client.lastStatus()).c_str());
        std::fflush(stdout);
      }
    }
    const unsigned now = starts;
    if (airplay.on && plugged && now != startsTaken) {
      startsTaken = now;
      sim::CarplayStart s;
      {
        std::lock_guard<std::mutex> g(startLock);
        s = lastStart;
      }
      endClient("a new CarPlay start");
      const std::string log = lockdown.dir + "/airplay-client.log";
      if (client.start(airplay.argv(s, tap, lockdown.dir), log, &why)) {
        std::printf("vyn_sim_iphone: airplay client started for [%s]:%u (pid %d)\n",
                    s.address.c_str(), s.port, static_cast<int>(client.pid()));
      } else {
        std::printf("vyn_sim_iphone: airplay client: %s\n", why.c_str());
      }
      std::fflush(stdout);
    }
  }
  endClient("the end");
  // The NCM side first, while the host may still take what the phone queued for it.
  if (ncm) ncm->stop();
  bus.stop();
  side.reset();
  if (ncm) {
    std::printf("vyn_sim_iphone: frames from the accessory %llu, to the accessory %llu, bad blocks "
                "%llu\n",
                static_cast<unsigned long long>(ncm->framesToTap()),
                static_cast<unsigned long long>(ncm->framesFromTap()),
                static_cast<unsigned long long>(ncm->badBlocks()));
  }
  return 0;
}
