// Property lists against readers and writers written apart from this one: Python's plistlib and
// libplist's plistutil. Generated trees (every type, accented and emoji text, containers of 14 to
// 300 elements, more than 256 objects, 33 levels) must load there as the same tree, and what they
// write must decode here as the same tree.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bp_test_util.h"
#include "cp_bplist.h"
#include "sandbox_runner.h"
#include "shell_command.h"
#include "temp_dir.h"

namespace {

using namespace bptest;

// Turns a fixed set of trees into binary property lists with bp_encode, passes the files through
// other implementations and compares the results as canonical text. For every test, SetUp builds
// the trees, keeps the text of each in-memory tree as the expected value and writes its encoding
// to a temporary directory. The vectors all_, want_ and files_ run in step, so one index names the
// same tree in all three. The tests then either have the peer script print the files, or have a
// foreign writer produce new ones that decodeFile reads back.
const char kPython[] = "/usr/bin/python3";  // Debian's, with the packages setup installs

std::string peer() { return vyn::test::sourceDir() + "/carplay/bplist/tests/plist_peer.py"; }

// Positions matter: tree() draws from the first eight entries, and scalar() takes entries 3 to 7
// as the ones with non-ASCII text. The split literals are needed because a hex escape swallows
// following hex digits: without the break, the "b" of "ber" would become part of \x9C.
const char* const kTexts[] = {
    "",
    "plain",
    "fifteen chars!!",
    "caf\xC3\xA9",
    "\xC3\x9C" "ber Stra\xC3\x9F" "e",
    "\xF0\x9F\x9A\x97",
    "\xE8\xBB\x8A \xF0\x9F\x97\xBA\xEF\xB8\x8F nav",
    "a long line of text that is longer than fifteen bytes, with an \xC3\xA9 in it",
};

// Both scalar() and tree() draw from the one rng_, so a tree depends on its seed and on the
// sequence of draws. Adding or removing a draw changes every later value from that seed.
class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}

  // A number from 0 to n - 1; n must not be zero.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  // Sixteen draws map to the kinds below. Text from kTexts takes two of them (10 and 11), and so
  // does data, which the default case gives for 14 and 15.
  bp_node* scalar() {
    switch (below(16)) {
      case 0: return bp_bool(static_cast<int>(below(2)));
      case 1: return bp_int(below(256));
      // 256 to 65535, the values that need exactly two bytes.
      case 2: return bp_int(256 + below(65280));
      // Even numbers from 65536 to 65536 + 2 * 2147483646 = 4295032828: nearly all need four
      // bytes, and the last few pass 2^32.
      case 3: return bp_int(65536 + static_cast<int64_t>(below(0x7FFFFFFF)) * 2);
      // The upper draw fills bits 31 to 61, so the value stays below 2^62 and is never negative.
      case 4: return bp_int(static_cast<int64_t>(rng_() & 0x7FFFFFFF) << 31 | rng_());
      case 5: return bp_int(-1 - static_cast<int64_t>(below(1000)));
      case 6: return bp_int(below(2) ? INT64_MIN : -(static_cast<int64_t>(rng_()) << 20));
      // Bit 63 is set in each of these, so none fits a signed 64-bit integer and the unsigned form
      // is exercised.
      case 7: return bp_uint(1ull << 63 | static_cast<uint64_t>(rng_()) << 32 | rng_());
      case 8: {
        // No -0.0: plistlib and libplist write it and 0.0 as one shared object, as they compare
        // equal.
        const double specials[] = {0.0, 0.1, -2.5, 1e300, 5e-324, 3.141592653589793};
        return bp_real(specials[below(6)]);
      }
      // Adding 1.0 keeps the divisor above zero, so the quotient is finite.
      case 9: return bp_real(static_cast<double>(rng_()) / (1.0 + rng_()) * (below(2) ? 1 : -1));
      case 10:
      case 11: return bp_str(kTexts[below(sizeof kTexts / sizeof kTexts[0])]);
      case 12: {
        std::string s(below(40), ' ');
        // Space (32) to '~' (126): printable ASCII with no NUL, so c_str() below passes the whole
        // string.
        for (char& c : s) c = static_cast<char>(' ' + below(95));
        return bp_str(s.c_str());
      }
      case 13: {
        std::string s;
        for (uint32_t i = below(30); i > 0; --i) s += kTexts[3 + below(5)];
        return bp_str(s.c_str());
      }
      default: {
        std::vector<uint8_t> d(below(300));
        for (uint8_t& b : d) b = static_cast<uint8_t>(rng_());
        return bp_data(d.data(), static_cast<uint32_t>(d.size()));
      }
    }
  }

  // A container `depth` levels down, of about `budget` objects in all.
  bp_node* tree(int depth, int budget) {
    // Recursion ends at depth 6 or when the budget is spent; before that, one call in four ends
    // early, which mixes scalars among the containers.
    if (depth >= 6 || budget <= 1 || below(4) == 0) return scalar();
    const uint32_t counts[] = {0, 1, 2, 3, 5, 14, 15, 16};
    uint32_t count = counts[below(8)];
    bool dict = below(2) == 0;
    bp_node* c = dict ? bp_dict() : bp_array();
    for (uint32_t i = 0; i < count; ++i) {
      // Dividing by count + 1 also pays for the container itself. With a budget of 400 and 16
      // children each child gets 400 / 17 = 23, and a child that again has 16 leaves them 23 / 17
      // = 1, which makes scalars.
      bp_node* child = tree(depth + 1, budget / static_cast<int>(count + 1));
      if (dict) {
        // The index keeps keys distinct when two children draw the same text, as in "plain#0" and
        // "plain#3".
        std::string key = std::string(kTexts[below(8)]) + "#" + std::to_string(i);
        bp_set(c, key.c_str(), child);
      } else {
        bp_add(c, child);
      }
    }
    return c;
  }

 private:
  std::mt19937 rng_;
};

// The trees: a name each, built once.
std::vector<std::pair<std::string, bp_node*>> trees() {
  // SetUp inspects the first three trees by position, so new ones belong after them. The caller
  // owns the nodes.
  std::vector<std::pair<std::string, bp_node*>> out;
  {
    Gen g(1);
    bp_node* all = bp_dict();
    for (int i = 0; i < 64; ++i) bp_set(all, ("kind" + std::to_string(i)).c_str(), g.scalar());
    // Set by hand, because the 64 random draws above need not hit these edge values. 2^63 is the
    // first integer too large for int64_t.
    bp_set(all, "true", bp_bool(1));
    bp_set(all, "false", bp_bool(0));
    bp_set(all, "minus one", bp_int(-1));
    bp_set(all, "2^63", bp_uint(1ull << 63));
    bp_set(all, "max", bp_uint(~0ull));
    bp_set(all, "empty data", bp_data("", 0));
    bp_set(all, "empty list", bp_array());
    bp_set(all, "empty dict", bp_dict());
    bp_set(all, "caf\xC3\xA9 \xF0\x9F\x9A\x97", bp_str("key with an accent and an emoji"));
    out.push_back({"every type", all});
  }
  {
    Gen g(2);
    bp_node* counts = bp_array();
    for (uint32_t n : {14u, 15u, 16u, 255u, 256u, 300u}) {
      // The returned node is the one just added, so a and d are filled while already inside
      // counts.
      bp_node* a = bp_add(counts, bp_array());
      bp_node* d = bp_add(counts, bp_dict());
      std::string s(n, 'x'), text;
      std::vector<uint8_t> data(n, 0xA5);
      for (uint32_t i = 0; i < n; ++i) {
        bp_add(a, g.scalar());
        bp_set(d, ("k" + std::to_string(i)).c_str(), bp_int(i));
      }
      while (text.size() < n) text += "\xC3\xA9";
      bp_add(counts, bp_str(s.c_str()));
      // Two bytes are added at a time, so n = 15 gives 16 bytes and 8 characters, and n = 300
      // gives 300 bytes and 150 characters.
      bp_add(counts, bp_str(text.c_str()));
      bp_add(counts, bp_data(data.data(), n));
    }
    out.push_back({"counts 14 to 300", counts});
  }
  {
    bp_node* root = bp_dict();
    bp_node* at = root;
    // 32 containers, dictionaries and arrays by turns, and a string as the 33rd level.
    for (int level = 2; level <= 33; ++level) {
      // The root is level 1, so odd levels are dictionaries, even ones arrays, and level 32 is the
      // array that holds the string.
      bp_node* next = level == 33 ? bp_str("33 levels") : level % 2 ? bp_dict() : bp_array();
      at = at->type == BP_DICT ? bp_set(at, "down", next) : bp_add(at, next);
    }
    out.push_back({"33 levels", root});
  }
  {
    bp_node* wide = bp_array();
    std::vector<uint8_t> big(70000, 0x3C);
    bp_add(wide, bp_data(big.data(), static_cast<uint32_t>(big.size())));
    // The factor 37 keeps all values distinct, so a writer that shares equal objects still has
    // more than 65536 of them. The largest, 69999 * 37 = 2589963, fits an int.
    for (int i = 0; i < 70000; ++i) bp_add(wide, bp_int(i * 37));
    out.push_back({"more than 65536 objects and offsets", wide});
  }
  for (unsigned seed = 10; seed < 16; ++seed) {
    Gen g(seed);
    bp_node* t = bp_dict();
    for (int i = 0; i < 8; ++i) bp_set(t, ("part" + std::to_string(i)).c_str(), g.tree(0, 400));
    out.push_back({"random " + std::to_string(seed), t});
  }
  return out;
}

// A final newline adds no empty entry, so the result has one entry per printed line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

Bytes read_all(const std::string& path) {
  std::string s = vyn::test::readFile(path);
  return Bytes(s.begin(), s.end());
}

// Equal canonical texts, or where they part (long trees make whole texts unreadable).
testing::AssertionResult same(const std::string& got, const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // Shows 120 characters from up to 60 before the split: for at = 100, characters 40 to 159. As
  // from never exceeds either length, substr cannot throw.
  size_t from = at > 60 ? at - 60 : 0;
  return testing::AssertionFailure() << "they part at " << at << ":\n  got  ..."
                                     << got.substr(from, 120) << "\n  want ..."
                                     << want.substr(from, 120);
}

class BpPeer : public testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body but still run TearDown, which frees
  // the trees.
  void SetUp() override {
    all_ = trees();
    for (size_t i = 0; i < all_.size(); ++i) {
      want_.push_back(canon(all_[i].second));
      files_.push_back(dir_.file("tree" + std::to_string(i)));
      Bytes b = encode(all_[i].second);
      ASSERT_FALSE(b.empty());
      ASSERT_TRUE(vyn::test::writeFile(files_[i], std::string(b.begin(), b.end())));
    }
    // The trees are what they claim to be.
    EXPECT_GT(all_[1].second->count, 0u);
    Tree deep = decodeFile(files_[2]);
    ASSERT_NE(deep.n, nullptr);
    int levels = 1;
    // Follows first elements down to the leaf: 32 containers plus the string make 33. Every
    // container on this path must have an element.
    for (const bp_node* n = deep.n; n->type == BP_ARRAY || n->type == BP_DICT; n = n->items[0])
      ++levels;
    EXPECT_EQ(levels, 33);
    Bytes counted = read_all(files_[0]);
    // The trailer is the last 32 bytes, with the object count big-endian in its bytes 8 to 15;
    // byte 15 is the lowest.
    EXPECT_GT(counted[counted.size() - 32 + 15], 0u);  // the objects of "every type"
  }
  void TearDown() override {
    for (auto& t : all_) bp_free(t.second);
  }

  // Frees a decoded tree at the end of its scope, even when an ASSERT returns early. It is to be
  // built in place, as decodeFile does, since a copy would free the same nodes again.
  struct Tree {
    bp_node* n;
    ~Tree() { bp_free(n); }
  };
  Tree decodeFile(const std::string& path) {
    Bytes b = read_all(path);
    return Tree{decode(b)};
  }

  // Python's canonical text of every file named with `suffix`, one line each.
  std::vector<std::string> pythonCanon(const std::string& suffix) {
    std::string cmd = std::string(kPython) + " " + peer() + " canon";
    for (const std::string& f : files_) cmd += " " + f + suffix;
    // Lines are matched to trees by position, so the files go on the command line in the order of
    // files_.
    return lines(vyn::test::runShell(cmd));
  }

  vyn::test::TempDir dir_{"cp-bplist"};
  std::vector<std::pair<std::string, bp_node*>> all_;
  std::vector<std::string> want_;
  std::vector<std::string> files_;
};

TEST_F(BpPeer, PlistlibLoadsTheSameTree) {
  std::vector<std::string> got = pythonCanon("");
  // Checked before got is indexed, as a peer that stops early prints fewer lines.
  ASSERT_EQ(got.size(), all_.size());
  for (size_t i = 0; i < all_.size(); ++i) EXPECT_TRUE(same(got[i], want_[i])) << all_[i].first;
}

TEST_F(BpPeer, PlistlibOutputDecodesToTheSameTree) {
  std::string cmd = std::string(kPython) + " " + peer() + " redump";
  for (const std::string& f : files_) {
    // The ".py" file is the property list Python wrote, not a script.
    vyn::test::runShell(cmd + " " + f + " " + f + ".py");
  }
  for (size_t i = 0; i < all_.size(); ++i) {
    SCOPED_TRACE(all_[i].first);
    Tree t = decodeFile(files_[i] + ".py");
    ASSERT_NE(t.n, nullptr);
    EXPECT_TRUE(same(canon(t.n), want_[i]));
  }
}

TEST_F(BpPeer, PlistutilConvertsToTheSameTree) {
  for (const std::string& f : files_) {
    vyn::test::runShell("/usr/bin/plistutil -i " + f + " -o " + f + ".xml -f xml");
    // Reads the XML that the command before it wrote, so the order matters and the ".lib" file has
    // been through libplist twice.
    vyn::test::runShell("/usr/bin/plistutil -i " + f + ".xml -o " + f + ".lib -f bin");
  }
  std::vector<std::string> xml = pythonCanon(".xml");
  ASSERT_EQ(xml.size(), all_.size());
  for (size_t i = 0; i < all_.size(); ++i) {
    SCOPED_TRACE(all_[i].first);
    EXPECT_TRUE(same(xml[i], want_[i]));
    // libplist's own binary writer, read here.
    Tree t = decodeFile(files_[i] + ".lib");
    ASSERT_NE(t.n, nullptr);
    EXPECT_TRUE(same(canon(t.n), want_[i]));
  }
}

}  // namespace
