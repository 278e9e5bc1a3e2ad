// Commands of the event channel: what we send and what the iPhone's commands do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "cp_airplay.h"
#include "temp_dir.h"

namespace {

// Feeds hand-built commands to handle_command and checks its two kinds of outcome: flag files that
// appear, are written or vanish, and a reply tree that the caller frees. Tests that touch the
// flags first point airplay_set_flag_paths at their own temporary directory. The last test goes
// the outgoing way: a HID report becomes a command, then message bytes, which are parsed and
// decoded again.
bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

bp_node* modes(int id, int speech) {
  bp_node* st = bp_dict();
  bp_set(st, "appStateID", bp_int(id));
  bp_set(st, "speechMode", bp_int(speech));
  bp_node* params = bp_dict();
  // bp_set hands back the array it has just stored, so st goes straight into the list under
  // appStates.
  bp_add(bp_set(params, "appStates", bp_array()), st);
  return command_simple("modesChanged", params);
}

TEST(Commands, ModesChangedDrivesTheVoiceFlag) {
  vyn::test::TempDir dir("cp-cmd");
  const std::string voice = dir.path() + "/voice", oem = dir.path() + "/oem";
  airplay_set_flag_paths(voice.c_str(), oem.c_str());
  // The rows run in order on one file, so each starts from the state the row before left. Row 2
  // names app state 2 and must leave the flag standing although its speech mode is -1; the same -1
  // for app state 1 then removes it.
  struct Case {
    int id, speech;
    bool after;
  } cases[] = {{1, 2, true}, {2, -1, true}, {1, -1, false}, {1, 1, true}, {1, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + "/" + std::to_string(c.speech));
    bp_node* cmd = modes(c.id, c.speech);
    EXPECT_EQ(handle_command(cmd), nullptr);
    bp_free(cmd);
    EXPECT_EQ(exists(voice), c.after);
  }
}

TEST(Commands, RequestUiAndViewArea) {
  vyn::test::TempDir dir("cp-cmd");
  const std::string voice = dir.path() + "/voice", oem = dir.path() + "/oem";
  airplay_set_flag_paths(voice.c_str(), oem.c_str());
  bp_node* ui = bp_dict();
  bp_set(ui, "type", bp_str("requestUI"));
  EXPECT_EQ(handle_command(ui), nullptr);
  bp_free(ui);
  // One byte is held back from fread, so the zeroed buffer stays terminated for the string
  // comparison even if the file were longer than expected.
  char text[16] = {};
  FILE* f = fopen(oem.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fread(text, 1, sizeof text - 1, f), 8u);
  fclose(f);
  EXPECT_STREQ(text, "carplay\n");

  bp_node* bare = bp_dict();
  bp_set(bare, "type", bp_str("requestViewArea"));
  EXPECT_EQ(handle_command(bare), nullptr) << "without params nothing is sent";
  bp_free(bare);
  bp_node* ask = command_simple("requestViewArea", nullptr);
  bp_node* reply = handle_command(ask);
  bp_free(ask);
  ASSERT_NE(reply, nullptr);
  EXPECT_STREQ(bp_text(reply, "type"), "updateViewArea");
  const bp_node* p = bp_get(reply, "params");
  EXPECT_STREQ(bp_text(p, "uuid"), "e5f7a68d-7b0f-4305-984b-974f677a150b");
  EXPECT_EQ(bp_num_or(p, "viewAreaIndex", -1), 0);
  bp_free(reply);
}

TEST(Commands, HidReportAndMessageHead) {
  const uint8_t report[3] = {1, 2, 3};
  bp_node* cmd = command_hid(0x2A2A2A2B, report, 3);
  EXPECT_STREQ(bp_text(cmd, "uuid"), "2a2a2a2b");
  EXPECT_EQ(bp_get(cmd, "params"), nullptr);
  const bp_node* r = bp_get(cmd, "hidReport");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, static_cast<uint32_t>(BP_DATA));
  EXPECT_EQ(r->count, 3u);
  size_t n = 0;
  uint8_t* msg = command_message(cmd, 5, &n);
  ASSERT_NE(msg, nullptr);
  airplay_request req;
  // The parser must consume exactly the n bytes that were built, which shows that the head's
  // length and the body agree.
  ASSERT_EQ(parse_request(msg, n, &req), static_cast<long>(n));
  EXPECT_STREQ(req.method, "POST");
  EXPECT_STREQ(req.url, "/command");
  EXPECT_EQ(req.cseq, 5u);
  bp_node* back = bp_decode(req.body, static_cast<uint32_t>(req.body_len));
  EXPECT_STREQ(bp_text(back, "type"), "hidSendReport");
  bp_free(back);
  free(msg);
}

}  // namespace
