// The DSI binding against the library stand-in and the bus simulator, in child processes (the
// binding's table and client slots are per process).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "carbus_sim.h"
#include "child_process.h"
#include "dsi_client.h"
#include "sandbox_runner.h"
#include "temp_dir.h"
#include "shell_command.h"

using vyn::DsiClient;
using vyn::test::ChildProcess;
using vyn::test::countOf;

namespace {

// First choice for building a request stream: the socket goes in as a pointer, followed by an int.
// kCtor8 takes the socket by reference and lacks that int, so the two need different calls and
// cannot share one function type.
const std::string kCtor6 =
    "_ZN11CDSIOStreamC1ER11CDSIChannelP13CDSITCPSocketiN3DSI11RequestTypeENS4_7CommandEjRK8SPartyIDS9_i";
// Takes a whole buffer as pointer and length. kWrite9 is the template for one int, so a payload
// sent through it has to be cut into 4-byte pieces.
const std::string kWrite7 = "_ZN11CDSIOStream5writeEPKvj";
const std::string kCtor8 =
    "_ZN11CDSIOStreamC1ER11CDSIChannelR13CDSITCPSocketN3DSI11RequestTypeENS4_7CommandEjRK8SPartyIDS9_i";
const std::string kWrite9 = "_ZN11CDSIOStream5writeIiEEvRKT_";
// Ten names that a complete library has looked up, plus the fall-backs kCtor8 and kWrite9. The
// list copies the four constants above, so it must stay below them: objects of one source file are
// initialised in the order they are written.
const std::vector<std::string> kTwelve = {
    "_ZN14CDSIConnectionC1Ev", "_ZN14CDSIConnection3addER10CDSIClient",
    "_ZN14CDSIConnection5startEv", "_ZN10CDSIClientC1EPKcS1_ii",
    "_ZN10CDSIClient15setNotificationEj", kCtor6, kWrite7, kCtor8, kWrite9,
    "_ZN11CDSIOStream4sendEi", "_ZN11CDSIOStreamD1Ev", "_ZTV10CDSIClient"};

std::string lib(const std::string& file) { return vyn::test::platformLibDir() + "/" + file; }

// Two lowercase digits per byte without separators, so 0x05 becomes "05"; the third char of the
// buffer holds snprintf's closing zero.
std::string hexOf(const std::vector<uint8_t>& v) {
  std::string s;
  char b[3];
  for (uint8_t x : v) {
    snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

// A running simulator in its own temporary folder. The folder must be declared before the bus: the
// bus is built from its path, and on destruction the bus goes first, while the folder still
// exists.
struct Bus {
  vyn::test::TempDir dir{"vyn-dsi"};
  vyn::sim::CarBus bus{dir.path()};
  Bus() { EXPECT_TRUE(bus.start()); }
};

// The driver against `library`, with the simulator's folder as SIM_DIR.
void startDriver(ChildProcess& p, const Bus& b, const std::string& library,
                 std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {DSI_DRIVER};
  argv.insert(argv.end(), args.begin(), args.end());
  env.push_back("SIM_DIR=" + b.dir.path());
  // With an empty library name the caller's own VYN_DSI_LIB entry in env stays the only one, which
  // the candidate path test relies on.
  if (!library.empty()) env.push_back("VYN_DSI_LIB=" + library);
  // A failed ASSERT leaves only this helper, not the test that called it; the test then stops at
  // its own first wait for driver output.
  ASSERT_TRUE(p.start(argv, env, b.dir.file("driver.out")));
}

}  // namespace

TEST(DsiEncoding, PutU32PadsThenWritesLittleEndian) {
  // Padding counts from the start of the vector. With one byte present, three zero bytes bring it
  // to 4 and the value 5 follows as 05000000; with four bytes present nothing is added before the
  // value.
  struct Case {
    std::vector<uint8_t> before;
    uint32_t value;
    std::string hex;
  } cases[] = {
      {{}, 0x01020304, "04030201"},
      {{0xAA}, 5, "aa00000005000000"},
      {{0xAA, 0xBB, 0xCC}, 0xFFFFFFFF, "aabbcc00ffffffff"},
      {{1, 2, 3, 4}, 0, "0102030400000000"},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> v = c.before;
    DsiClient::putU32(v, c.value);
    EXPECT_EQ(hexOf(v), c.hex);
  }
}

TEST(DsiEncoding, PutStringIsByteExact) {
  // The length counts the closing zero. "abcd" gives 5, then five bytes, which makes 9, so three
  // zero bytes fill up to 12. "abc" ends at exactly 8 and gets no padding. In the last case the
  // length field itself is aligned first, after the 7f.
  struct Case {
    std::vector<uint8_t> before;
    const char* text;
    std::string hex;
  } cases[] = {
      {{}, "abc", "0400000061626300"},
      {{}, "", "0100000000000000"},
      {{}, "abcd", "050000006162636400000000"},
      {{0x7F}, "a", "7f0000000200000061000000"},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> v = c.before;
    DsiClient::putString(v, c.text);
    EXPECT_EQ(hexOf(v), c.hex) << '"' << c.text << '"';
  }
}

// Our declarations give the library's mangled names; the variants lack what they should.
TEST(DsiStandIn, ExportsTheEntryPointsByTheirMangledNames) {
  struct Case {
    const char* file;
    std::vector<std::string> missing;
  } cases[] = {
      {"libsys_dsi_colibry.so.3", {}},
      {"libsys_dsi_colibry-no-ctor.so.3", {kCtor6}},
      {"libsys_dsi_colibry-no-write.so.3", {kWrite7}},
      {"libsys_dsi_colibry-no-ctors.so.3", {kCtor6, kCtor8}},
  };
  for (auto& c : cases) {
    std::string cmd = "nm -D --defined-only '" + lib(c.file) + "'";
    const vyn::test::CommandResult r = vyn::test::runCommand(cmd);
    ASSERT_EQ(r.status, 0) << cmd;
    const std::string& out = r.out;
    for (const std::string& name : kTwelve) {
      bool gone = false;
      for (auto& m : c.missing) gone |= m == name;
      // The leading space and the newline make this a match of the whole name at the end of an nm
      // line, not of a part of a longer name. The name must be absent exactly when the case lists
      // it as missing.
      EXPECT_EQ(out.find(" " + name + "\n") == std::string::npos, gone) << c.file << ": " << name;
    }
  }
}

TEST(DsiClient, BindsTheStandInAndAttachesToTheSimulator) {
  Bus b;
  ChildProcess p;
  startDriver(p, b, lib("libsys_dsi_colibry.so.3"));
  ASSERT_NE(p.waitFor("[DsiClient] ATTACHED to server"), std::string::npos) << p.output();
  ASSERT_NE(p.waitFor("DRIVER attach 0"), std::string::npos) << p.output();
  std::string out = p.output();
  EXPECT_NE(out.find("[DsiClient] dlopen(" + lib("libsys_dsi_colibry.so.3") + ") -> OK"),
            std::string::npos);
  // The fall-backs are looked up only when their first choice is missing.
  EXPECT_EQ(countOf(out, " ok\n"), 10u) << out;
  EXPECT_EQ(countOf(out, "MISSING"), 0u);
  // A name must appear in the lookup log exactly when it is not a fall-back, since this library
  // has both first choices.
  for (const std::string& name : kTwelve) {
    bool fallback = name == kCtor8 || name == kWrite9;
    EXPECT_EQ(out.find("dlsym " + name) != std::string::npos, !fallback) << name;
  }
  EXPECT_NE(out.find("[DsiClient] constructing connection + client "
                     "MOSTSubSystemIntel.DSYSMOSTServer 4.4"),
            std::string::npos);
  EXPECT_NE(out.find("[DsiClient] CDSIConnection::add -> 0"), std::string::npos);
  EXPECT_NE(out.find("[DsiClient] connection thread started"), std::string::npos);
  EXPECT_NE(out.find("[DsiClient] CDSIConnection::start() entering sender loop (blocks)"),
            std::string::npos);
  // The hello as the simulator saw it: the server and role given to open, with major and minor
  // joined as 4.4.
  EXPECT_GE(b.bus.waitLog("conn 1 hello server=DSYSMOSTServer role=MOSTSubSystemIntel "
                          "version=4.4", 5000), 0);
  p.writeLine("exit");
  EXPECT_EQ(p.wait(10000), 0);
}

TEST(DsiClient, TheSeventhOpenOfAProcessIsRefused) {
  Bus b;
  ChildProcess p;
  startDriver(p, b, lib("libsys_dsi_colibry.so.3"), {"--opens", "7"});
  // Opens are numbered from 0, so number 6 is the seventh, one more than kMaxClients allows.
  ASSERT_NE(p.waitFor("DRIVER open 6 -> false"), std::string::npos) << p.output();
  std::string out = p.output();
  EXPECT_EQ(countOf(out, "[DsiClient] connection thread started"), 6u);
  EXPECT_EQ(countOf(out, "[DsiClient] open: too many clients (max 6)"), 1u);
  // The table is resolved once and serves every client; the library is loaded once per client.
  EXPECT_EQ(countOf(out, "dlsym _ZTV10CDSIClient"), 1u);
  // Each client attaches on its own connection thread, so the six lines may come in any order and
  // are waited for one by one.
  for (int i = 0; i < 6; ++i) {
    EXPECT_NE(p.waitFor("DRIVER attach " + std::to_string(i)), std::string::npos) << i;
  }
  EXPECT_GE(b.bus.waitLog("conn 6 hello", 5000), 0);
}

// Older libraries: either fall-back works; without both stream constructors nothing binds.
TEST(DsiClient, FallBackEntryPointsCarryTheSameRequest) {
  // The missing field names the first choice the library lacks, null for none; arrives is the
  // request as the simulator must log it. Through write<int> the five bytes travel as 01020304 and
  // 05000000, hence len=8.
  struct Case {
    const char* file;
    const char* missing;
    const char* arrives;
  } cases[] = {
      {"libsys_dsi_colibry.so.3", nullptr, "request 99 len=5 data=0102030405"},
      {"libsys_dsi_colibry-no-ctor.so.3", "ctor", "request 99 len=5 data=0102030405"},
      // write<int>: one int per 4 bytes, the last one padded with zero bytes.
      {"libsys_dsi_colibry-no-write.so.3", "write", "request 99 len=8 data=0102030405000000"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.file);
    Bus b;
    ChildProcess p;
    startDriver(p, b, lib(c.file));
    ASSERT_NE(p.waitFor("DRIVER attach 0"), std::string::npos) << p.output();
    std::string out = p.output();
    if (c.missing && std::string(c.missing) == "ctor") {
      EXPECT_NE(out.find(kCtor6 + " MISSING\n"), std::string::npos) << out;
      EXPECT_NE(out.find(kCtor8 + " ok\n"), std::string::npos) << out;
    }
    if (c.missing && std::string(c.missing) == "write") {
      size_t line = out.find("dlsym " + kWrite7);
      ASSERT_NE(line, std::string::npos);
      // The text " MISSING" is 8 characters long, so the first one after the lookup must start 8
      // before the end of that same line. This ties the result to kWrite7 whatever stands between
      // name and result.
      EXPECT_EQ(out.find(" MISSING\n", line), out.find('\n', line) - 8) << out;
      EXPECT_NE(out.find("dlsym " + kWrite9), std::string::npos);
    }
    EXPECT_EQ(countOf(out, "MISSING"), c.missing ? 1u : 0u) << out;
    // Ten in every case: a missing first choice adds one lookup, and its fall-back supplies the
    // tenth ok.
    EXPECT_EQ(countOf(out, " ok\n"), 10u) << out;
    p.writeLine("send 99 0102030405");
    // 0x63 is 99. The log gives the payload size as the caller passed it, so it says 5 even where
    // write<int> puts 8 bytes on the bus.
    ASSERT_NE(p.waitFor("[DsiClient] TX request id=0x63 payload=5 bytes -> send rc=0"),
              std::string::npos)
        << p.output();
    EXPECT_GE(b.bus.waitLog(c.arrives, 5000), 0);
    // A request without payload must still go out, with length 0.
    p.writeLine("send 100 -");
    EXPECT_GE(b.bus.waitLog("request 100 len=0 data=", 5000), 0);
  }
}

TEST(DsiClient, MissingRequiredEntryPointsAbortAndTheNextOpenTriesAgain) {
  Bus b;
  ChildProcess p;
  startDriver(p, b, lib("libsys_dsi_colibry-no-ctors.so.3"));
  size_t first = p.waitFor("DRIVER open 0 -> false");
  ASSERT_NE(first, std::string::npos) << p.output();
  p.writeLine("open");
  ASSERT_NE(p.waitFor("DRIVER open 0 -> false", 20000, first), std::string::npos) << p.output();
  std::string out = p.output();
  EXPECT_EQ(countOf(out, "[DsiClient] required symbols missing, aborting"), 2u);
  // Resolved anew on the second open: both stream constructors reported missing twice.
  EXPECT_EQ(countOf(out, kCtor6 + " "), 2u);
  EXPECT_EQ(countOf(out, kCtor8 + " "), 2u);
  // Two stream constructors, each reported missing by both opens.
  EXPECT_EQ(countOf(out, "MISSING"), 4u);
  // The client keeps the library it loaded: one dlopen line only.
  EXPECT_EQ(countOf(out, "[DsiClient] dlopen("), 1u);
  EXPECT_EQ(out.find("connection thread"), std::string::npos);
  // After a failed open a request is refused like one before attach, without touching the stream
  // entry points that were not found.
  p.writeLine("send 1 00");
  ASSERT_NE(p.waitFor("DRIVER send -> false"), std::string::npos);
  EXPECT_NE(p.output().find("[DsiClient] sendRequest: not attached"), std::string::npos);
  p.writeLine("exit");
  EXPECT_EQ(p.wait(10000), 0);
  // Read after the driver has ended, so no late connection can still be added to the log.
  EXPECT_EQ(countOf(vyn::test::readFile(b.dir.file("carbus.log")), "connected"), 0u);
}

TEST(DsiClient, CandidatePathsFollowTheEnvironment) {
  // A path in the variable takes the first place; an empty value counts as no choice and leaves
  // the head unit's default path there.
  struct Case {
    std::vector<std::string> env;
    std::string first;
  } cases[] = {
      {{"VYN_DSI_LIB=/nonexistent/libdsi.so"}, "/nonexistent/libdsi.so"},
      {{"VYN_DSI_LIB="}, "/opt/sys/lib/libsys_dsi_colibry.so.3"},
      {{"VYN_DSI_LIB"}, "/opt/sys/lib/libsys_dsi_colibry.so.3"},
  };
  for (auto& c : cases) {
    Bus b;
    ChildProcess p;
    startDriver(p, b, "", {}, c.env);
    ASSERT_NE(p.waitFor("DRIVER open 0 -> false"), std::string::npos) << p.output();
    std::string out = p.output();
    const char* order[] = {"/opt/sys/lib/libsys_dsi_colibry.cpp-ne.so.8",
                           "/fs/sda0/opt/sys/lib/libsys_dsi_colibry.cpp-ne.so.8",
                           "libsys_dsi_colibry.cpp-ne.so.8"};
    size_t at = out.find("[DsiClient] dlopen(" + c.first + ") -> ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find("-> OK"), std::string::npos);
    for (const char* path : order) {
      // Each search starts at the previous hit, so the paths must appear in this order; a miss
      // sets the position to npos and fails the following ones too.
      size_t next = out.find("[DsiClient] dlopen(" + std::string(path) + ") -> ", at);
      EXPECT_NE(next, std::string::npos) << path << "\n" << out;
      at = next;
    }
    // The first path of the case and the three in the order list, with nothing tried twice.
    EXPECT_EQ(countOf(out, "[DsiClient] dlopen("), 4u);
    EXPECT_EQ(out.find("dlsym"), std::string::npos);
  }
}

// The head unit's own path, inside the sandbox where the stand-ins are at /opt/sys/lib.
TEST(DsiClient, LoadsTheHeadUnitLibraryPathInTheSandbox) {
  VYN_REQUIRE_SANDBOX();
  Bus b;
  vyn::test::Sandbox box;
  std::string log = b.dir.file("sandbox.out");
  // VYN_DSI_LIB is not passed, so the client starts with its built-in path.
  pid_t pid = box.start({DSI_DRIVER, "--stay"}, {"SIM_DIR=" + b.dir.path()}, log);
  ASSERT_GT(pid, 0);
  ASSERT_GE(b.bus.waitLog("conn 1 hello server=DSYSMOSTServer", 20000), 0)
      << vyn::test::readFile(log);
  EXPECT_NE(vyn::test::readFile(log).find(
                "[DsiClient] dlopen(/opt/sys/lib/libsys_dsi_colibry.so.3) -> OK"),
            std::string::npos);
  box.stop(pid, 2000);
}

TEST(DsiClient, ReceiveDumpShowsAtMost48BytesAndNoneWhenQuiet) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "dump");
    Bus b;
    ChildProcess p;
    std::vector<std::string> args;
    if (quiet) args.push_back("--quiet");
    startDriver(p, b, lib("libsys_dsi_colibry.so.3"), args);
    ASSERT_NE(p.waitFor("DRIVER attach 0"), std::string::npos) << p.output();
    p.writeLine("sub 0x80000005");
    ASSERT_NE(p.waitFor("DRIVER sub -> true"), std::string::npos);
    // Waits until the simulator has the subscription, so the raw message below cannot overtake it.
    ASSERT_GE(b.bus.waitLog("subscribe 0x80000005", 5000), 0);
    std::string sixty;
    for (int i = 0; i < 60; ++i) {
      char h[3];
      snprintf(h, sizeof h, "%02x", i);
      sixty += h;
    }
    ASSERT_TRUE(b.bus.command("raw * 0x80000005 " + sixty));
    // The callback gets all 60 bytes, quiet or not; the limit of 48 applies to the dump alone.
    ASSERT_NE(p.waitFor("DRIVER data 0 type=0x4 id=0x80000005 seq=1 len=60"), std::string::npos)
        << p.output();
    std::string out = p.output();
    std::string dump = "[DsiClient] RX type=0x4 id=0x80000005 seq=1 len=60:";
    for (int i = 0; i < 48; ++i) {
      char h[4];
      snprintf(h, sizeof h, " %02x", i);
      dump += h;
    }
    // The newline right after byte 2f, the 48th, shows that the dump stops there. Quiet must have
    // no such line.
    EXPECT_EQ(out.find(dump + "\n") != std::string::npos, !quiet) << out;
    EXPECT_EQ(out.find("[DsiClient] RX") != std::string::npos, !quiet);
    EXPECT_EQ(out.find("[DsiClient] setNotification(0x80000005)") != std::string::npos, !quiet);
  }
}

TEST(DsiClient, DetachReportsAndTheLibraryReconnects) {
  Bus b;
  ChildProcess p;
  startDriver(p, b, lib("libsys_dsi_colibry.so.3"));
  ASSERT_NE(p.waitFor("DRIVER attach 0"), std::string::npos) << p.output();
  b.bus.dropClient(vyn::sim::CarBus::kAll);
  size_t at = p.waitFor("[DsiClient] DETACHED from server");
  ASSERT_NE(at, std::string::npos) << p.output();
  ASSERT_NE(p.waitFor("DRIVER detach 0", 20000, 0), std::string::npos);
  // Nothing goes out while detached.
  p.writeLine("sub 0x80000001");
  // The answer is left open: the library reconnects by itself, so the command may be handled
  // before or after the new attach.
  size_t sub = p.waitFor("DRIVER sub -> ", 20000, at);
  ASSERT_NE(sub, std::string::npos);
  ASSERT_NE(p.waitFor("[DsiClient] ATTACHED to server", 20000, at), std::string::npos)
      << p.output();
  // The same client comes back as a second connection, without another open by the driver.
  EXPECT_GE(b.bus.waitLog("conn 2 hello", 5000), 0);
  EXPECT_EQ(p.output().find("already open"), std::string::npos);
  p.writeLine("open");
  EXPECT_NE(p.waitFor("[DsiClient] open: this client is already open"), std::string::npos);
  EXPECT_NE(p.waitFor("DRIVER open 0 -> false", 20000, at), std::string::npos);
}

TEST(DsiClient, RequestsBeforeAttachAreRefused) {
  // No simulator: the library keeps trying to connect and never attaches.
  vyn::test::TempDir dir("vyn-dsi");
  ChildProcess p;
  ASSERT_TRUE(p.start({DSI_DRIVER}, {"SIM_DIR=" + dir.path(), "VYN_DSI_LIB=" + lib("libsys_dsi_colibry.so.3")},
                      dir.file("driver.out")));
  // True means that the objects are built and the thread runs, not that a server was reached.
  ASSERT_NE(p.waitFor("DRIVER open 0 -> true"), std::string::npos) << p.output();
  p.writeLine("send 15 00");
  p.writeLine("sub 0x80000001");
  ASSERT_NE(p.waitFor("DRIVER sub -> false"), std::string::npos) << p.output();
  std::string out = p.output();
  // The refusal must stand directly before the driver's answer. Waiting for the later sub command
  // first makes sure that both lines are already written.
  EXPECT_NE(out.find("[DsiClient] sendRequest: not attached\nDRIVER send -> false"),
            std::string::npos) << out;
  p.writeLine("exit");
  // The driver must end normally although the library's connection loop is still trying to
  // connect.
  EXPECT_EQ(p.wait(10000), 0);
}
