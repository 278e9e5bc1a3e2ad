// The access-unit parser against FFmpeg as a peer, on x264 streams made here and on the Baseline
// conformance streams: every stored field equals what `-bsf:v trace_headers` prints, pictures
// sorted by the parser's order count come in ffprobe's display order within each IDR period, and
// the references each picture is decoded against equal the lists of `-debug mmco`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "h264_streams.h"
#include "sandbox_runner.h"
#include "temp_dir.h"
#include "vyn_h264.h"
#include "vyn_h264_trace.h"

namespace vyn::test {
namespace {

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command with its standard error in `log`; false when it fails.
bool runTo(const std::string& cmd, const std::string& log) {
  return std::system((cmd + " >" + shellQuote(log) + " 2>&1 </dev/null").c_str()) == 0;
}

// The words of a log line after its "[name @ 0x...] " prefix.
std::vector<std::string> words(const std::string& l) {
  std::vector<std::string> w;
  size_t b = l.find("] ");
  if (b == std::string::npos) return w;
  std::istringstream in(l.substr(b + 2));
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

bool isNumber(const std::string& s) {
  size_t i = s.size() > 1 && s[0] == '-' ? 1 : 0;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i)
    if (!std::isdigit((unsigned char)s[i])) return false;
  return true;
}

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// One parameter set or slice header: its fields in order.
struct Unit {
  std::string kind;  // SPS, PPS, SLICE
  std::vector<std::pair<std::string, long long>> fields;
};

// What the parser stored, from the trace tool.
struct ParserTrace {
  std::vector<Unit> units;
  std::vector<int> results;  // per access unit
  std::vector<std::string> errors;
  struct Pic {
    int idr, ref_idc, frame_num, top, bottom, slot, width, height, slices;
    std::vector<std::vector<int>> refs;  // {slot, long_term, idx, top, bottom}
  };
  std::vector<Pic> pics;
};

ParserTrace parserTrace(const Bytes& stream) {
  std::ostringstream o;
  traceH264(stream, o);
  ParserTrace t;
  std::istringstream in(o.str());
  for (std::string l; std::getline(in, l);) {
    std::istringstream w(l);
    std::string first;
    w >> first;
    if (first == "au") {
      int n, r;
      std::string word, err;
      w >> n >> word >> r >> word;
      std::getline(w, err);
      t.results.push_back(r);
      t.errors.push_back(err.empty() ? "" : err.substr(1));
    } else if (first == "unit") {
      Unit u;
      w >> u.kind;
      t.units.push_back(u);
    } else if (first == "pic") {
      ParserTrace::Pic p{};
      std::string k;
      int n, type, refs;
      w >> n >> k >> p.idr >> k >> p.ref_idc >> k >> type >> k >> p.frame_num >> k >> p.top >> k >>
          p.bottom >> k >> p.slot >> k >> p.width >> k >> p.height >> k >> p.slices >> k >> refs;
      t.pics.push_back(p);
    } else if (first == "ref") {
      std::string k;
      int n;
      std::vector<int> r(5);
      w >> n >> k >> r[0] >> k >> r[1] >> k >> r[2] >> k >> r[3] >> k >> r[4];
      t.pics.back().refs.push_back(r);
    } else {
      size_t eq = l.find(" = ");
      if (eq != std::string::npos && !t.units.empty())
        t.units.back().fields.emplace_back(l.substr(0, eq), std::stoll(l.substr(eq + 3)));
    }
  }
  return t;
}

// The parameter sets and slice headers that trace_headers prints for the packets (the copy of the
// parameter sets in the stream's extradata, printed first, is left out).
std::vector<Unit> ffmpegUnits(const std::string& stream, const std::string& dir) {
  std::string log = dir + "/trace.log";
  std::vector<Unit> units;
  if (!runTo("ffmpeg -nostdin -v trace -i " + shellQuote(stream) +
                 " -c:v copy -bsf:v trace_headers -f null -",
             log))
    return units;
  bool packets = false;
  bool in_unit = false;
  for (const std::string& l : lines(log)) {
    if (l.find("[trace_headers") == std::string::npos) continue;
    if (l.find("] Packet: ") != std::string::npos) packets = true;
    if (!packets) continue;
    std::vector<std::string> w = words(l);
    if (w.size() == 5 && isNumber(w[0]) && w[3] == "=" && isNumber(w[4]) &&
        w[2].find_first_not_of("01") == std::string::npos) {
      if (in_unit) units.back().fields.emplace_back(w[1], std::stoll(w[4]));
      continue;
    }
    size_t b = l.find("] ");
    std::string title = b == std::string::npos ? "" : l.substr(b + 2);
    if (title == "Sequence Parameter Set" || title == "Picture Parameter Set" ||
        title == "Slice Header") {
      units.push_back({title[0] == 'S' && title[1] == 'e' ? "SPS" : title[0] == 'P' ? "PPS" : "SLICE",
                       {}});
      in_unit = true;
    } else if (title.find("nal_unit_type") != 0 && title.find("Packet") != 0 && !title.empty() &&
               title.find(' ') != std::string::npos && !std::isdigit((unsigned char)title[0])) {
      in_unit = false;  // another kind of unit (SEI, delimiter, end of sequence, ...)
    }
  }
  return units;
}

// Compares one unit: every field the parser printed has ffmpeg's value(s) in the same order; a
// field the bitstream did not carry must hold the value H.264 infers for it.
std::string compareUnit(const Unit& ours, const Unit& theirs) {
  std::map<std::string, std::vector<long long>> mine, peer;
  for (auto& [n, v] : ours.fields) mine[n].push_back(v);
  for (auto& [n, v] : theirs.fields) {
    if (n == "memory_management_control_operation" && v == 0) continue;  // the closing 0
    peer[n].push_back(n == "slice_type" ? v % 5 : v);
  }
  std::ostringstream why;
  for (auto& [name, values] : mine) {
    auto it = peer.find(name);
    if (it != peer.end()) {
      if (it->second != values) {
        why << name << ": parser";
        for (long long v : values) why << " " << v;
        why << ", ffmpeg";
        for (long long v : it->second) why << " " << v;
        why << "; ";
      }
      continue;
    }
    long long inferred = 0;
    if (name == "chroma_format_idc") inferred = 1;
    if (name == "second_chroma_qp_index_offset") inferred = mine["chroma_qp_index_offset"].at(0);
    if (name == "num_slice_groups_minus1") inferred = 0;
    for (long long v : values)
      if (v != inferred) why << name << ": parser " << v << ", not in the bitstream; ";
  }
  return why.str();
}

struct StreamCase {
  const char* name;
  const char* x264;  // null: a conformance stream of that file name
  int frames;
  bool references;   // pictures for the graphics unit: order and references are compared too
};

const StreamCase kX264Cases[] = {
    {"baseline", "--profile baseline --preset veryfast --keyint 30", 12, true},
    {"bpyramid", "--profile main --preset veryfast --bframes 2 --b-pyramid normal --keyint 30", 14,
     true},
    {"weightp", "--profile main --preset veryfast --weightp 2 --bframes 0 --ref 3", 10, true},
    {"high8x8", "--profile high --preset veryfast --8x8dct --bframes 2", 10, true},
    {"slices4", "--profile baseline --preset veryfast --slices 4", 6, true},
    {"crop", "--profile baseline --preset veryfast --crop-rect 2,4,6,8", 4, true},
    {"ref16", "--profile high --preset veryfast --ref 16 --bframes 0 --level 5.1", 24, true},
    {"wrap", "--profile baseline --preset veryfast --keyint 60 --min-keyint 60", 40, true},
    {"cqm", "--profile high --preset veryfast --cqm jvt", 3, false},
    {"interlaced", "--profile main --preset veryfast --interlaced", 3, false},
};

std::string conformanceDir() {
  std::vector<std::string> candidates;
  if (const char* e = std::getenv("VYN_H264_TESTDATA")) candidates.push_back(e);
  candidates.push_back(sourceDir() + "/../shared/testdata/h264");
  candidates.push_back(sourceDir() + "/../../shared/testdata/h264");
  candidates.push_back("/work/shared/testdata/h264");
  for (const std::string& c : candidates) {
    struct stat st;
    if (stat((c + "/MANIFEST").c_str(), &st) == 0) return c;
  }
  return "";
}

class ParserPeer : public ::testing::TestWithParam<StreamCase> {
 protected:
  void SetUp() override {
    const StreamCase& c = GetParam();
    if (c.x264) {
      path_ = dir_.file(std::string(c.name) + ".264");
      X264Stream s;
      s.frames = c.frames;
      s.x264 = c.x264;
      std::string why;
      ASSERT_TRUE(makeX264Stream(path_, s, &why)) << why;
    } else {
      std::string d = conformanceDir();
      if (d.empty()) GTEST_SKIP() << "no conformance streams (set VYN_H264_TESTDATA)";
      path_ = d + "/" + c.name;
    }
    stream_ = readBytes(path_);
    ASSERT_FALSE(stream_.empty());
    trace_ = parserTrace(stream_);
  }
  TempDir dir_{"vyn-h264-peer"};
  std::string path_;
  Bytes stream_;
  ParserTrace trace_;
};

TEST_P(ParserPeer, StoredFieldsEqualTraceHeaders) {
  std::vector<Unit> peer = ffmpegUnits(path_, dir_.path());
  ASSERT_FALSE(peer.empty());
  ASSERT_EQ(trace_.units.size(), peer.size());
  int bad = 0;
  for (size_t i = 0; i < peer.size() && bad < 5; ++i) {
    ASSERT_EQ(trace_.units[i].kind, peer[i].kind) << "unit " << i;
    std::string why = compareUnit(trace_.units[i], peer[i]);
    if (!why.empty()) {
      ADD_FAILURE() << "unit " << i << " (" << peer[i].kind << "): " << why;
      ++bad;
    }
  }
}

// Pictures of one stream as ffmpeg's decoder shows them: coded_picture_number in display order.
std::vector<int> ffprobeDisplayOrder(const std::string& stream, const std::string& dir) {
  std::string log = dir + "/probe.log";
  std::vector<int> order;
  if (!runTo("ffprobe -v error -threads 1 -show_entries frame=coded_picture_number -of csv=p=0 " +
                 shellQuote(stream),
             log))
    return order;
  for (const std::string& l : lines(log))
    if (!l.empty() && std::isdigit((unsigned char)l[0])) order.push_back(std::stoi(l));
  return order;
}

// The streams whose pictures go to the graphics unit.
class ParserPeerPictures : public ParserPeer {};

TEST_P(ParserPeerPictures, OrderCountsGiveDisplayOrder) {
  std::vector<int> shown = ffprobeDisplayOrder(path_, dir_.path());
  ASSERT_EQ(shown.size(), trace_.pics.size());
  // Within each IDR period, the parser's pictures sorted by order count.
  std::vector<int> expected;
  size_t begin = 0;
  for (size_t i = 1; i <= trace_.pics.size(); ++i) {
    if (i < trace_.pics.size() && !trace_.pics[i].idr) continue;
    std::vector<int> period;
    for (size_t k = begin; k < i; ++k) period.push_back(static_cast<int>(k));
    std::stable_sort(period.begin(), period.end(), [&](int a, int b) {
      return std::min(trace_.pics[a].top, trace_.pics[a].bottom) <
             std::min(trace_.pics[b].top, trace_.pics[b].bottom);
    });
    expected.insert(expected.end(), period.begin(), period.end());
    begin = i;
  }
  EXPECT_EQ(expected, shown);
}

// One reference list as ffmpeg prints it: short-term {frame_num, poc}, long-term {idx, poc}.
struct RefList {
  std::vector<std::pair<int, long long>> short_term, long_term;
};

// Normalised for comparison: order counts relative to the smallest one in the list, entries
// sorted.
std::string describe(RefList l) {
  long long base = 0;
  bool any = false;
  for (auto& e : l.short_term) base = any ? std::min(base, e.second) : e.second, any = true;
  for (auto& e : l.long_term) base = any ? std::min(base, e.second) : e.second, any = true;
  for (auto& e : l.short_term) e.second -= base;
  for (auto& e : l.long_term) e.second -= base;
  std::sort(l.short_term.begin(), l.short_term.end());
  std::sort(l.long_term.begin(), l.long_term.end());
  std::ostringstream o;
  o << "short";
  for (auto& e : l.short_term) o << " fn" << e.first << "/poc" << e.second;
  o << " long";
  for (auto& e : l.long_term) o << " idx" << e.first << "/poc" << e.second;
  return o.str();
}

// For every picture, the first list ffmpeg prints after the NAL units of its packet: the
// references it is decoded against.
std::vector<std::string> ffmpegRefLists(const std::string& stream, const std::string& dir) {
  std::string log = dir + "/mmco.log";
  std::vector<std::string> out;
  if (!runTo("ffmpeg -nostdin -v debug -threads 1 -debug mmco -i " + shellQuote(stream) +
                 " -f null -",
             log))
    return out;
  bool after_nals = false, picture = false, want = false;
  int state = 0;  // 1 in the short-term list, 2 in the long-term list
  RefList cur;
  auto finish = [&]() {
    if (state != 0) out.push_back(describe(cur));
    state = 0;
    want = false;
  };
  bool decoding = false;  // the probe's own decoding of the first pictures comes before
  for (const std::string& l : lines(log)) {
    if (l.find("[h264 @") == std::string::npos) continue;
    if (l.find("After avformat_find_stream_info()") != std::string::npos) decoding = true;
    if (!decoding) continue;
    std::vector<std::string> w = words(l);
    if (w.size() >= 2 && w[0] == "nal_unit_type:") {
      if (state == 2) finish();
      if (!after_nals) picture = false;
      after_nals = true;
      int t = std::atoi(w[1].c_str());
      if (t == 1 || t == 5) picture = true;
      continue;
    }
    if (after_nals) {
      after_nals = false;
      want = picture;
    }
    if (l.find("] short term list:") != std::string::npos) {
      if (state == 2) finish();
      if (!want) continue;
      state = 1;
      cur = RefList();
    } else if (l.find("] long term list:") != std::string::npos) {
      if (state == 1) state = 2;
    } else if (state != 0 && w.size() >= 3 && isNumber(w[0]) && w[1].rfind("fn:", 0) == 0 &&
               w[2].rfind("poc:", 0) == 0) {
      auto e = std::make_pair(std::atoi(state == 1 ? w[1].c_str() + 3 : w[0].c_str()),
                              std::atoll(w[2].c_str() + 4));
      (state == 1 ? cur.short_term : cur.long_term).push_back(e);
    } else if (state == 2) {
      finish();
    }
  }
  finish();
  return out;
}

TEST_P(ParserPeerPictures, ReferencesEqualDecoderLists) {
  std::vector<std::string> peer = ffmpegRefLists(path_, dir_.path());
  EXPECT_EQ(peer.size(), trace_.pics.size());
  int bad = 0;
  for (size_t i = 0; i < peer.size() && i < trace_.pics.size() && bad < 5; ++i) {
    RefList l;
    for (const std::vector<int>& r : trace_.pics[i].refs)
      (r[1] ? l.long_term : l.short_term).emplace_back(r[2], std::min(r[3], r[4]));
    if (describe(l) != peer[i]) {
      ADD_FAILURE() << "picture " << i << ": parser " << describe(l) << ", ffmpeg " << peer[i];
      ++bad;
    }
  }
}

// Streams that the graphics unit's decoder cannot take are refused picture by picture.
TEST(ParserX264, RefusedStreams) {
  const struct {
    const char* x264;
    const char* text;
  } cases[] = {
      {"--profile high --preset veryfast --cqm jvt", "custom scaling matrices"},
      {"--profile main --preset veryfast --interlaced", "field pictures not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x264);
    TempDir dir("vyn-h264-refused");
    X264Stream s;
    s.frames = 3;
    s.x264 = c.x264;
    std::string why;
    ASSERT_TRUE(makeX264Stream(dir.file("in.264"), s, &why)) << why;
    ParserTrace t = parserTrace(readBytes(dir.file("in.264")));
    ASSERT_FALSE(t.results.empty());
    EXPECT_TRUE(t.pics.empty());
    for (size_t i = 0; i < t.results.size(); ++i) {
      EXPECT_EQ(t.results[i], -3) << "access unit " << i;
      EXPECT_EQ(t.errors[i], c.text) << "access unit " << i;
    }
  }
}

// A P picture first waits for an IDR picture, but its parameter sets are stored.
TEST(ParserX264, PictureBeforeIdrKeepsItsParameterSets) {
  TempDir dir("vyn-h264-pfirst");
  X264Stream s;
  s.frames = 3;
  std::string why;
  ASSERT_TRUE(makeX264Stream(dir.file("in.264"), s, &why)) << why;
  std::vector<Bytes> aus = splitAccessUnits(readBytes(dir.file("in.264")));
  ASSERT_GE(aus.size(), 2u);
  Bytes au;
  for (const Bytes& unit : splitNals(aus[0]))
    if (nalType(unit) == 7 || nalType(unit) == 8) au.insert(au.end(), unit.begin(), unit.end());
  au.insert(au.end(), aus[1].begin(), aus[1].end());
  auto st = std::make_unique<vyn_h264_state>();
  auto pic = std::make_unique<vyn_h264_pic>();
  vyn_h264_init(st.get());
  EXPECT_EQ(vyn_h264_decode_au(st.get(), au.data(), static_cast<uint32_t>(au.size()), pic.get()),
            -2);
  EXPECT_STREQ(st->error, "waiting for IDR");
  EXPECT_EQ(st->sps[0].present, 1);
  EXPECT_EQ(st->pps[0].present, 1);
  for (int used : st->slot_in_use) EXPECT_EQ(used, 0);
  // The IDR picture without its parameter sets: they are already stored.
  Bytes idr;
  for (const Bytes& unit : splitNals(aus[0]))
    if (nalType(unit) == 5) idr.insert(idr.end(), unit.begin(), unit.end());
  EXPECT_EQ(vyn_h264_decode_au(st.get(), idr.data(), static_cast<uint32_t>(idr.size()), pic.get()),
            0);
  EXPECT_EQ(pic->slot, 0);
  EXPECT_EQ(pic->width, 176);
  EXPECT_EQ(pic->height, 144);
}

// The delivered object: 32-bit, relocatable, needing nothing but the C library (and the
// sanitizers' run-time in a sanitizer build).
TEST(ParserObject, RelocatableAndSelfContained) {
  std::string obj = binDir() + "/vyn_h264.o";
  TempDir dir("vyn-h264-object");
  ASSERT_TRUE(runTo("file " + shellQuote(obj), dir.file("file.txt")));
  std::string kind = lines(dir.file("file.txt")).at(0);
  EXPECT_NE(kind.find("ELF 32-bit LSB relocatable, Intel 80386"), std::string::npos) << kind;
  ASSERT_TRUE(runTo("nm -u " + shellQuote(obj), dir.file("nm.txt")));
  const char* allowed[] = {"memset", "memcpy", "memmove", "_GLOBAL_OFFSET_TABLE_"};
  int symbols = 0;
  for (const std::string& l : lines(dir.file("nm.txt"))) {
    std::istringstream in(l);
    std::string u, name;
    in >> u >> name;
    if (name.empty()) continue;
    ++symbols;
    bool ok = name.rfind("__asan_", 0) == 0 || name.rfind("__ubsan_", 0) == 0 ||
              name.rfind("__sanitizer_", 0) == 0;
    for (const char* a : allowed) ok |= name == a;
    EXPECT_TRUE(ok) << name;
  }
  EXPECT_GT(symbols, 0);
}

std::string caseName(const ::testing::TestParamInfo<StreamCase>& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (!std::isalnum((unsigned char)c)) c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(X264, ParserPeer, ::testing::ValuesIn(kX264Cases), caseName);

std::vector<StreamCase> withPictures() {
  std::vector<StreamCase> out;
  for (const StreamCase& c : kX264Cases)
    if (c.references) out.push_back(c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(X264, ParserPeerPictures, ::testing::ValuesIn(withPictures()), caseName);

const StreamCase kConformance[] = {
    {"BA_MW_D.264", nullptr, 0, true},      {"BANM_MW_D.264", nullptr, 0, true},
    {"BA1_Sony_D.jsv", nullptr, 0, true},   {"BA1_FT_C.264", nullptr, 0, true},
    {"BAMQ1_JVC_C.264", nullptr, 0, true},  {"BAMQ2_JVC_C.264", nullptr, 0, true},
    {"BASQP1_Sony_C.jsv", nullptr, 0, true}, {"CI1_FT_B.264", nullptr, 0, true},
    {"CI_MW_D.264", nullptr, 0, true},      {"CVFC1_Sony_C.jsv", nullptr, 0, true},
    {"LS_SVA_D.264", nullptr, 0, true},     {"MIDR_MW_D.264", nullptr, 0, true},
    {"MPS_MW_A.264", nullptr, 0, true},     {"MR1_BT_A.h264", nullptr, 0, true},
    {"MR1_MW_A.264", nullptr, 0, true},     {"MR2_MW_A.264", nullptr, 0, true},
    {"NL1_Sony_D.jsv", nullptr, 0, true},   {"NLMQ1_JVC_C.264", nullptr, 0, true},
    {"NLMQ2_JVC_C.264", nullptr, 0, true},  {"NRF_MW_E.264", nullptr, 0, true},
    {"SVA_BA1_B.264", nullptr, 0, true},    {"SVA_BA2_D.264", nullptr, 0, true},
    {"SVA_Base_B.264", nullptr, 0, true},   {"SVA_CL1_E.264", nullptr, 0, true},
    {"SVA_FM1_E.264", nullptr, 0, true},    {"SVA_NL1_B.264", nullptr, 0, true},
    {"SVA_NL2_E.264", nullptr, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Conformance, ParserPeer, ::testing::ValuesIn(kConformance), caseName);
INSTANTIATE_TEST_SUITE_P(Conformance, ParserPeerPictures, ::testing::ValuesIn(kConformance),
                         caseName);

}  // namespace
}  // namespace vyn::test
