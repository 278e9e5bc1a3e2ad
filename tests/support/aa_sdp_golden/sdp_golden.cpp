/*
 * Expected protoc texts are made here by editing one reference text, and the VYN_ environment is
 * reset for each case. applyEdits makes the edits of channel -1 on the whole text, then cuts it
 * into top-level items, edits those by channel, joins them again and adds the appended text. The
 * edit lists built below are data for it and are chained with operator+. A bad edit ends the work
 * and comes back as a text in angle brackets.
 */
#include "sdp_golden.h"

#include "protoc_decode.h"
#include "sdp.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

namespace vyn {
namespace test {

void clearVynEnv() {
  // Names are collected first and unset after the walk, because unsetenv changes the environ array
  // that the loop steps through.
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (strncmp(*e, "VYN_", 4) != 0) continue;
    const char* eq = strchr(*e, '=');
    std::string name(*e, eq != nullptr ? static_cast<size_t>(eq - *e) : strlen(*e));
    if (name == "VYN_SOURCE_DIR" || name == "VYN_BUILD_DIR") continue;  // set by CTest
    names.push_back(name);
  }
  for (const auto& n : names) unsetenv(n.c_str());
}

void setEnv(const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    // Only the first '=' splits, so "A=b=c" sets A to "b=c"; an entry without '=' sets that name
    // to an empty value.
    size_t eq = e.find('=');
    setenv(e.substr(0, eq).c_str(), eq == std::string::npos ? "" : e.substr(eq + 1).c_str(), 1);
  }
}

namespace {

// Top-level items of a protoc text: a one-line field or a "N {" ... "}" block.
std::vector<std::string> splitTop(const std::string& text) {
  std::vector<std::string> items;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    // A last line without a newline ends at the last character, so pos then reaches text.size()
    // and the loop stops.
    if (eol == std::string::npos) eol = text.size() - 1;
    std::string line = text.substr(pos, eol + 1 - pos);
    if (line.size() >= 3 && line.compare(line.size() - 3, 3, " {\n") == 0) {
      // Closing braces of nested blocks are indented, so a brace alone at the start of a line can
      // only close the top-level block.
      size_t close = text.find("\n}\n", pos);
      if (close == std::string::npos) close = text.size() - 3;
      items.push_back(text.substr(pos, close + 3 - pos));
      pos = close + 3;
    } else {
      items.push_back(line);
      pos = eol + 1;
    }
  }
  return items;
}

int channelOf(const std::string& item) {
  // The prefix is 9 characters long and the number follows it: "1 {\n  1: 16\n" gives 16, and any
  // other item gives -1.
  if (item.compare(0, 9, "1 {\n  1: ") != 0) return -1;
  return atoi(item.c_str() + 9);
}

bool replaceOnce(std::string& s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  // A second match is refused as well as none, and s is then unchanged, so an edit can't silently
  // hit the wrong place.
  if (at == std::string::npos || s.find(from, at + 1) != std::string::npos) return false;
  s.replace(at, from.size(), to);
  return true;
}

}  // namespace

std::string applyEdits(const std::string& reference, const std::vector<Edit>& edits,
                       const std::string& appended) {
  std::string whole = reference;
  for (const auto& e : edits) {
    if (e.channel >= 0) continue;
    if (!replaceOnce(whole, e.from, e.to)) return "<edit not unique or missing: " + e.from + ">";
  }
  std::vector<std::string> items = splitTop(whole);
  std::string out;
  for (const auto& e : edits) {
    if (e.channel < 0) continue;
    bool found = false;
    for (auto& item : items) {
      if (channelOf(item) != e.channel) continue;
      found = true;
      if (e.from.empty() && e.to.empty()) {
        // The emptied item stays in the list but no longer has a channel, so a later edit of the
        // same channel ends in "<no channel N>".
        item.clear();
      } else if (!replaceOnce(item, e.from, e.to)) {
        return "<edit of channel " + std::to_string(e.channel) + " not unique or missing: " +
               e.from + ">";
      }
      break;
    }
    if (!found) return "<no channel " + std::to_string(e.channel) + ">";
  }
  for (const auto& item : items) out += item;
  return out + appended;
}

std::string goldenReference() {
  SdrIdentity id{CarConfig()};
  return protocDecodeRaw(buildServiceDiscovery(kDhuSdpProtobuf, kDhuSdpProtobufSize, id));
}

std::vector<Edit> operator+(std::vector<Edit> a, const std::vector<Edit>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Edit> density(int dpi) {
  // The newline belongs to the pattern, so that 160 does not match the start of a longer number.
  return {{6, "      5: 160\n", "      5: " + std::to_string(dpi) + "\n"},
          {6, "      9: 160\n", "      9: " + std::to_string(dpi) + "\n"}};
}
namespace {
// protoc prints a negative value in its sign-extended 64-bit form.
std::string u64(int v) { return std::to_string(static_cast<uint64_t>(static_cast<int64_t>(v))); }
}  // namespace
std::vector<Edit> margins(int top, int bottom, int left, int right) {
  // The four lines are replaced as one run, which must be consecutive in the entry. A margin of -8
  // is written as 18446744073709551608.
  return {{6, "          1: 0\n          2: 0\n          3: 0\n          4: 0\n",
           "          1: " + u64(top) + "\n          2: " + u64(bottom) + "\n          3: " + u64(left) +
               "\n          4: " + u64(right) + "\n"}};
}
std::vector<Edit> touch(int h) {
  return {{7, "      2: 480\n", "      2: " + std::to_string(h) + "\n"}};
}
const std::vector<Edit> kDrop9 = {{9, "", ""}};
const std::vector<Edit> kRetype8 = {{8, "    2: 1\n", "    2: 2\n"}};
// An empty replacement with a non-empty pattern deletes just that text: the 16000 block goes and
// the rest of the entry stays.
const std::vector<Edit> kGuidance48k = {{8, "    3 {\n      1: 16000\n      2: 16\n      3: 1\n    }\n", ""}};
const std::vector<Edit> kGuidance16k = {{8, "    3 {\n      1: 48000\n      2: 16\n      3: 1\n    }\n", ""}};
const std::string kChannel16 =
    "1 {\n  1: 16\n  3 {\n    1: 1\n    2: 2\n    3 {\n      1: 16000\n      2: 16\n      3: 1\n"
    "    }\n  }\n}\n";

// Set during program start-up like the constants above, so initializers of globals in other source
// files must not read it.
const std::vector<Edit> kVideoDefault = density(140) + margins(0, 240, 0, 0) + touch(720);

}  // namespace test
}  // namespace vyn
