// vyn_carplay_probe in the sandbox: the chip step against the chip's stand-in, the USB and
// lockdown steps against vyn_sim_iphone on the host.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "acp_chip_fixture.h"
#include "child_process.h"
#include "sandbox_runner.h"
#include "shell_command.h"
#include "temp_dir.h"
#include "text_count.h"
#include "usb_sim_fixture.h"

namespace {

using vyn::test::absBin;
using vyn::test::AcpChip;
using vyn::test::countOf;
using vyn::test::has;
using vyn::test::readFile;
using vyn::test::Sandbox;
using vyn::test::SimIphone;

// Takes the arguments by value so the program's path can go in front without changing the caller's
// list; the result is the whole command for a sandbox run.
std::vector<std::string> probe(std::vector<std::string> args) {
  args.insert(args.begin(), absBin("vyn_carplay_probe"));
  return args;
}

TEST(CpProbe, UsageErrors) {
  VYN_REQUIRE_SANDBOX();
  Sandbox box;
  // No step, a step in the wrong case, an unknown option, a step with an extra word, an option
  // without its step, and one word too many. Standard output must stay empty, which shows that no
  // step began to report before the arguments were refused.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"USB"}, {"usb", "foo"}, {"acp", "acp"}, {"carplay"}, {"usb", "carplay", "x"}}) {
    auto r = box.run(probe(args));
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r.err, "usage: vyn_carplay_probe acp | usb | usb carplay | lockdown | carkit\n");
    EXPECT_EQ(r.out, "");
  }
}

// One run of the acp step. The texts in lines must occur somewhere in the output and those in
// absent must not; their order is not checked, and a text without a final newline matches just the
// start of a line whose rest may vary.
struct AcpRow {
  const char* name;
  std::vector<std::string> settings;
  std::string cert;  // served instead of the real certificate when not empty
  int status;
  std::vector<std::string> lines;
  std::vector<std::string> absent;
};

TEST(CpProbe, ChipStep) {
  VYN_REQUIRE_SANDBOX();
  VYN_REQUIRE_ACP_CHIP();
  // The length 4 is needed because the literal ends in a zero byte, where a plain C string would
  // stop. 4 + 300 gives the 304 bytes that the last row expects the probe to report.
  const std::string bad_start = std::string("\x31\x82\x01\x00", 4) + std::string(300, '\x5a');
  const AcpRow rows[] = {
      {"way 1",
       {},
       "",
       0,
       {"acp: plain read from offset 0: 05 01 02 00\n",
        "acp: way 1 (write the register, then read): register 4 = 00 00 02 00\n",
        "acp: device version 0x05 (2.0C), firmware 0x01, protocol 2.0, device id 00 00 02 00\n",
        "acp: status after signing 0x10 (signature ready), ", "      challenge (20 bytes):",
        "      signature (128 bytes):", "acp: certificate written to /fs/ram3/acp-cert.der\n", "acp: OK\n"},
       {"way 2", "does not start like"}},
      {"way 2 only",
       {"SIM_ACP_ACCESS=positioned"},
       "",
       0,
       {"acp: way 1 (write the register, then read): Input/output error\n",
        "acp: way 2 (file offset = register): register 4 = 00 00 02 00\n", "acp: OK\n"},
       {}},
      {"neither way",
       {"SIM_ACP_ACCESS=both", "SIM_ACP_DEVICE_ID=00000201"},
       "",
       1,
       {"acp: way 1 (write the register, then read): register 4 = 00 00 02 01\n",
        "acp: way 2 (file offset = register): register 4 = 00 00 02 01\n",
        "acp: neither way reads register 4 as expected; stopping\n"},
       {"acp: device version"}},
      {"version 0x09",
       {"SIM_ACP_VERSION=09010200"},
       "",
       0,
       {"acp: device version 0x09 (?), firmware 0x01, protocol 2.0, device id 00 00 02 00\n"},
       {}},
      {"status 0x80",
       {"SIM_ACP_SIGN_ERROR=0b"},
       "",
       1,
       {"acp: status after signing 0x80 (error), ", "acp: error code 0x0b\n"},
       {"acp: OK", "no result"}},
      {"no result",
       {"SIM_ACP_NEVER_READY=1"},
       "",
       1,
       {"acp: status after signing 0x00 (no result), ", "acp: error code 0x00\n"},
       {"acp: OK"}},
      {"a certificate starting 0x31",
       {},
       bad_start,
       0,
       {"acp: certificate 304 bytes\n",
        "acp: this does not start like a certificate (0x30): the register reads may be wrong\n",
        "acp: certificate written to /fs/ram3/acp-cert.der\n", "acp: OK\n"},
       {}},
  };
  // Each row gets its own chip and sandbox, so a certificate file or log entry left by one row
  // cannot satisfy the checks of the next.
  for (const AcpRow& row : rows) {
    SCOPED_TRACE(row.name);
    AcpChip chip;
    ASSERT_EQ(chip.error(), "");
    // The replacement has to be in place before the run; chip.cert() is then compared with the
    // file the probe wrote, so the same check serves the rows with either certificate.
    if (!row.cert.empty()) {
      ASSERT_TRUE(chip.setCertificate(row.cert));
    }
    Sandbox box;
    auto r = chip.run(box, probe({"acp"}), row.settings, {}, 60000);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    for (const std::string& l : row.lines) EXPECT_TRUE(has(r.out, l)) << l << "\n" << r.out;
    for (const std::string& l : row.absent) EXPECT_FALSE(has(r.out, l)) << l << "\n" << r.out;
    if (row.status == 0) {
      // The file holds exactly what the chip served, whatever its first byte.
      EXPECT_EQ(readFile(box.host("/fs/ram3/acp-cert.der")), chip.cert());
      struct stat st;
      ASSERT_EQ(stat(box.host("/fs/ram3/acp-cert.der").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    // The row is found by its name, so a new name in the table must be repeated here or these
    // checks no longer run.
    if (std::string(row.name) == "way 2 only") {
      // Once way 2 is taken, every access of the signature is positioned: no register selects.
      const std::string log = chip.log();
      // The 20-byte challenge goes to 0x21 and the 128-byte signature comes from 0x12, matching
      // the sizes the probe prints in the "way 1" row.
      for (const char* l : {"write 0x20 2 bytes (positioned)", "write 0x21 20 bytes (positioned)",
                            "write 0x10 1 bytes (positioned)", "read 0x12 128 bytes (positioned)"})
        EXPECT_TRUE(has(log, l)) << l << "\n" << log;
      // The whole log is searched, so the failed attempt at way 1 must not have left a register
      // selection either.
      EXPECT_FALSE(has(log, "select 0x")) << log;
    }
  }
}

// The certificate file is never written through a link: the linked file stays as it was.
TEST(CpProbe, CertificateFileIsNotFollowedThroughALink) {
  VYN_REQUIRE_SANDBOX();
  VYN_REQUIRE_ACP_CHIP();
  AcpChip chip;
  ASSERT_EQ(chip.error(), "");
  Sandbox box;
  const std::string ram = box.host("/fs/ram3");
  // printf writes no newline, so the file holds exactly the four characters compared at the end.
  ASSERT_EQ(system(("mkdir -p '" + ram + "' && printf keep > '" + ram + "/victim'").c_str()), 0);
  // The link's target is relative, so it leads to the neighbouring file both under the host's path
  // and under /fs/ram3 inside the sandbox. An absolute host path need not exist there.
  ASSERT_EQ(symlink("victim", (ram + "/acp-cert.der").c_str()), 0);
  auto r = chip.run(box, probe({"acp"}), {}, {}, 60000);
  // A certificate file that cannot be written does not fail the step: the refusal is reported, yet
  // the run still ends with "acp: OK" and 0.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "acp: /fs/ram3/acp-cert.der could not be written\n")) << r.out;
  EXPECT_TRUE(has(r.out, "acp: OK\n")) << r.out;
  EXPECT_EQ(readFile(ram + "/victim"), "keep");
}

TEST(CpProbe, NoChipFile) {
  VYN_REQUIRE_SANDBOX();
  Sandbox box;
  auto r = box.run(probe({"acp"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "acp: /dev/i2c/i2c_0/acp: No such file or directory\n")) << r.out;
}

TEST(CpProbe, UsbListing) {
  VYN_REQUIRE_SANDBOX();
  SimIphone phone({});
  Sandbox box;
  auto r = box.run(probe({"usb"}), {phone.env()}, 120000);
  EXPECT_EQ(r.status, 0) << r.out;
  // The texts stop before the parts that depend on the simulated phone, such as the product number
  // after "05ac:" or the configuration's name.
  for (const char* l : {"usb: waiting up to 60 s for an iPhone (plug it in now if it is not)\n",
                        "usb: inserted 05ac:", "usb: attach to interface 0: OK\n", "usb: device 05ac:",
                        "usb:   configuration 1 \"", "        interface ", "usb: done\n"})
    EXPECT_TRUE(has(r.out, l)) << l << "\n" << r.out;
  // The plain listing must leave the phone in the configuration it found; the request that
  // switches it belongs to "usb carplay".
  EXPECT_FALSE(has(r.out, "CarPlay request")) << r.out;
}

TEST(CpProbe, UsbCarplayListsTheCarPlayConfigurationAfterTheReconnection) {
  VYN_REQUIRE_SANDBOX();
  SimIphone phone({});
  Sandbox box;
  auto r = box.run(probe({"usb", "carplay"}), {phone.env()}, 120000);
  EXPECT_EQ(r.status, 0) << r.out;
  // These texts cover the whole path: the request, the wait, the removal, and then the interfaces
  // of the new configuration under the names probe_class_name gives them.
  for (const char* l : {"usb: CarPlay request (vendor 0x52, index 4): result 0, status ",
                        "usb: waiting up to 15 s for the iPhone to re-connect\n", "usb: removed 05ac:",
                        "Apple USB multiplexor", "CDC NCM control", "CDC data",
                        "usb: configuration 2 has the USB multiplexor and NCM: the CarPlay configuration\n",
                        "usb: done (unplug the iPhone to bring it back to normal)\n"})
    EXPECT_TRUE(has(r.out, l)) << l << "\n" << r.out;
  EXPECT_TRUE(has(r.out, "(bulk ")) << r.out;
  // Two device headers mean two full listings, one before the request and one after the phone came
  // back. A single one would mean that the second listing was skipped or that the first was never
  // made.
  EXPECT_EQ(countOf(r.out, "usb: device 05ac:"), 2u) << r.out;
}

TEST(CpProbe, UsbCarplayWithoutReconnection) {
  VYN_REQUIRE_SANDBOX();
  SimIphone phone({"--no-return"});
  Sandbox box;
  auto r = box.run(probe({"usb", "carplay"}), {phone.env()}, 120000);
  EXPECT_EQ(r.status, 1) << r.out;
  // The number of removals is not fixed, so it is counted in the output and must agree with the
  // number the probe reports: with one removal line the message has to say "(1 removal(s) seen)".
  // The check for more than 0 keeps a run that saw no removal from passing with a matching zero.
  const size_t removals = countOf(r.out, "usb: removed 05ac:");
  EXPECT_GT(removals, 0u) << r.out;
  EXPECT_TRUE(has(r.out, "usb: it did not re-connect (" + std::to_string(removals) + " removal(s) seen)\n"))
      << r.out;
}

TEST(CpProbe, LockdownAsksFourQuestions) {
  VYN_REQUIRE_SANDBOX();
  SimIphone phone({});
  Sandbox box;
  auto r = box.run(probe({"lockdown"}), {phone.env()}, 120000);
  EXPECT_EQ(r.status, 0) << r.out;
  // The first text is optional: the condition in the loop accepts the run whether it is printed or
  // not. Each of the others must be there. The expected answers begin at "<dict>" and run on one
  // line because probe_answer_text drops what comes before it and removes the line ends.
  for (const char* l :
       {"usb: no CarPlay configuration", "usb: 2 configurations; CarPlay configuration 2, multiplexor interface ",
        "usb: attach to interface ", "mux: pipes ", " out: open\n", "mux: version 2 accepted\n",
        "lockdown: connected\n", "lockdown: QueryType\n",
        "      answer: <dict><key>Type</key><string>com.apple.mobile.lockdown</string></dict></plist>\n",
        "lockdown: GetValue DeviceName\n",
        "      answer: <dict><key>Value</key><string>Vyn iPhone</string></dict></plist>\n",
        "lockdown: GetValue ProductVersion\n", "<string>17.5</string>", "lockdown: GetValue ProductType\n",
        "<string>iPhone15,2</string>", "lockdown: done (unplug the iPhone to bring it back to normal)\n"})
    EXPECT_TRUE(has(r.out, l) || (std::string(l) == "usb: no CarPlay configuration")) << l << "\n" << r.out;
  // This longer form of the optional text is ruled out: after the switch the CarPlay configuration
  // has to be found.
  EXPECT_FALSE(has(r.out, "usb: no CarPlay configuration after")) << r.out;
  // One answer for each of the four requests: QueryType, DeviceName, ProductVersion and
  // ProductType. An extra request or a missing answer changes the count.
  EXPECT_EQ(countOf(r.out, "      answer: "), 4u) << r.out;
}

TEST(CpProbe, LockdownCases) {
  VYN_REQUIRE_SANDBOX();
  // The phone field holds the simulator's options. In the cut row,
  // "<dict><key>Value</key><string>" takes 30 of the 699 characters, so 669 letters of the
  // 800-letter name remain before " ...".
  struct Row {
    const char* name;
    std::vector<std::string> phone;
    int status;
    std::vector<std::string> lines;
  } rows[] = {
      {"already switched", {"--switched"}, 0, {"lockdown: done (unplug"}},
      {"a protocol-2 frame first",
       {"--frame-before-version"},
       0,
       {"mux: frame protocol 2, 17 bytes before the version answer (ignored)\n", "mux: version 2 accepted\n"}},
      {"the 699-character cut",
       {"--device-name", std::string(800, 'n')},
       0,
       {"      answer: <dict><key>Value</key><string>" + std::string(699 - 30, 'n') + " ...\n"}},
      {"no version answer", {"--no-version"}, 1, {"mux: no version answer\n", "lockdown: stopped\n"}},
      {"no multiplexor record after 50 passes",
       {"--hide-mux"},
       1,
       {"usb: the multiplexor interface was not reported yet: run the command again (the iPhone stays in "
        "configuration 2 until unplugged)\n",
        "lockdown: stopped\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimIphone phone(row.phone);
    Sandbox box;
    auto r = box.run(probe({"lockdown"}), {phone.env()}, 120000);
    EXPECT_EQ(r.status, row.status) << r.out;
    for (const std::string& l : row.lines) EXPECT_TRUE(has(r.out, l)) << l << "\n" << r.out;
    // Rows with exactly two lines are also checked for order, so the ignored frame must be
    // reported before the accepted version and the cause before "lockdown: stopped". A new row
    // with two texts has to list them in the order they are printed.
    if (row.lines.size() == 2) {
      EXPECT_LT(r.out.find(row.lines[0]), r.out.find(row.lines[1])) << r.out;
    }
    // A phone that starts in the CarPlay configuration must be used as it is, without a second
    // switching request. The row is recognised by its name, which must stay the same in the table.
    if (std::string(row.name) == "already switched") {
      EXPECT_FALSE(has(r.out, "CarPlay request")) << r.out;
    }
  }
}

// A transfer that neither completes nor ends after its abort ends the process with 3.
TEST(CpProbe, AnAbortThatNeverEndsGivesThree) {
  VYN_REQUIRE_SANDBOX();
  // With --switched the run needs no CarPlay request or reconnection first, so the injected fault
  // is met on the multiplexor's bulk transfers.
  SimIphone phone({"--switched", "--bulk-fault", "out:1:hang-noabort"});
  Sandbox box;
  auto r = box.run(probe({"lockdown"}), {phone.env()}, 120000);
  // The separate status tells this end from an ordinary failed step, which gives 1.
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_TRUE(has(r.out, "usb: a transfer did not end after its abort; stopping\n")) << r.out;
}

// The path as the probe sees it inside the sandbox; the checks on files go through box.host, which
// gives the place on the host.
const char kPair[] = "/fs/ram3/carplay-pair";
// The nine files of a complete record. "paired" is the mark that the other eight were written in
// full, so a record counts only while it is there.
const char* const kRecordFiles[] = {"host_id",       "buid",          "root_key.pem",    "root_cert.pem",
                                    "host_key.pem",  "host_cert.pem", "device_cert.pem", "escrow_bag.b64",
                                    "paired"};

// One carkit run on the fast clock with the chip mounted.
Sandbox::Result carkit(Sandbox& box, const SimIphone& phone, const AcpChip& chip) {
  // Runs a separate program whose clock moves faster, so that the minutes of waiting in the
  // pairing and the iAP2 session fit into a test. Phone and chip are both needed: the phone
  // answers over USB and the chip signs its challenge.
  auto r = chip.run(box, {absBin("cp_probe_fast_clock"), "carkit"}, {}, {phone.env()}, 200000);
  // Both streams are searched, and since the check sits in this helper, each carkit run in these
  // tests is covered, the failing ones too.
  const std::string all = r.out + r.err;
  EXPECT_FALSE(has(all, "BEGIN")) << all;  // no key or certificate text in the output
  return r;
}

// Three runs share one sandbox, because the record the first run writes under /fs/ram3 is what the
// second and third are about. Only the phone is restarted in between, with other options, so the
// order of the three parts matters.
TEST(CpProbe, CarkitPairsThenReusesTheRecord) {
  VYN_REQUIRE_SANDBOX();
  VYN_REQUIRE_ACP_CHIP();
  SimIphone phone({"--pending", "2"});
  AcpChip chip(phone.dir());
  ASSERT_EQ(chip.error(), "");
  Sandbox box;
  auto r = carkit(box, phone, chip);
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* l :
       {"mux: version 2 accepted\n", "pair: making the pair record (two RSA-2048 keys)\n",
        "pair: asking the iPhone (answer \"Trust\" on it, with the passcode if it asks)\n", "pair: paired\n",
        "carkit: port 49152, TLS\n", "carkit: connected\n", "acp: certificate ", "iap2: -> marker, SYN\n",
        "iap2: <- SYN: version 1, ", "iap2: link up\n", "iap2: <- 1d00 (",
        "iap2: -> 1d01 (", "iap2: IDENTIFICATION ACCEPTED\n", "iap2: -> aa01 (", "      challenge (20 bytes):",
        "acp: status after signing 0x10 (signature ready), ", "iap2: -> aa03 (",
        "iap2: AUTHENTICATION SUCCEEDED\n",
        "iap2: identified and authenticated; listening 10 s more (CarPlayAvailability 4300 expected)\n",
        "iap2: <- 4300 (", "      parameters (", "iap2: result: identification accepted, authentication succeeded\n",
        "carkit: done\n", "carkit: done (unplug the iPhone to bring it back to normal)\n"})
    EXPECT_TRUE(has(r.out, l)) << l << "\n" << r.out;
  EXPECT_FALSE(has(r.out, "-> 4301")) << r.out;  // no CarPlay start from the probe
  // Two pending answers and then the accepted one: 2 + 1 = 3 requests.
  EXPECT_EQ(countOf(phone.output(), "vyn_sim_iphone: lockdown Pair\n"), 3u) << phone.output();
  // The identification names the NCM communication interface of the CarPlay configuration.
  const std::string iap2 = readFile(phone.dir() + "/iphone/iap2.log");
  EXPECT_TRUE(has(iap2, "  16: group\n    0: 00 00 (0)\n    1: 'USBHostTransport'\n    2: (empty)\n    3: 02 (2)\n"))
      << iap2;
  // The record: a 0700 directory of 0600 files, "paired" holding "1\n".
  struct stat st;
  // lstat does not follow a link, so a link to a directory would fail the next check.
  ASSERT_EQ(lstat(box.host(kPair).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : kRecordFiles) {
    ASSERT_EQ(stat((box.host(kPair) + "/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_EQ(readFile(box.host(kPair) + "/paired"), "1\n");
  // Kept to show later that the record is the same one: the second run must name this HostID, and
  // the file must still hold it after the third.
  const std::string host = readFile(box.host(kPair) + "/host_id");

  // The next run takes the record: no pairing.
  phone.restart({});
  r = carkit(box, phone, chip);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "pair: record from /fs/ram3/carplay-pair (HostID " + host + ")\n")) << r.out;
  EXPECT_FALSE(has(r.out, "pair: asking")) << r.out;
  // The first run logged three Pair requests, so this relies on output() holding just what the
  // phone printed since its restart.
  EXPECT_FALSE(has(phone.output(), "lockdown Pair")) << phone.output();

  // A phone that forgot the record: InvalidHostID ends the step; the record stays.
  phone.restart({"--forget", "1"});
  // The record on disk is still complete here, so the probe uses it and learns from the phone's
  // answer that it is no longer known. It must then stop without pairing again by itself.
  r = carkit(box, phone, chip);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.out, "lockdown: error InvalidHostID\n")) << r.out;
  EXPECT_TRUE(has(r.out, "carkit: stopped (unplug the iPhone to bring it back to normal)\n")) << r.out;
  EXPECT_FALSE(has(r.out, "pair: asking")) << r.out;
  EXPECT_EQ(readFile(box.host(kPair) + "/host_id"), host);
  EXPECT_EQ(readFile(box.host(kPair) + "/paired"), "1\n");
}

// A record without "paired" is no record; a write cut short leaves no "paired"; a directory that
// is a link is never written through.
TEST(CpProbe, CarkitPairRecordOnDisk) {
  // The parts build on each other in one sandbox: each damages the record directory the run before
  // it left behind, then restarts the phone and runs carkit again.
  VYN_REQUIRE_SANDBOX();
  VYN_REQUIRE_ACP_CHIP();
  SimIphone phone({});
  AcpChip chip(phone.dir());
  ASSERT_EQ(chip.error(), "");
  Sandbox box;
  const std::string dir = box.host(kPair);
  auto r = carkit(box, phone, chip);
  ASSERT_EQ(r.status, 0) << r.out;

  // Only the mark goes; the other eight files stay whole. The run must still pair anew and write
  // the mark again.
  ASSERT_EQ(unlink((dir + "/paired").c_str()), 0);
  phone.restart({});
  r = carkit(box, phone, chip);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "pair: paired\n")) << r.out;
  EXPECT_EQ(readFile(dir + "/paired"), "1\n");

  // One file cannot be written: the pairing counts for this run, "paired" is gone.
  ASSERT_EQ(unlink((dir + "/root_cert.pem").c_str()), 0);
  ASSERT_EQ(unlink((dir + "/host_key.pem").c_str()), 0);
  // A directory in the file's place makes the write fail even for root, whom permission bits would
  // not stop.
  ASSERT_EQ(mkdir((dir + "/host_key.pem").c_str(), 0700), 0);
  phone.restart({});
  r = carkit(box, phone, chip);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "pair: the record could not be written to /fs/ram3/carplay-pair (pairing again next time)\n"))
      << r.out;
  struct stat st;
  // The mark from the run before must be gone, not merely left unwritten. If it stayed, the next
  // run would take a half-replaced record for a complete one.
  EXPECT_NE(lstat((dir + "/paired").c_str(), &st), 0);

  // The directory is a link to another: nothing is written there.
  ASSERT_EQ(system(("rm -rf '" + dir + "' && mkdir -m 700 '" + dir + ".elsewhere'").c_str()), 0);
  // The target is relative and lies beside the link, so the link also resolves inside the sandbox.
  // The probe therefore could write through it, and the empty directory shows that it did not.
  ASSERT_EQ(symlink("carplay-pair.elsewhere", dir.c_str()), 0);
  phone.restart({});
  r = carkit(box, phone, chip);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "pair: the record could not be written to /fs/ram3/carplay-pair (pairing again next time)\n"))
      << r.out;
  // The -A option also lists names that begin with a dot, so a hidden temporary file would show up
  // as well.
  EXPECT_EQ(vyn::test::runShell("ls -A '" + dir + ".elsewhere'"), "");
}

// One carkit run: the simulator's options, the expected exit status, and the texts that must occur
// in the output, in no particular order.
struct CarkitRow {
  const char* name;
  std::vector<std::string> phone;
  int status;
  std::vector<std::string> lines;
};

// Phone, chip and sandbox are new for each row, so no row finds a record and each one has to go
// through the pairing before anything later can be tested.
void carkitRows(const std::vector<CarkitRow>& rows) {
  for (const CarkitRow& row : rows) {
    SCOPED_TRACE(row.name);
    SimIphone phone(row.phone);
    AcpChip chip(phone.dir());
    ASSERT_EQ(chip.error(), "");
    Sandbox box;
    auto r = carkit(box, phone, chip);
    EXPECT_EQ(r.status, row.status) << r.out;
    for (const std::string& l : row.lines) EXPECT_TRUE(has(r.out, l)) << l << "\n" << r.out;
    // Holds for all rows, not just those about the SYN: one repeat is the most a session may send.
    EXPECT_LE(countOf(r.out, "iap2: -> SYN again\n"), 1u) << r.out;
    if (std::string(row.name) == "Pending on every try") {
      // One request a second (on the probe's clock) for two minutes; no record.
      const size_t asked = countOf(phone.output(), "vyn_sim_iphone: lockdown Pair\n");
      // One request a second from second 0 to second 120 makes at most 121. The lower bound leaves
      // room for the time the requests take on the faster clock, yet still fails if the probe
      // gives up well before the two minutes are over.
      EXPECT_GE(asked, 90u);
      EXPECT_LE(asked, 121u);
      struct stat st;
      // A pairing that was never granted must not leave the mark, or the next run would use a
      // record the phone does not know.
      EXPECT_NE(stat((box.host(kPair) + "/paired").c_str(), &st), 0);
    }
  }
}

TEST(CpProbe, CarkitCases) {
  VYN_REQUIRE_SANDBOX();
  VYN_REQUIRE_ACP_CHIP();
  // Each row breaks a different stage and must end with 1. The " 6 7" in the first is the form
  // probe_rejected_ids gives. A million pending answers is far more than the 121 requests that fit
  // into two minutes, so that phone never gets as far as granting, while a refusal is reported
  // with its own reason.
  carkitRows({
      {"0x1D03 naming 6 and 7",
       {"--iap2-reject", "1:6,7"},
       1,
       {"      rejected parameters: 6 7\n", "      1D03 (", "iap2: result: identification not accepted, ",
        "carkit: stopped (unplug"}},
      {"authentication refused",
       {"--iap2-refuse"},
       1,
       {"iap2: AUTHENTICATION FAILED\n", "authentication not succeeded\n", "carkit: stopped (unplug"}},
      {"Pending on every try",
       {"--pending", "1000000"},
       1,
       {"pair: no answer on the iPhone within 2 minutes\n", "carkit: stopped (unplug"}},
      {"a refusal", {"--refuse", "UserDeniedPairing"}, 1, {"pair: refused: UserDeniedPairing\n"}},
  });
}

// The SYN goes again once, 5.2 s after the first on the probe's clock; without any SYN from the
// phone the session ends after 60 s.
TEST(CpProbe, CarkitWithoutTheIphonesSyn) {
  VYN_REQUIRE_SANDBOX();
  VYN_REQUIRE_ACP_CHIP();
  // The option's number says how many SYNs the phone ignores. With 1 the repeat is answered and
  // the session completes with 0. With 2 the first SYN and its single repeat are both lost, and as
  // no third is sent, nothing is ever identified or authenticated and the step gives 1.
  carkitRows({
      {"the first SYN unanswered",
       {"--iap2-ignore-syn", "1"},
       0,
       {"iap2: -> SYN again\n", "iap2: result: identification accepted, authentication succeeded\n"}},
      {"no SYN from the phone",
       {"--iap2-ignore-syn", "2"},
       1,
       {"iap2: -> SYN again\n", "iap2: result: identification not accepted, authentication not succeeded\n"}},
  });
}

}  // namespace
