// The AirPlay server of cp_link_check over the simulated iPhone's NCM link, in one sandbox run
// (airplay_tap_run.py): the simulated iPhone's AirPlay side (sim/iphone/airplay/client.py) reaches
// port 7000 through tap0 and pairs, verifies, seals, sets up the session, opens the event
// connection and exchanges timing; a second live connection takes the commands; refusals; a
// shutdown with a session live; a restart that keeps the identity; and hap-controller, a
// controller written apart from ours, pairs, verifies and reads /info sealed.
//
// hap-controller knows pair-setup, pair-verify and the sealed frames only. Auth-setup, the event
// and timing channels and their keys have no peer written apart from us: there the client follows
// the accessory's documented formats. What the in-process peer tests prove in full (every pairing
// refusal, the pairings and identity files' rules) is checked here once, for the wiring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "json_field.h"
#include "tap_run.h"
#include "text_count.h"
#include "usb_sim_fixture.h"

namespace {

using vyn::test::absTestBin;
using vyn::test::has;
using vyn::test::jsonField;

// A text as it stands inside a JSON string.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

TEST(CpAirplayTap, PairingEventsTimingAndAnIndependentController) {
  VYN_REQUIRE_TAP();
  vyn::test::TapRun run("ap");
  ASSERT_EQ(run.error(), "");
  const std::string npm = VYN_NPM_PREFIX;
  const auto& r = run.run("carplay/tests/airplay_tap_run.py", absTestBin("cp_link_check"),
                          {npm + "/node", npm + "/node_modules"});
  const std::string steps = run.file("steps.log") + run.file("steps2.log");
  const std::string client = run.file("sim/iphone/airplay.log");
  const std::string& out = r.out;
  ASSERT_EQ(r.status, 0) << out << r.err << steps;
  auto is = [&](const char* key, const std::string& want) {
    EXPECT_EQ(jsonField(out, key), want) << key << "\n" << out << "\n" << steps;
  };
  // Plain /info, the 400s before pair-verify, auth-setup with the chip, pair-setup, pair-verify,
  // /info sealed in one frame.
  is("key_logged", "true");
  // The CarPlay start message (the simulated iPhone's iAP2 side keeps it) names this server.
  is("start_key_matches", "true");
  is("start_address_matches", "true");
  is("start_port", "7000");
  is("info_plain", "status 200");
  is("unverified", "400 400 400 400 400 400");
  EXPECT_TRUE(has(jsonField(out, "auth"), "auth ok cert=")) << out;
  is("pair", "paired B=255+129");
  is("pairings_mode", "0o600");
  is("verify", "verified");
  // /info sealed: frames of 16384 plaintext bytes but the last (the client opens them with
  // consecutive nonces).
  const std::string sealed = jsonField(out, "info_sealed");
  ASSERT_TRUE(has(sealed, "status 200 frames=")) << out;
  std::vector<unsigned long> frames;
  for (size_t at = sealed.find('=') + 1; at < sealed.size(); at = sealed.find(',', at) + 1) {
    frames.push_back(std::stoul(sealed.substr(at)));
    if (sealed.find(',', at) == std::string::npos) break;
  }
  ASSERT_FALSE(frames.empty());
  for (size_t i = 0; i < frames.size(); ++i)
    EXPECT_TRUE(i + 1 < frames.size() ? frames[i] == 16384 : frames[i] <= 16384) << sealed;
  is("code_not_logged", "true");
  // Session SETUP, the event connection (refused from another address of the link), timing.
  is("setup", "setup event=1 timing=1 keepalive=1 features=viewAreas");
  is("event_other_address", "event refused");
  is("event_other_address_logged", "true");
  is("event", "event open");
  is("event_up", "true");
  is("setup_again_same_ports", "true");
  is("timing", "timing both ways");
  is("clock_synchronised", "true");
  is("connected_1", "true");
  // Commands: updateViewArea back on the event connection, the voice and OEM flag files.
  is("view_area_cmd", "status 200");
  EXPECT_TRUE(has(jsonField(out, "view_area"),
                  "got updateViewArea {\\\"adjacentViewAreas\\\": [], \\\"animationDurationMillis\\\": 0, "
                  "\\\"uuid\\\": \\\"e5f7a68d-7b0f-4305-984b-974f677a150b\\\", \\\"viewAreaIndex\\\": 0}"))
      << out;
  is("speech_2", "status 200");
  is("voice_after_2", "true");
  is("voice_after_other_app", "true");
  is("voice_after_minus_1", "false");
  is("request_ui", "status 200");
  is("oem", "carplay\\n");
  // Two live connections: the newer verifies without pair-setup and alone takes the commands;
  // when it ends, airplay_connected is false though the older still has its event connection.
  is("second_verify", "verified");
  is("second_setup", "setup event=1 timing=1 keepalive=1 features=viewAreas");
  is("second_event", "event open");
  is("second_view_area",
     "got updateViewArea {\\\"adjacentViewAreas\\\": [], \\\"animationDurationMillis\\\": 0, "
     "\\\"uuid\\\": \\\"e5f7a68d-7b0f-4305-984b-974f677a150b\\\", \\\"viewAreaIndex\\\": 0}");
  is("received_1_before", "received 1");
  is("received_1_after", "received 1");
  // Siri's two commands with consecutive CSeqs, the key frame, the HID report at the top level.
  is("sent", "true");
  is("sent_commands",
     escaped(R"([[1, {"params": {"adjacentViewAreas": [], "animationDurationMillis": 0, )"
             R"("uuid": "e5f7a68d-7b0f-4305-984b-974f677a150b", "viewAreaIndex": 0}, )"
             R"("type": "updateViewArea"}], [2, {"params": {"siriAction": 2}, "type": )"
             R"("requestSiri"}], [3, {"params": {"siriAction": 3}, "type": "requestSiri"}], )"
             R"([4, {"params": {}, "type": "forceKeyFrame"}], [5, {"hidReport": "010203", )"
             R"("type": "hidSendReport", "uuid": "2a2a2a2b"}]])"));
  is("received_1_after_sent", "received 1");
  is("connected_before_newer_ends", "true");
  // The input FIFO's lines through the program's input thread to the current session: 300 steps
  // as wheel reports 127, 127, 46 and 0, the voice key as Siri's down and up, key 21 as X -127
  // then 0 (its release sends nothing); after what SIGUSR1 sent.
  is("hid_log", "siri 2 cseq 2\\n"
            "siri 3 cseq 3\\n"
            "hid 2a2a2a2b 010203 cseq 5\\n"
            "hid 2a2a2a2b 0000007f cseq 6\\n"
            "hid 2a2a2a2b 0000007f cseq 7\\n"
            "hid 2a2a2a2b 0000002e cseq 8\\n"
            "hid 2a2a2a2b 00000000 cseq 9\\n"
            "siri 2 cseq 10\\n"
            "siri 3 cseq 11\\n"
            "hid 2a2a2a2b 00810000 cseq 12\\n"
            "hid 2a2a2a2b 00000000 cseq 13\\n");
  is("connected_after_newer_ends", "true");
  is("older_event_still_open", "true");
  EXPECT_TRUE(has(jsonField(out, "older_info"), "status 200 frames=")) << out;
  // A flipped length bit ends the session.
  is("flip", "closed");
  is("flip_logged", "true");
  // Refusals.
  is("unknown", "error 4");
  is("unknown_logged", "true");
  is("newline", "error 6");
  is("newline_file_unchanged", "true");
  is("wrong_code", "error 4");
  is("wrong_proof_logged", "true");
  is("right_code", "paired B=255+129");
  is("more_pairs", "[\"paired B=255+129\"]");
  is("pairings_count", "16");
  is("pairings_first", "phone-2");
  is("first_pushed_out", "error 4");
  // The stop with a session live ends every thread; the status says the iAP2 session
  // authenticated the accessory.
  is("steps_status", "0");
  is("stopped_cleanly", "true");
  // After a restart the identity is the same and an iPhone paired before verifies.
  is("same_key", "true");
  is("restart_verify", "verified");
  EXPECT_TRUE(has(jsonField(out, "restart_info"), "status 200 frames=")) << out;
  // hap-controller.
  const std::string hap = jsonField(out, "hap");
  for (const char* part : {"\"paired\": true", "\"accessory_key_matches\": true",
                           "\"verified\": true", "\"info_status\": 200", "\"info_plist\": true",
                           "\"info_again\": 200"})
    EXPECT_TRUE(has(hap, part)) << part << "\n" << out << steps;
  is("hap_paired_logged", "1");
  // The client logged the exchanges (answers to the accessory's commands among them).
  EXPECT_TRUE(has(client, "event: -> RTSP/1.0 200 OK (CSeq 1)")) << client;
  EXPECT_TRUE(has(client, "timing: answered the accessory's request")) << client;
  EXPECT_FALSE(has(steps, "6172")) << "the setup code is never logged";
  for (const char* line : {"airplay: listening on port 7000", "airplay: connection from [fe80::",
                           "airplay: session over", "vyn_carplay: over"})
    EXPECT_TRUE(has(steps, line)) << line;
}

}  // namespace
