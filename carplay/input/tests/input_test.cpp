// The controller's lines into HID reports. The sink encodes every report and Siri request as the
// event channel's command would carry it (command_hid, command_simple, command_message) and the
// test decodes them again, so what is checked is what the iPhone would read.
#include "cp_input.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cp_airplay.h"
#include "cp_bplist.h"
#include "cp_iap2.h"
#include "cp_util.h"
#include "temp_dir.h"
#include "vyn_input_line.h"

namespace {

using Lines = std::vector<std::string>;

// Guards g_sent, which the input thread fills while the test's own thread waits on g_cv in the
// FIFO test.
std::mutex g_mx;
std::condition_variable g_cv;
Lines g_sent;
bool g_connected = true;
// Number of the last Siri command, counted up by sinkSiri for each message it builds.
uint32_t g_seq = 0;

void record(const std::string& s) {
  std::lock_guard<std::mutex> lock(g_mx);
  g_sent.push_back(s);
  g_cv.notify_all();
}

// The report as the iPhone reads it out of a hidSendReport command.
int sinkHid(uint32_t id, const uint8_t* report, size_t len) {
  // Encodes the command, frees it and decodes the bytes again, so the text recorded below comes
  // from the encoded form and not from the caller's report.
  bp_node* cmd = command_hid(id, report, len);
  uint32_t n = 0;
  uint8_t* enc = bp_encode(cmd, &n);
  bp_free(cmd);
  bp_node* back = bp_decode(enc, n);
  free(enc);
  const bp_node* data = bp_get(back, "hidReport");
  const char* uuid = bp_text(back, "uuid");
  // Stays "?" when the decoded command has no usable uuid or data, or an unexpected length, which
  // then shows up as a mismatch in the test.
  std::string s = "?";
  if (data && data->type == BP_DATA && uuid && std::string(uuid) == "2a2a2a2b" && data->count == 4) {
    // The same bytes seen as signed, so 0x81 is printed as -127. The button byte is taken from the
    // unsigned blob.
    const int8_t* r = reinterpret_cast<const int8_t*>(data->blob);
    s = "knob b" + std::to_string(data->blob[0]) + " x" + std::to_string(r[1]) + " y" +
        std::to_string(r[2]) + " w" + std::to_string(r[3]);
  } else if (data && data->type == BP_DATA && uuid && data->count == 1) {
    // An unknown device keeps its uuid as the label, so a report sent to the wrong id is visible
    // in the failure text.
    const std::string u = uuid;
    s = (u == "2a2a2a2c" ? "media " : u == "2a2a2a2d" ? "phone " : u + " ") +
        std::to_string(data->blob[0]);
  }
  // Freed only here, because data and uuid are read from the decoded tree above.
  bp_free(back);
  record(s);
  return 0;
}

// The two requestSiri commands, as the event channel numbers them.
void sinkSiri() {
  // One press of the voice button records two commands, action 2 and then 3, each with its own
  // sequence number.
  for (int action : {2, 3}) {
    bp_node* params = bp_dict();
    bp_set(params, "siriAction", bp_int(action));
    size_t len = 0;
    uint8_t* msg = command_message(command_simple("requestSiri", params), ++g_seq, &len);
    ASSERT_NE(msg, nullptr);
    const std::string text(reinterpret_cast<char*>(msg), len);
    const size_t cseq = text.find("CSeq: ");
    const size_t body = text.find("\r\n\r\n");
    // The body starts four bytes after the position found, behind the blank line's two line ends,
    // and runs to the end of the message.
    bp_node* cmd = bp_decode(msg + body + 4, static_cast<uint32_t>(len - body - 4));
    free(msg);
    // Skips the six characters of "CSeq: " and copies up to the carriage return: for "CSeq: 12"
    // the count is 8 - 6 = 2 digits.
    record(std::string(bp_text(cmd, "type")) + " " +
           std::to_string(bp_num_or(bp_get(cmd, "params"), "siriAction", -1)) + " cseq " +
           text.substr(cseq + 6, text.find('\r', cseq) - cseq - 6));
    bp_free(cmd);
  }
}

bool sinkConnected() { return g_connected; }

// The iPhone's call state as its iAP2 call-state update carries it (parameter 2, the status).
void callState(int status) {
  // One parameter in wire form: length 5, which includes the four header bytes, then id 2, then
  // the status byte.
  const uint8_t params[5] = {0, 5, 0, 2, static_cast<uint8_t>(status)};
  iap2_call_state(params, sizeof params);
}

class Input : public ::testing::Test {
 protected:
  // Resets the globals a test can reach. The held flags are private to cp_input.cpp and are not
  // reset, so a test that presses select, home or back while connected must also release it.
  void SetUp() override {
    input_set_sink({&sinkConnected, &sinkHid, &sinkSiri});
    g_connected = true;
    g_seq = 0;
    g_opt.knob_invert = false;
    g_call_status = 0;
    std::lock_guard<std::mutex> lock(g_mx);
    g_sent.clear();
  }
  void TearDown() override {
    g_opt.knob_invert = false;
    g_call_status = 0;
  }
  // Swaps the list out, so each call returns only what was recorded since the one before.
  Lines take() {
    std::lock_guard<std::mutex> lock(g_mx);
    Lines out;
    out.swap(g_sent);
    return out;
  }
  static void feed(const Lines& lines) {
    for (const std::string& l : lines) input_line(l.data(), l.size());
  }
};

Lines repeat(const std::string& s, int n) { return Lines(static_cast<size_t>(n), s); }
Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs every case through input_line in the same process and compares the full list of reports, so
// an extra or missing report fails as well as a wrong one. Huge counts are cut to 1270 steps,
// which makes ten reports of 127 and the closing 0.
TEST_F(Input, LinesToReports) {
  struct Case {
    const char* name;
    int call;
    bool invert;
    Lines lines;
    // Expected records in order; an empty list means that the lines must do nothing. Among the
    // refused lines, 4294967296 is one more than a 32-bit code can hold, and 2147483648 one more
    // than a signed 32-bit value.
    Lines reports;
  } cases[] = {
      {"300 steps", 0, false, {"R 65536 300"},
       {"knob b0 x0 y0 w127", "knob b0 x0 y0 w127", "knob b0 x0 y0 w46", "knob b0 x0 y0 w0"}},
      {"inverted -5", 0, true, {"R 65536 -5"}, {"knob b0 x0 y0 w5", "knob b0 x0 y0 w0"}},
      {"no steps", 0, false, {"R 65536 0"}, {"knob b0 x0 y0 w0"}},
      {"2000000000 steps", 0, false, {"R 65536 2000000000"},
       repeat("knob b0 x0 y0 w127", 10) + Lines{"knob b0 x0 y0 w0"}},
      {"-2147483648 steps", 0, false, {"R 65536 -2147483648"},
       repeat("knob b0 x0 y0 w-127", 10) + Lines{"knob b0 x0 y0 w0"}},
      {"-2147483648 steps inverted", 0, true, {"R 65536 -2147483648"},
       repeat("knob b0 x0 y0 w127", 10) + Lines{"knob b0 x0 y0 w0"}},
      {"left, its release nothing", 0, false, {"K 21 1", "K 21 0"},
       {"knob b0 x-127 y0 w0", "knob b0 x0 y0 w0"}},
      {"up, down, right", 0, false, {"K 19 1", "K 20 1", "K 22 1", "K 19 0", "K 20 0", "K 22 0"},
       {"knob b0 x0 y-127 w0", "knob b0 x0 y0 w0", "knob b0 x0 y127 w0", "knob b0 x0 y0 w0",
        "knob b0 x127 y0 w0", "knob b0 x0 y0 w0"}},
      {"select held", 0, false, {"K 23 1", "R 65536 2", "K 23 0", "R 65536 1"},
       {"knob b1 x0 y0 w0", "knob b1 x0 y0 w2", "knob b1 x0 y0 w0", "knob b0 x0 y0 w0",
        "knob b0 x0 y0 w1", "knob b0 x0 y0 w0"}},
      {"home and back", 0, false, {"K 3 1", "K 4 1", "K 3 0", "R 65536 -1", "K 4 0"},
       {"knob b2 x0 y0 w0", "knob b6 x0 y0 w0", "knob b4 x0 y0 w0", "knob b4 x0 y0 w-1",
        "knob b4 x0 y0 w0", "knob b0 x0 y0 w0"}},
      {"phone button, call 2", 2, false, {"K 79 1", "K 79 0"}, {"phone 1", "phone 0"}},
      {"phone button, call 5", 5, false, {"K 79 1"}, {"phone 1", "phone 0"}},
      {"phone button, call 1", 1, false, {"K 79 1", "K 79 0"}, {"phone 3", "phone 0"}},
      {"phone button, call 3", 3, false, {"K 79 1"}, {"phone 3", "phone 0"}},
      {"phone button, call 4", 4, false, {"K 79 1"}, {"phone 3", "phone 0"}},
      {"phone button, no call", 0, false, {"K 79 1", "K 79 0"}, {}},
      {"phone button, call 6", 6, false, {"K 79 1"}, {}},
      {"voice button", 0, false, {"K 84 1", "K 84 0", "K 84 1"},
       {"requestSiri 2 cseq 1", "requestSiri 3 cseq 2", "requestSiri 2 cseq 3",
        "requestSiri 3 cseq 4"}},
      {"media keys", 0, false,
       {"K 85 1", "K 85 0", "K 87 1", "K 87 0", "K 88 1", "K 88 0", "K 126 1", "K 126 0",
        "K 127 1", "K 127 0"},
       {"media 3", "media 0", "media 4", "media 0", "media 5", "media 0", "media 1", "media 0",
        "media 2", "media 0"}},
      {"other keys and lines", 0, false,
       {"K 5 1", "K 65536 1", "K 3 2", "K 21 -1", "R 65536", "R 65536 3 ", "X 3 1", "",
        "K 4294967296 1", "R 65536 2147483648"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call-state update gets a capture of its own, so its output stays out of the log checked
    // below.
    testing::internal::CaptureStdout();
    callState(c.call);
    testing::internal::GetCapturedStdout();
    g_opt.knob_invert = c.invert;
    // Starts the numbering again, so the voice button case expects 1 to 4 wherever it stands in
    // the table.
    g_seq = 0;
    testing::internal::CaptureStdout();
    feed(c.lines);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(take(), c.reports);
    // The log is checked only for the cases that begin with a phone button press.
    if (c.lines[0] == "K 79 1") {
      const std::string want =
          c.call == 2 || c.call == 5 ? "input: phone button, call " + std::to_string(c.call) +
                                           ": hook switch (answer / resume)\n"
          : c.call == 1 || c.call == 3 || c.call == 4
              ? "input: phone button, call " + std::to_string(c.call) + ": drop (end)\n"
              : "input: phone button, no call\n";
      EXPECT_NE(log.find(want), std::string::npos) << log;
    }
  }
}

// Covers the two ways of having no connection: a sink that reports none, and no sink at all.
TEST_F(Input, LinesBeforeTheEventConnectionHaveNoEffect) {
  g_connected = false;
  feed({"K 23 1", "K 3 1", "R 65536 5", "K 84 1", "K 85 1"});
  EXPECT_EQ(take(), Lines{});
  g_connected = true;
  // Nothing is held from the dropped presses, nothing is replayed.
  feed({"R 65536 1"});
  // Button byte 0 is the proof: had the dropped select and home presses been kept, it would be 1 +
  // 2 = 3.
  EXPECT_EQ(take(), (Lines{"knob b0 x0 y0 w1", "knob b0 x0 y0 w0"}));
  // No sink at all: nothing is sent.
  input_set_sink({});
  feed({"K 21 1", "K 84 1"});
  EXPECT_EQ(take(), Lines{});
}

TEST_F(Input, NoFifoMeansNoKnob) {
  vyn::test::TempDir dir("cp-input");
  const std::string saved = g_opt.input_fifo;
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {{dir.file("input.fifo"), ": No such file or directory (no knob)\n"},
               {dir.file("plain"), ": Invalid argument (no knob)\n"}};
  // A regular file in the FIFO's place holds a valid key line, which must not be read; the empty
  // list at the end confirms it.
  ASSERT_TRUE(vyn::test::writeFile(dir.file("plain"), "K 21 1\n"));
  for (const Case& c : cases) {
    g_opt.input_fifo = c.path;
    testing::internal::CaptureStdout();
    // Called directly and not on a thread, since a failed open makes it return before its loop.
    input_thread();  // returns at once
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("input: " + c.path + c.want), std::string::npos) << log;
  }
  g_opt.input_fifo = saved;
  EXPECT_EQ(take(), Lines{});
}

// The bridge's lines through a real FIFO at the program's input path, read by the input thread.
TEST_F(Input, LinesThroughTheFifoDriveTheThread) {
  vyn::test::TempDir dir("cp-input");
  const std::string saved = g_opt.input_fifo;
  g_opt.input_fifo = dir.file("input.fifo");
  ASSERT_EQ(mkfifo(g_opt.input_fifo.c_str(), 0600), 0);
  // The input loop runs only while this is 0, so it is cleared before the thread starts.
  g_stop = 0;
  testing::internal::CaptureStdout();
  // Status 2 is set before the thread exists, so the phone button pressed later must send the hook
  // switch, index 1.
  callState(2);
  std::thread reader(input_thread);
  // The thread has the FIFO open once a writer can open it without blocking.
  int wr = -1;
  // Up to 30000 tries with a pause of 1 ms, so at least some 30 seconds, before the test gives up.
  for (int i = 0; i < 30000 && wr < 0; ++i) {
    wr = vyn_input_fifo_open_write(g_opt.input_fifo.c_str());
    if (wr < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(wr, 0);
  auto put = [&](const std::string& bytes) {
    ASSERT_EQ(write(wr, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  char line[kVynInputLineMax + 1];
  for (auto [kind, code, value] : {std::tuple<char, uint32_t, int>{'R', 65536, 300},
                                   {'K', 79, 1}, {'K', 79, 0}}) {
    put(std::string(line, vyn_input_line(line, kind, code, value)));
  }
  // A line in two writes, and the writer going away and coming back in between.
  put("K 2");
  // The thread must not take the writer's leaving for the end of the FIFO, and must keep the three
  // bytes it has: "K 2" and "1 1" make "K 21 1", a push to the left.
  close(wr);
  wr = vyn_input_fifo_open_write(g_opt.input_fifo.c_str());
  ASSERT_GE(wr, 0);
  put("1 1\n");
  // 600 bytes without a line end are thrown away; the line after them still counts.
  put(std::string(600, 'x') + "\nK 85 1\n");
  // Ten reports: four for 300 steps, two for the phone button, whose release adds none, two for
  // the push left and two for the play/pause key.
  const Lines want = {"knob b0 x0 y0 w127", "knob b0 x0 y0 w127", "knob b0 x0 y0 w46",
                      "knob b0 x0 y0 w0",   "phone 1",            "phone 0",
                      "knob b0 x-127 y0 w0", "knob b0 x0 y0 w0",  "media 3",
                      "media 0"};
  {
    std::unique_lock<std::mutex> lock(g_mx);
    // Wakes on each record and checks the count under the lock. If the time runs out the test goes
    // on, and the comparison below shows what is missing.
    g_cv.wait_for(lock, std::chrono::seconds(60), [&] { return g_sent.size() >= want.size(); });
  }
  g_stop = 1;
  // The thread sees the flag when its poll returns, after a second at the latest. Log and reports
  // are collected after the join, so nothing can still be added to them.
  reader.join();
  g_stop = 0;
  close(wr);
  const std::string log = testing::internal::GetCapturedStdout();
  g_opt.input_fifo = saved;
  EXPECT_EQ(take(), want);
  EXPECT_NE(log.find("input: key lines from " + dir.file("input.fifo")), std::string::npos) << log;
}

}  // namespace
