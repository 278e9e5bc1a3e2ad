// The decoder's headers and reference pictures against FFmpeg's: parsed fields against the
// trace_headers filter, the reference pictures after every picture against -debug mmco, and the
// output order against ffprobe, on x264 streams made here and on the conformance streams.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "h264_streams.h"
#include "header_tools.h"
#include "sandbox_runner.h"
#include "temp_dir.h"
#include "shell_command.h"

namespace {

using vyn::test::Bytes;

// Only the output is kept and the exit status is dropped, so a tool that fails shows up as missing
// lines in the comparisons.
std::string run(const std::string& cmd) { return vyn::test::runCommand(cmd).out; }

// Splits at newlines; a newline at the end of the text adds no empty line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The text after "<tag>...] " in a log line.
bool afterTag(const std::string& line, const char* tag, std::string* body) {
  // The closing bracket is searched for from the tag on, because a log line can have other
  // brackets before it. "[trace_headers @ 0x55] Packet: 10" gives "Packet: 10". The body is
  // written only when the result is true.
  size_t t = line.find(tag);
  if (t == std::string::npos) return false;
  size_t e = line.find("] ", t);
  if (e == std::string::npos) return false;
  *body = line.substr(e + 2);
  return true;
}

// Every name the header trace can print (array subscripts removed).
const std::set<std::string>& vocabulary() {
  // Built on the first call and kept. A field of FFmpeg's that is not listed is dropped before the
  // comparison, so a name that our trace prints has to be here too, or it turns up as a
  // difference.
  static const std::set<std::string> names = [] {
    std::set<std::string> n;
    for (const char* s :
         {"profile_idc", "level_idc", "seq_parameter_set_id", "log2_max_frame_num_minus4",
          "pic_order_cnt_type", "log2_max_pic_order_cnt_lsb_minus4",
          "delta_pic_order_always_zero_flag", "offset_for_non_ref_pic",
          "offset_for_top_to_bottom_field", "num_ref_frames_in_pic_order_cnt_cycle",
          "offset_for_ref_frame", "max_num_ref_frames", "gaps_in_frame_num_allowed_flag",
          "pic_width_in_mbs_minus1", "pic_height_in_map_units_minus1", "frame_cropping_flag",
          "frame_crop_left_offset", "frame_crop_right_offset", "frame_crop_top_offset",
          "frame_crop_bottom_offset", "vui_parameters_present_flag",
          "aspect_ratio_info_present_flag", "aspect_ratio_idc", "sar_width", "sar_height",
          "overscan_info_present_flag", "overscan_appropriate_flag",
          "video_signal_type_present_flag", "video_format", "video_full_range_flag",
          "colour_description_present_flag", "colour_primaries", "transfer_characteristics",
          "matrix_coefficients", "chroma_loc_info_present_flag",
          "chroma_sample_loc_type_top_field", "chroma_sample_loc_type_bottom_field",
          "timing_info_present_flag", "num_units_in_tick", "time_scale", "fixed_frame_rate_flag",
          "nal_hrd_parameters_present_flag", "vcl_hrd_parameters_present_flag", "cpb_cnt_minus1",
          "bit_rate_scale", "cpb_size_scale", "bit_rate_value_minus1", "cpb_size_value_minus1",
          "cbr_flag", "initial_cpb_removal_delay_length_minus1", "cpb_removal_delay_length_minus1",
          "dpb_output_delay_length_minus1", "time_offset_length", "low_delay_hrd_flag",
          "pic_struct_present_flag", "bitstream_restriction_flag",
          "motion_vectors_over_pic_boundaries_flag", "max_bytes_per_pic_denom",
          "max_bits_per_mb_denom", "log2_max_mv_length_horizontal", "log2_max_mv_length_vertical",
          "max_num_reorder_frames", "max_dec_frame_buffering", "pic_parameter_set_id",
          "bottom_field_pic_order_in_frame_present_flag", "num_slice_groups_minus1",
          "slice_group_map_type", "num_ref_idx_l0_default_active_minus1", "pic_init_qp_minus26",
          "chroma_qp_index_offset", "deblocking_filter_control_present_flag",
          "constrained_intra_pred_flag", "redundant_pic_cnt_present_flag", "first_mb_in_slice",
          "slice_type", "frame_num", "idr_pic_id", "pic_order_cnt_lsb",
          "delta_pic_order_cnt_bottom", "delta_pic_order_cnt", "redundant_pic_cnt",
          "num_ref_idx_active_override_flag", "num_ref_idx_l0_active_minus1",
          "ref_pic_list_modification_flag_l0", "modification_of_pic_nums_idc",
          "abs_diff_pic_num_minus1", "long_term_pic_num", "no_output_of_prior_pics_flag",
          "long_term_reference_flag", "adaptive_ref_pic_marking_mode_flag",
          "memory_management_control_operation", "difference_of_pic_nums_minus1",
          "long_term_frame_idx", "max_long_term_frame_idx_plus1", "slice_qp_delta",
          "disable_deblocking_filter_idc", "slice_alpha_c0_offset_div2", "slice_beta_offset_div2",
          "slice_group_change_cycle"})
      n.insert(s);
    return n;
  }();
  return names;
}

// "offset_for_ref_frame[2]" becomes "offset_for_ref_frame" for the lookup; the compared line keeps
// the subscript.
std::string baseName(const std::string& name) {
  size_t b = name.find('[');
  return b == std::string::npos ? name : name.substr(0, b);
}

// FFmpeg's fields of the SPS, PPS and slice headers of the stream's packets (the extradata copy
// of the parameter sets left out), as "name = value" lines of the vocabulary.
std::vector<std::string> ffmpegFields(const std::string& path) {
  // The packets are copied rather than decoded, with the filter printing each header on the way.
  // The log goes to stderr, hence the redirection.
  const std::string text = run("ffmpeg -hide_banner -nostats -nostdin -loglevel trace -i '" + path +
                               "' -c copy -bsf:v trace_headers -f null - 2>&1");
  std::vector<std::string> out;
  // Two states carried from line to line: whether the trace is inside the extradata, and whether
  // the current unit is one of the three kinds compared.
  bool inExtradata = false, keep = false;
  for (const std::string& l : lines(text)) {
    std::string body;
    if (!afterTag(l, "[trace_headers @ 0x", &body)) continue;
    if (body == "Extradata") {
      inExtradata = true;
      continue;
    }
    // A packet line ends the extradata part; without this the parameter sets kept there would be
    // counted in addition to those in the packets.
    if (body.rfind("Packet:", 0) == 0) {
      inExtradata = false;
      continue;
    }
    if (inExtradata) continue;
    // Field lines begin with their bit position, so a line that does not start with a digit is the
    // title of a unit. Each title sets the state anew, which also switches the output off for
    // units such as SEI.
    if (!body.empty() && !isdigit(static_cast<unsigned char>(body[0]))) {
      keep = body == "Sequence Parameter Set" || body == "Picture Parameter Set" ||
             body == "Slice Header";
      continue;
    }
    if (!keep) continue;
    std::istringstream in(body);
    std::string pos, name;
    in >> pos >> name;
    // The bits of the field stand between name and value, so the value is taken after the last " =
    // ".
    size_t eq = body.rfind(" = ");
    if (eq == std::string::npos || !vocabulary().count(baseName(name))) continue;
    out.push_back(name + " = " + body.substr(eq + 3));
  }
  return out;
}

// One block per reference picture: FFmpeg's short-term and long-term lists after its marking,
// as "short|long <frame_num> <order count minus that of the block's first entry>".
using Blocks = std::vector<std::vector<std::string>>;

// Takes entries of list kind, frame number and order count. The two decoders may count from
// different starting points, and subtracting the first entry's count cancels that: counts of 100
// and 96 become 0 and -4 in either. An empty list still gives an empty block, so the picture
// numbering stays in step.
Blocks relative(const std::vector<std::vector<std::pair<std::string, std::pair<long, long>>>>& raw) {
  Blocks out;
  for (const auto& b : raw) {
    std::vector<std::string> block;
    long base = b.empty() ? 0 : b[0].second.second;
    for (const auto& e : b)
      block.push_back(e.first + " " + std::to_string(e.second.first) + " " +
                      std::to_string(e.second.second - base));
    out.push_back(block);
  }
  return out;
}

// Reads the debug log twice: once to find the decoder that did the real work, once to collect its
// lists. One thread keeps the log in decoding order and in a single decoder context.
Blocks ffmpegReferences(const std::string& path) {
  const std::string text = run("ffmpeg -hide_banner -nostats -nostdin -threads 1 -debug mmco -i '" +
                               path + "' -f null - 2>&1");
  std::vector<std::vector<std::pair<std::string, std::pair<long, long>>>> all;
  std::string kind;
  // Set by a marking line and cleared by the next short-term dump, so one marked picture yields
  // exactly one block.
  bool marked = false;
  // ffmpeg decodes the first pictures once more while it probes the stream, in a decoder of its
  // own: only the lines of the decoder with the most list dumps count.
  std::map<std::string, int> dumps;
  // The key is the log prefix with the context's address, up to but without the closing bracket.
  for (const std::string& l : lines(text)) {
    size_t t = l.find("[h264 @ 0x");
    if (t != std::string::npos && l.find("] short term list:", t) != std::string::npos)
      ++dumps[l.substr(t, l.find(']', t) - t)];
  }
  std::string decoder;
  // Below any count, so the first decoder found is always taken; on a tie it stays. With no dumps
  // at all the name remains empty and the result is an empty list.
  int most = -1;
  for (const auto& d : dumps)
    if (d.second > most) {
      most = d.second;
      decoder = d.first;
    }
  for (const std::string& l : lines(text)) {
    // The bracket is added so that an address which merely begins with the same digits does not
    // match.
    if (l.find(decoder + "]") == std::string::npos) continue;
    if (l.find("] short term list:") != std::string::npos) {
      // The lists are dumped for every slice and once more after the picture's marking; only
      // the dumps that follow marking lines count.
      kind = marked ? "short" : "";
      // The block is opened at the heading, before any entry, so a picture that leaves no
      // short-term references is counted as well.
      if (marked) all.emplace_back();
      marked = false;
      continue;
    }
    if (l.find("] no mmco here") != std::string::npos || l.find("] mmco") != std::string::npos ||
        l.find("] remove short") != std::string::npos ||
        l.find("] remove long") != std::string::npos) {
      // A marking line also ends a list being read; its text must not be taken for an entry.
      marked = true;
      kind.clear();
      continue;
    }
    if (l.find("] long term list:") != std::string::npos) {
      // The long-term list belongs to the same picture as the short-term list before it, so it is
      // read only if that one was kept, and its entries go into the same block.
      kind = all.empty() || kind.empty() ? "" : "long";
      continue;
    }
    std::string body;
    int index;
    long fn, poc;
    if (!afterTag(l, "[h264 @ 0x", &body)) continue;
    // Entries have the form "0 fn:3 poc:6" after the prefix. The first line that does not fit
    // closes the list, so nothing further is added until the next heading.
    if (!all.empty() && !kind.empty() &&
        std::sscanf(body.c_str(), "%d fn:%ld poc:%ld", &index, &fn, &poc) == 3)
      all.back().push_back({kind, {fn, poc}});
    else
      kind.clear();
  }
  return relative(all);
}

// Our side in the form of the two FFmpeg results: the blocks match ffmpegReferences and the order
// matches ffprobeOrder.
struct Ours {
  Blocks blocks;
  std::vector<std::string> order;
};

// The trace has a "picture" line for each block, "short" and "long" lines with frame number and
// order count, and "out" lines with the id of an output picture. Lines with another first word are
// skipped.
Ours ourReferences(const Bytes& stream) {
  std::vector<std::vector<std::pair<std::string, std::pair<long, long>>>> raw;
  Ours o;
  for (const std::string& l : lines(h264sw_test::traceReferences(stream))) {
    std::istringstream in(l);
    std::string word;
    in >> word;
    if (word == "picture") {
      raw.emplace_back();
    } else if (word == "short" || word == "long") {
      long fn, poc;
      in >> fn >> poc;
      // Relies on a "picture" line having come first; with no block open there would be no last
      // element.
      raw.back().push_back({word, {fn, poc}});
    } else if (word == "out") {
      std::string id;
      in >> id;
      // Kept as text, since ffprobeOrder returns text too and the lists are compared directly.
      o.order.push_back(id);
    }
  }
  o.blocks = relative(raw);
  return o;
}

// ffprobe lists frames in output order, so the coded picture numbers show how decoding order was
// rearranged. Whatever follows a comma on a line is cut off; a line without one is kept whole.
std::vector<std::string> ffprobeOrder(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& l : lines(run("ffprobe -v error -threads 1 -show_entries "
                                        "frame=coded_picture_number -of csv=p=0 '" +
                                        path + "'")))
    if (!l.empty()) out.push_back(l.substr(0, l.find(',')));
  return out;
}

std::vector<std::string> ourFields(const Bytes& stream) {
  return lines(h264sw_test::traceHeaders(stream));
}

// First difference of two line lists, with a little context.
std::string firstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  // Both lists ran out together, so they are equal, and the empty string says so. If only one has
  // ended, its side is printed as "<end>".
  if (i == a.size() && i == b.size()) return "";
  std::ostringstream s;
  s << "at line " << i << " of " << a.size() << "/" << b.size() << ": ours '"
    << (i < a.size() ? a[i] : "<end>") << "', ffmpeg '" << (i < b.size() ? b[i] : "<end>") << "'";
  if (i > 0) s << " (after '" << a[i - 1] << "')";
  return s.str();
}

// Names the first picture whose lists differ. The number of pictures is compared only after all
// the common ones agree, because a difference inside a picture points closer to the cause. Empty
// means equal.
std::string blockDifference(const Blocks& ours, const Blocks& theirs) {
  for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
    std::string d = firstDifference(ours[i], theirs[i]);
    if (!d.empty()) return "picture " + std::to_string(i) + ": " + d;
  }
  if (ours.size() != theirs.size())
    return "pictures: ours " + std::to_string(ours.size()) + ", ffmpeg " +
           std::to_string(theirs.size());
  return "";
}

// x264 streams, made once per test binary.
struct Generated {
  std::string name, path;
};

// The directory is a static declared before the streams: it exists when they are written and is
// destroyed after them, so the files stay for all the tests that share them.
const std::vector<Generated>& generated() {
  static vyn::test::TempDir dir("h264sw-peer");
  static const std::vector<Generated> streams = [] {
    struct Spec {
      const char* name;
      int frames;
      const char* opts;
    };
    // Each stream is aimed at one part of the decoder: cropping with VUI and HRD data, reference
    // lists of 1, 4 and 16 frames, and several slices per picture. The keyframe interval of 60 is
    // above the longest stream of 40 frames, so no periodic keyframe empties the lists midway.
    const Spec specs[] = {
        {"crop-vui", 6,
         "--crop-rect 0,0,8,4 --nal-hrd vbr --vbv-bufsize 1000 --vbv-maxrate 1000 --sar 4:3 "
         "--colorprim bt709 --transfer bt709 --colormatrix bt709 --range pc"},
        {"ref1", 12, "--ref 1"},
        {"ref4", 20, "--ref 4"},
        {"ref16", 40, "--ref 16"},
        {"slices", 6, "--slices 4 --ref 2"},
    };
    std::vector<Generated> out;
    for (const Spec& s : specs) {
      vyn::test::X264Stream x;
      x.frames = s.frames;
      x.x264 = std::string("--profile baseline --preset veryfast --keyint 60 --min-keyint 60 ") +
               s.opts;
      Generated g{s.name, dir.file(std::string(s.name) + ".264")};
      std::string why;
      if (!vyn::test::makeX264Stream(g.path, x, &why)) {
        // A stream that cannot be made fails the test that first asks for the list, and the others
        // are still made and compared. Later tests see only the shorter list, since the lambda
        // runs once.
        ADD_FAILURE() << why;
        continue;
      }
      out.push_back(g);
    }
    return out;
  }();
  return streams;
}

std::vector<Generated> conformance() {
  std::vector<Generated> out;
  const std::string dir = vyn::test::sourceDir() + "/../shared/testdata/h264";
  // The error text of ls is discarded, so a directory that does not exist gives an empty list,
  // which the callers turn into a skipped test.
  for (const std::string& l : lines(run("ls '" + dir + "' 2>/dev/null"))) {
    if (l.size() < 4) continue;
    std::string ext = l.substr(l.rfind('.') + 1);
    if (ext == "264" || ext == "jsv" || ext == "h264") out.push_back({l, dir + "/" + l});
  }
  return out;
}

// Compares the two field lists line by line, so order, names with subscripts and values all have
// to agree.
TEST(H264swPeer, HeadersOfX264StreamsEqualFfmpegs) {
  for (const Generated& g : generated()) {
    std::vector<std::string> ours = ourFields(vyn::test::readBytes(g.path));
    std::vector<std::string> theirs = ffmpegFields(g.path);
    // Guards against an empty trace: if FFmpeg gave nothing and our side were empty too, the
    // comparison would pass.
    ASSERT_GT(theirs.size(), 50u) << g.name;
    EXPECT_EQ(firstDifference(ours, theirs), "") << g.name;
  }
}

TEST(H264swPeer, HeadersOfConformanceStreamsEqualFfmpegs) {
  std::vector<Generated> streams = conformance();
  // These streams are optional, so their absence skips the test instead of failing it.
  if (streams.empty()) GTEST_SKIP() << "no conformance streams under ../shared/testdata/h264";
  for (const Generated& g : streams) {
    std::vector<std::string> ours = ourFields(vyn::test::readBytes(g.path));
    std::vector<std::string> theirs = ffmpegFields(g.path);
    EXPECT_EQ(firstDifference(ours, theirs), "") << g.name;
  }
}

// Checks both halves of the picture buffer: which pictures stay as references after each marking,
// and in which order pictures leave.
TEST(H264swPeer, ReferencesOfX264StreamsEqualFfmpegs) {
  for (const Generated& g : generated()) {
    Ours ours = ourReferences(vyn::test::readBytes(g.path));
    Blocks theirs = ffmpegReferences(g.path);
    // Without any marked dump in the log the block comparison would have nothing to hold our lists
    // against.
    ASSERT_FALSE(theirs.empty()) << g.name;
    EXPECT_EQ(blockDifference(ours.blocks, theirs), "") << g.name;
    EXPECT_EQ(ours.order, ffprobeOrder(g.path)) << g.name;
  }
}

// The same two comparisons on whatever streams the directory holds; a failure names the stream,
// and the remaining ones are still compared.
TEST(H264swPeer, ReferencesOfConformanceStreamsEqualFfmpegs) {
  std::vector<Generated> streams = conformance();
  if (streams.empty()) GTEST_SKIP() << "no conformance streams under ../shared/testdata/h264";
  for (const Generated& g : streams) {
    Ours ours = ourReferences(vyn::test::readBytes(g.path));
    EXPECT_EQ(blockDifference(ours.blocks, ffmpegReferences(g.path)), "") << g.name;
    EXPECT_EQ(ours.order, ffprobeOrder(g.path)) << g.name;
  }
}

}  // namespace
