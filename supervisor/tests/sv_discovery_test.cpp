// Phone search: the listing parser and the choice over scripted listings, then the real `usb`
// stand-in reading the simulated bus file, on the host and in the head unit's sandbox.
#include "sv_discovery.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sandbox_runner.h"
#include "sv_test_dirs.h"

namespace {

// Builds the header that starts a bus. Device blocks appended after it belong to bus n, so bus(1)
// + phone + bus(2) + dev(6, ...) puts device 6 on bus 2.
std::string bus(int n) {
  return "USB " + std::to_string(n) +
         " (EHCI) v1.10, v1.01 DDK, v1.01 HCD\n    Control, Interrupt, Bulk, Isoch, High speed\n\n";
}

// Pads to four digits, so class 8 prints as 0x0008 and kApple as 0x05ac. The longest result, eight
// digits after 0x, takes 11 bytes with the terminator and fits the buffer.
std::string hex(int v) {
  char b[16];
  snprintf(b, sizeof b, "0x%04x", v);
  return b;
}

// One device block as the utility prints it; `iface_class` < 0: no interface lines.
std::string dev(int addr, int vid, int pid, int cls, int iface_class = 0xff) {
  std::string s = "Device Address             : " + std::to_string(addr) + "\n";
  s += "Upstream Host Controller   : 0\nUpstream Device Address    : 0\n";
  s += "Vendor                     : " + hex(vid) + " (vendor)\n";
  s += "Product                    : " + hex(pid) + "\n";
  s += "Device Release             : r1.00\n";
  s += "Class                      : " + hex(cls) + "\n";
  s += "Configurations             :\n  Configuration            : 1\n";
  // These lines are indented on purpose. A phone has device class 0x00 and interface class 0xff,
  // and the search must judge it by the unindented Class line above.
  if (iface_class >= 0) {
    s += "      Interface            : 0\n";
    s += "        Class              : " + hex(iface_class) + "\n";
  }
  return s + "\n";
}

// The vendor alone does not decide the kind: in the rows below kGoogle with product 0x4ee2 is a
// phone (kind 1), but with 0x2d00 or 0x2d01 it is an accessory (kind 2).
const int kGoogle = 0x18d1, kApple = 0x05ac;

// Result of one search. The kind is 0 for no single choice, 1 for an Android phone, 2 for an
// accessory and 3 for an iPhone with CarPlay on.
struct Answer {
  int kind;
  int32_t bus, dev;
};

Answer choose(const std::string& text) {
  // Feeds the parser from memory instead of a pipe. The stream reads the string's own bytes, so
  // text must outlive it; mode "r" does not write to them, which is why casting away const does no
  // harm.
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  EXPECT_NE(f, nullptr);
  UsbListing list;
  sv_usb_parse(f, &list);
  fclose(f);
  // Starts from -1 so that a row can tell an address the search wrote from one it left alone.
  Answer a{0, -1, -1};
  a.kind = sv_choose_phone(list, &a.bus, &a.dev);
  return a;
}

// A search that lists no device empties the ignore list.
void forget_ignored() {
  UsbListing none;
  none.count = 0;
  int32_t bus = -1, dev = -1;
  sv_choose_phone(none, &bus, &dev);
  ASSERT_EQ(g_ignored_n, 0);
}

void reset_state(const std::vector<IgnoredDevice>& ignore, bool carplay) {
  // The order matters. Emptying the list runs a search, which itself writes g_phone_present, so
  // the -1 marks below have to be set after it, and the new ignore entries would be lost if they
  // were added before it.
  forget_ignored();
  for (const IgnoredDevice& e : ignore) sv_ignore_device(e.bus, e.device, e.vendor, e.product);
  g_carplay = carplay;
  // The search is expected to set 0 or 1 for every row, so a -1 that survives shows that it did
  // not write the flag.
  g_phone_present = -1;
  found_v = found_p = found_aoa = -1;
}

// Makes n hubs at consecutive addresses. Hubs are no candidates but still use up places in the
// listing: many_hubs(15) plus one phone fills all 16, while many_hubs(16) pushes the phone out.
std::string many_hubs(int n, int first_addr = 1) {
  std::string s;
  for (int i = 0; i < n; ++i) s += dev(first_addr + i, 0x0424, 0x2514, 0x09, 0x09);
  return s;
}

TEST(SvFindPhone, ScriptedListings) {
  // Matches the block in phone in bus, address, vendor and product, provided that block follows
  // bus(1).
  const IgnoredDevice phone3 = {1, 3, kGoogle, 0x4ee2};
  const std::string phone = dev(3, kGoogle, 0x4ee2, 0x00);
  // The prefix has 16 characters, and 239 more put "Vendor" at offset 255. A reader that took the
  // rest of an overlong line for a new line would see vendor 0x2239 there and skip the phone.
  std::string long_line = "Serial Number : " + std::string(239, 'x') + "Vendor : 0x2239";
  ASSERT_EQ(long_line.find("Vendor"), 255u);
  struct Row {
    const char* name;
    std::string text;
    bool carplay;
    std::vector<IgnoredDevice> ignore;
    // Kind 0 does not imply bus and dev of -1. With two candidates the rows expect the address of
    // the later one and present 1, as in bus 2, device 6; with no candidate both stay -1 and
    // present is 0.
    int kind, bus, dev, present;
    // Entries left after the search has dropped those whose device is not listed. With entries for
    // devices 3 and 7 and only device 5 on the bus, 0 remain.
    int ignored_after;
    int found_v, found_p, found_aoa;  // -1: not set by the search
  } rows[] = {
      {"one Android phone", bus(1) + phone, false, {}, 1, 1, 3, 1, 0, kGoogle, 0x4ee2, -1},
      {"Google device with another product", bus(2) + dev(9, kGoogle, 0x4ee7, 0), false, {}, 1, 2,
       9, 1, 0, kGoogle, 0x4ee7, -1},
      {"accessory on the ignore list still counts", bus(1) + dev(4, kGoogle, 0x2d01, 0), false,
       {{1, 4, kGoogle, 0x2d01}}, 2, 1, 4, 1, 1, -1, -1, 0x2d01},
      {"accessory 2d00", bus(1) + dev(4, kGoogle, 0x2d00, 0), false, {}, 2, 1, 4, 1, 0, -1, -1,
       0x2d00},
      {"ignored phone is no candidate", bus(1) + phone, false, {phone3}, 0, -1, -1, 0, 1, -1, -1,
       -1},
      {"re-enumerated address drops the ignore entry", bus(1) + dev(5, kGoogle, 0x4ee2, 0), false,
       {phone3, {2, 7, 0x1234, 0x0001}}, 1, 1, 5, 1, 0, kGoogle, 0x4ee2, -1},
      {"hub and storage next to a phone leave one candidate",
       bus(1) + dev(1, 0x0424, 0x2514, 0x09, 0x09) + dev(2, 0x0781, 0x5581, 0x08, 0x08) + phone,
       false, {}, 1, 1, 3, 1, 0, kGoogle, 0x4ee2, -1},
      {"audio, communications, HID and video classes are skipped",
       bus(1) + dev(1, 0x0d8c, 1, 0x01) + dev(2, 0x1234, 2, 0x02) + dev(4, 0x046d, 3, 0x03) +
           dev(5, 0x046d, 4, 0x0e) + phone,
       false, {}, 1, 1, 3, 1, 0, kGoogle, 0x4ee2, -1},
      {"iPhone with CarPlay off is ignored", bus(1) + dev(2, kApple, 0x12a8, 0), false, {}, 0, -1,
       -1, 0, 0, -1, -1, -1},
      {"iPhone with CarPlay on", bus(1) + dev(2, kApple, 0x12a8, 0), true, {}, 3, 1, 2, 1, 0,
       kApple, 0x12a8, -1},
      {"ignored iPhone", bus(1) + dev(2, kApple, 0x12a8, 0), true, {{1, 2, kApple, 0x12a8}}, 0, -1,
       -1, 0, 1, -1, -1, -1},
      {"iPhone with CarPlay off next to an Android phone", bus(1) + dev(2, kApple, 0x12a8, 0) + phone,
       false, {}, 1, 1, 3, 1, 0, kGoogle, 0x4ee2, -1},
      {"two phones give none, with a phone present",
       bus(1) + phone + bus(2) + dev(6, 0x04e8, 0x6860, 0), false, {}, 0, 2, 6, 1, 0, 0x04e8,
       0x6860, -1},
      {"phone and accessory give none", bus(1) + phone + dev(8, kGoogle, 0x2d01, 0), false, {}, 0,
       1, 8, 1, 0, kGoogle, 0x4ee2, 0x2d01},
      {"vendor 0x2239 is skipped", bus(1) + dev(2, 0x2239, 0x0001, 0), false, {}, 0, -1, -1, 0, 0,
       -1, -1, -1},
      {"a device without a product line is skipped",
       bus(1) + "Device Address : 2\nVendor : 0x18d1\nClass : 0x00\n", false, {}, 0, -1, -1, 0, 0,
       -1, -1, -1},
      {"16 devices are seen", bus(1) + many_hubs(15) + dev(16, kGoogle, 0x4ee2, 0), false, {}, 1,
       1, 16, 1, 0, kGoogle, 0x4ee2, -1},
      {"the 17th device is not seen", bus(1) + many_hubs(16) + dev(17, kGoogle, 0x4ee2, 0), false,
       {}, 0, -1, -1, 0, 0, -1, -1, -1},
      {"the 17th device corrupts nothing",
       bus(1) + many_hubs(15) + dev(16, kGoogle, 0x4ee2, 0) + dev(17, 0x2239, 0x0001, 0x09), false,
       {}, 1, 1, 16, 1, 0, kGoogle, 0x4ee2, -1},
      {"detail lines after an address-0 line change nothing",
       bus(1) + phone + "Device Address : 0\nVendor : 0x2239\nProduct : 0x0001\nClass : 0x09\n",
       false, {}, 1, 1, 3, 1, 0, kGoogle, 0x4ee2, -1},
      {"a negative address is no device",
       bus(1) + "Device Address : -4\nVendor : 0x18d1\nProduct : 0x4ee2\nClass : 0x00\n", false, {},
       0, -1, -1, 0, 0, -1, -1, -1},
      {"detail lines before any bus line change nothing",
       "Device Address : 1\nVendor : 0x18d1\nProduct : 0x4ee2\nClass : 0x00\n" + bus(1) +
           dev(2, 0x0424, 0x2514, 0x09),
       false, {}, 0, -1, -1, 0, 0, -1, -1, -1},
      {"lines before the first device are skipped",
       bus(1) + "Vendor : 0x2239\nClass : 0x09\n" + phone, false, {}, 1, 1, 3, 1, 0, kGoogle,
       0x4ee2, -1},
      {"only the first class line counts",
       bus(1) + "Device Address : 3\nVendor : 0x18d1\nProduct : 0x4ee2\nClass : 0x00\n"
                "Class : 0x09\n",
       false, {}, 1, 1, 3, 1, 0, kGoogle, 0x4ee2, -1},
      {"blanks in a pattern match any run, also none",
       "USB3\nDevice Address:7\nVendor:0x18d1 (Google)\nProduct      :    0x4ee2\nClass:0x00\n",
       false, {}, 1, 3, 7, 1, 0, kGoogle, 0x4ee2, -1},
      {"indented lines are no device lines",
       bus(1) + phone + "    Vendor : 0x2239\n  Device Address : 9\n", false, {}, 1, 1, 3, 1, 0,
       kGoogle, 0x4ee2, -1},
      {"the rest of a line over 255 characters is dropped",
       bus(1) + "Device Address : 3\nVendor : 0x18d1\n" + long_line + "\nProduct : 0x4ee2\n",
       false, {}, 1, 1, 3, 1, 0, kGoogle, 0x4ee2, -1},
      {"an empty listing", "", false, {phone3}, 0, -1, -1, 0, 0, -1, -1, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share the process-wide search state, so each must start afresh or an ignore entry
    // from one row could hide the phone of the next.
    reset_state(r.ignore, r.carplay);
    Answer a = choose(r.text);
    EXPECT_EQ(a.kind, r.kind);
    EXPECT_EQ(a.bus, r.bus);
    EXPECT_EQ(a.dev, r.dev);
    EXPECT_EQ(g_phone_present, r.present);
    EXPECT_EQ(g_ignored_n, r.ignored_after);
    EXPECT_EQ(found_v, r.found_v);
    EXPECT_EQ(found_p, r.found_p);
    EXPECT_EQ(found_aoa, r.found_aoa);
  }
}

TEST(SvFindPhone, IgnoreListHoldsEightAndPrunesInPlace) {
  reset_state({}, false);
  for (int i = 1; i <= SV_IGNORED_MAX; ++i) EXPECT_TRUE(sv_ignore_device(1, i, kGoogle, 0x4ee2));
  // The list is full at addresses 1 to 8; a further entry must be refused without changing the
  // count or replacing an older entry.
  EXPECT_FALSE(sv_ignore_device(1, 99, kGoogle, 0x4ee2));
  EXPECT_EQ(g_ignored_n, SV_IGNORED_MAX);
  // Devices 2, 5 and 8 stay; the last entries move into the gaps and are tested in turn. Three
  // entries that keep all three listed phones from being candidates are exactly those three.
  const std::string kept = bus(1) + dev(2, kGoogle, 0x4ee2, 0) + dev(5, kGoogle, 0x4ee2, 0) +
                           dev(8, kGoogle, 0x4ee2, 0);
  // Traced by hand, 1 to 8 becomes 8, 2, 5: 8 takes the place of 1; 7, 6 and 5 pass in turn
  // through the place of 3; 4 drops off the end. Without testing the moved entries again, 7 and 6
  // would stay and the count would be 5.
  Answer a = choose(kept);
  EXPECT_EQ(a.kind, 0);
  // Separates this from the other way to get kind 0: several candidates would set the flag to 1.
  EXPECT_EQ(g_phone_present, 0);
  ASSERT_EQ(g_ignored_n, 3);
  // The same listing again keeps them; a fourth phone beside them (device 9, never ignored) is
  // the one candidate.
  a = choose(kept);
  EXPECT_EQ(a.kind, 0);
  EXPECT_EQ(g_ignored_n, 3);
  a = choose(kept + dev(9, kGoogle, 0x4ee2, 0));
  EXPECT_EQ(a.kind, 1);
  EXPECT_EQ(a.dev, 9);
  EXPECT_EQ(g_phone_present, 1);
  EXPECT_EQ(g_ignored_n, 3);
}

// The real `usb` stand-in over the simulated bus file.
class SvUsbTool : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<vyn::test::TempDir>("vyn-sv-usb");
    sim_ = tmp_->path();
    for (const char* name : {"SIM_DIR", "PATH", "SIM_USB_FAIL"}) {
      const char* v = getenv(name);
      // Copies the value, because the pointer from getenv may not stay valid once setenv changes
      // the variable. An empty optional records that the variable was unset, which differs from
      // set but empty.
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    setenv("SIM_DIR", sim_.c_str(), 1);
    std::string path = vyn::test::platformBinDir() + ":" + getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    unsetenv("SIM_USB_FAIL");
    reset_state({}, false);
  }
  void TearDown() override {
    // The tests after this one (in the same process) see the environment as it was.
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name, value->c_str(), 1);
      else
        unsetenv(name);
    }
    tmp_.reset();
  }
  void plug(const std::string& lines) {
    std::ofstream(sim_ + "/usb-bus.txt.tmp") << lines;
    // The temporary stream above is closed at the end of its statement, so the file is complete
    // before the rename. The rename swaps it in as a whole, and a reader sees either the old bus
    // or the new one.
    ASSERT_EQ(rename((sim_ + "/usb-bus.txt.tmp").c_str(), (sim_ + "/usb-bus.txt").c_str()), 0);
  }
  Answer find() {
    Answer a{0, -1, -1};
    a.kind = find_phone(&a.bus, &a.dev);
    return a;
  }
  std::unique_ptr<vyn::test::TempDir> tmp_;
  std::string sim_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(SvUsbTool, PlugSwitchAndUnplug) {
  const std::string hub = "bus=1 dev=1 vid=0424 pid=2514 class=09 iface=0:09/00/02\n";
  plug(hub + "bus=1 dev=3 vid=18d1 pid=4ee2 class=00 iface=0:ff/42/01,1:08/06/50\n");
  Answer a = find();
  EXPECT_EQ(a.kind, 1);
  EXPECT_EQ(a.bus, 1);
  EXPECT_EQ(a.dev, 3);
  EXPECT_EQ(found_v, kGoogle);
  EXPECT_EQ(found_p, 0x4ee2);

  // The phone leaves the bus and comes back as the accessory under a new address.
  plug(hub + "bus=1 dev=4 vid=18d1 pid=2d01 class=00 iface=0:ff/ff/00,1:ff/42/01\n");
  a = find();
  EXPECT_EQ(a.kind, 2);
  EXPECT_EQ(a.dev, 4);
  // Was -1 until now, since the plain phone of the first search does not set it.
  EXPECT_EQ(found_aoa, 0x2d01);

  // Only the hub remains, so the flag must fall back from the 1 of the earlier searches; there is
  // no reset_state between them.
  plug(hub);
  a = find();
  EXPECT_EQ(a.kind, 0);
  EXPECT_EQ(g_phone_present, 0);
}

TEST_F(SvUsbTool, TwoPhonesAndAFailingTool) {
  plug("bus=1 dev=3 vid=18d1 pid=4ee2 class=00 iface=0:ff/42/01\n"
       "bus=2 dev=2 vid=04e8 pid=6860 class=00 iface=0:ff/42/01\n");
  Answer a = find();
  EXPECT_EQ(a.kind, 0);
  EXPECT_EQ(g_phone_present, 1);

  // The utility fails: no devices, and the ignore list forgets everything.
  sv_ignore_device(1, 3, kGoogle, 0x4ee2);
  // The bus file still lists both phones. Had the tool worked, the entry for device 3 would have
  // stayed and the phone on bus 2 would have been the single candidate, so the zeros below come
  // from the failure.
  setenv("SIM_USB_FAIL", "1", 1);
  a = find();
  EXPECT_EQ(a.kind, 0);
  EXPECT_EQ(g_phone_present, 0);
  EXPECT_EQ(g_ignored_n, 0);
}

TEST(SvUsbToolInSandbox, ProductCommandFindsTheToolOnThePath) {
  VYN_REQUIRE_SANDBOX();
  vyn::test::Sandbox box;
  std::string sim = box.root() + "/sim";
  ASSERT_EQ(mkdir(sim.c_str(), 0755), 0);
  std::ofstream(sim + "/usb-bus.txt")
      << "bus=1 dev=2 vid=05ac pid=12a8 class=00 iface=0:06/01/01,1:ff/fe/02\n";
  std::string probe = sv_test::build_dir() + "/tests/sv_core_probe";
  // The probe is a process of its own, so this test's globals do not reach it: CarPlay is switched
  // on by the argument, and the answer comes back as text.
  auto r = box.run({probe, "find", "carplay"}, {"SIM_DIR=" + sim});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "kind=3 bus=1 dev=2 present=1\n");
  // Same bus file with CarPlay off: the iPhone no longer counts, and bus and dev keep the -1 the
  // probe gave them.
  r = box.run({probe, "find"}, {"SIM_DIR=" + sim});
  EXPECT_EQ(r.out, "kind=0 bus=-1 dev=-1 present=0\n");
}

// The bus simulator keeps the bus file; plugging, unplugging and a phone that starts as the
// accessory show up in the next search.
TEST(SvUsbToolInSandbox, FollowsTheBusSimulator) {
  VYN_REQUIRE_SANDBOX();
  vyn::test::Sandbox box;
  std::string sim = box.root() + "/sim";
  ASSERT_EQ(mkdir(sim.c_str(), 0755), 0);
  // Each wait compares with a copy of the bus file taken before the signal, so a quick change is
  // not missed. It gives up after 500 rounds of 0.02 s, about 10 seconds, and the next search then
  // prints whatever is there. The file is removed before the second simulator starts, because a
  // leftover would end the wait for a non-empty file at once.
  const std::string script = R"SH(
bin=$1 probe=$2
changed() { # waits until the bus file differs from $1
  i=0; while [ "$(cat $SIM_DIR/usb-bus.txt 2>/dev/null)" = "$1" ] && [ $i -lt 500 ]; do
    sleep 0.02; i=$((i + 1)); done; }
$bin/vyn_sim_phone --bus 1 --dev 2 >/dev/null 2>&1 & p=$!
changed ""; $probe find
s=$(cat $SIM_DIR/usb-bus.txt); kill -USR1 $p; changed "$s"; $probe find
s=$(cat $SIM_DIR/usb-bus.txt); kill -USR2 $p; changed "$s"; $probe find
kill $p; wait $p
rm -f $SIM_DIR/usb-bus.txt
$bin/vyn_sim_phone --bus 2 --dev 5 --accessory --adb >/dev/null 2>&1 & p=$!
changed ""; $probe find
kill $p; wait $p
)SH";
  // The second "sh" becomes $0 of the script, which makes the binary directory $1 and the probe
  // $2.
  auto r = box.run({"sh", "-c", script, "sh", vyn::test::binDir(),
                    sv_test::build_dir() + "/tests/sv_core_probe"},
                   {"SIM_DIR=" + sim});
  // The script ends with the status of its last wait, so 0 also requires the second simulator to
  // exit with 0 when killed.
  EXPECT_EQ(r.status, 0) << r.err;
  // One line for each search: plugged in at address 2, gone after USR1, back at the new address 3
  // after USR2, and then the accessory on bus 2.
  EXPECT_EQ(r.out,
            "kind=1 bus=1 dev=2 present=1\n"
            "kind=0 bus=-1 dev=-1 present=0\n"
            "kind=1 bus=1 dev=3 present=1\n"
            "kind=2 bus=2 dev=5 present=1\n")
      << r.err;
}

}  // namespace
