// The supervisor's start-up pieces on switch files in a scratch working directory: the FIFOs left
// by an earlier run, the switch files that carry a value, the video path mode with the environment
// it sets, and the search of the switch log.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sv_discovery.h"
#include "sv_loop.h"
#include "sv_start.h"
#include "sv_test_dirs.h"

namespace {

// The helpers use bare relative names, so a planted file lands in the working directory, where the
// sv_ functions look for it. Files are only half of the state: g_modes, the audio globals and the
// environment belong to the whole process, so tests that change them put them back by hand.
class SvStart : public sv_test::WorkDirTest {
 protected:
  // Opening the stream truncates, so a second put on the same name replaces the old text. With no
  // text it leaves an empty file, enough for a switch that works by being there.
  void put(const std::string& name, const std::string& text = "") { std::ofstream(name) << text; }
  // The body is only a shell line, because the mode tests need a file that can be executed, not
  // one that does anything.
  void program(const std::string& name) {
    put(name, "#!/bin/sh\n");
    chmod(name.c_str(), 0755);
  }
  // A missing variable becomes "(unset)", so a table row can demand absence just as it demands a
  // value, and an empty value stays distinct from none.
  static std::string env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "(unset)";
  }
};

TEST_F(SvStart, FifosLeftByAnEarlierRunAreReusedOrReplaced) {
  struct Row {
    const char* name;
    void (*plant)();
  } rows[] = {
      {"nothing there", [] {}},
      {"a FIFO", [] { ASSERT_EQ(mkfifo("annexb.fifo", 0644), 0); }},
      {"a regular file", [] { std::ofstream("annexb.fifo") << "junk"; }},
      {"a dangling link", [] { ASSERT_EQ(symlink("/nowhere/x", "annexb.fifo"), 0); }},
      {"a link to a file", [] {
         std::ofstream("target") << "keep";
         ASSERT_EQ(symlink("target", "annexb.fifo"), 0);
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row needs an empty folder: mkfifo and symlink fail with EEXIST on a name left by the
    // row before, and a stale "target" would trigger the check at the end of the loop.
    clear_dir();
    r.plant();
    ASSERT_TRUE(sv_make_fifo("annexb.fifo"));
    struct stat st;
    // lstat looks at the name itself, so a link left in place would fail here even if it led to a
    // FIFO.
    ASSERT_EQ(lstat("annexb.fifo", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // The planted FIFO has mode 0644, so reusing one also means tightening it to 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the row with a link to a file creates "target". Its text must survive: the link is
    // replaced, and nothing is written through it.
    if (access("target", F_OK) == 0) {
      EXPECT_EQ(vyn::test::readFile("target"), "keep");
    }
  }
  clear_dir();
  // A folder is the one kind of leftover here that is not replaced; the caller gets false instead
  // of a FIFO.
  ASSERT_EQ(mkdir("annexb.fifo", 0755), 0);
  EXPECT_FALSE(sv_make_fifo("annexb.fifo"));
}

TEST_F(SvStart, ValueFiles) {
  const std::string hex64(64, 'a');
  // Only the first line counts, without its line end, and it must be "sha256:" with exactly 64
  // digits: the rows with 65 and 63 digits, like the one with another prefix, fall back to
  // "chain".
  std::vector<std::pair<std::string, std::string>> pin_rows = {
      {"sha256:" + hex64, "sha256:" + hex64},
      {"sha256:" + hex64 + "\r\n", "sha256:" + hex64},
      {"sha256:" + hex64 + "\nsecond line", "sha256:" + hex64},
      {"sha256:" + hex64 + "b", "chain"},
      {"sha256:" + hex64.substr(1), "chain"},
      {"sha512:" + hex64, "chain"},
      {"", "chain"},
  };
  EXPECT_EQ(sv_peer_pin(), "chain");  // no file
  for (const auto& [text, want] : pin_rows) {
    put("peer.pin", text);
    EXPECT_EQ(sv_peer_pin(), want) << text;
  }

  // Trailing blanks and line ends are cut before the path is judged. A folder with no file name, a
  // relative path and a path under /fs/usb1 all give the empty string, the same answer as no file.
  std::vector<std::pair<std::string, std::string>> shadow_rows = {
      {"/fs/usb0/a", "/fs/usb0/a"},
      {"/fs/usb0/", ""},
      {"/fs/pfs0/live/stream.h264  \r\n", "/fs/pfs0/live/stream.h264"},
      {"/fs/usb1/stream.h264", ""},
      {"fs/usb0/stream.h264", ""},
      {"", ""},
  };
  EXPECT_EQ(sv_shadow_path(), "");
  for (const auto& [text, want] : shadow_rows) {
    put("shadow.path", text);
    EXPECT_EQ(sv_shadow_path(), want) << text;
  }

  put("wal.args", "  --fps   3  \r\n");
  EXPECT_EQ(sv_wal_args(), (std::vector<std::string>{"--fps", "3"}));
  put("wal.args", "");
  EXPECT_TRUE(sv_wal_args().empty());
  // Sixteen words go in and fourteen come out: the list is capped and the surplus dropped, not
  // refused as a whole.
  put("wal.args", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16");
  EXPECT_EQ(sv_wal_args().size(), 14u);
}

// The video path mode from the switch files, with what it leaves in the environment.
TEST_F(SvStart, ModePrecedenceAndTheVideoVariables) {
  // The `env` list names only the variables a row cares about; others may hold anything. `sink` is
  // compared only when `hw` is true, so "screen" in the other rows is a filler.
  struct Row {
    const char* name;
    std::vector<std::string> files;     // switch files
    std::vector<std::string> programs;  // executables in the runtime directory
    VideoMode mode;
    bool persistent, crop, carplay, hw;
    std::string sink;
    std::vector<std::pair<const char*, std::string>> env;
  } rows[] = {
      {"nothing", {}, {}, VideoMode::standard, false, false, false, false, "screen",
       {{"VYN_AA_PAD", "8192"}, {"VYN_VID_INSETS", "0,180,0,0"}, {"VYN_VID_RES", "(unset)"}}},
      {"gpu mode without the presenter", {"gpu.mode"}, {}, VideoMode::standard, false, false,
       false, false, "screen", {{"VYN_AA_PAD", "8192"}}},
      {"hw and gpu: gpu wins", {"hw.mode", "gpu.mode"}, {"vyn_hwvideo", "vyn_gpu_video"},
       VideoMode::gpu, false, false, false, false, "screen",
       {{"VYN_VID_RES", "2"}, {"VYN_VID_INSETS", "0,240,0,0"}, {"VYN_AA_PAD", "0"}}},
      {"gpusw without native1280", {"gpusw.mode", "carplay.on"}, {"vyn_gpu_video", "vyn_carplay"},
       VideoMode::gpusw, true, false, false, false, "screen",
       {{"VYN_VID_RES", "1"}, {"VYN_VID_PAR", "16000"}, {"VYN_AA_PAD", "0"}}},
      {"gpusw with native1280 and CarPlay", {"gpusw.mode", "native1280", "carplay.on", "n1280.fps60"},
       {"vyn_gpu_video", "vyn_carplay"}, VideoMode::gpusw, true, true, true, false, "screen",
       {{"VYN_VID_RES", "2"}, {"VYN_VID_PAR", "(unset)"}, {"VYN_VID_FPS", "60"}}},
      {"gpuraw", {"gpuraw.mode", "wal.args"}, {"vyn_gpu_video"}, VideoMode::gpuraw, false, false,
       false, false, "screen", {{"VYN_VID_RES", "1"}, {"VYN_VID_PAR", "16000"}}},
      {"hw alone", {"hw.mode"}, {"vyn_hwvideo"}, VideoMode::hw, false, false, false, true,
       "screen", {}},
      {"hw without its program", {"hw.mode"}, {}, VideoMode::standard, false, false, false, false,
       "screen", {}},
      {"hw res720", {"hw.mode", "res720"}, {"vyn_hwvideo"}, VideoMode::hw, false, false, false,
       true, "screen720", {{"VYN_VID_RES", "2"}, {"VYN_VID_INSETS", "0,240,0,0"}}},
      {"hw res720 and center800", {"hw.mode", "res720", "center800"}, {"vyn_hwvideo"},
       VideoMode::hw, false, false, false, true, "screencenter", {{"VYN_VID_RES", "1"}}},
      {"hw anamorph", {"hw.mode", "anamorph"}, {"vyn_hwvideo"}, VideoMode::hw, false, false,
       false, true, "screencenter", {{"VYN_VID_PAR", "16000"}}},
      {"hw native1280 wins", {"hw.mode", "split800", "native1280"}, {"vyn_hwvideo"},
       VideoMode::hw, false, false, false, true, "screen1280", {{"VYN_VID_PAR", "(unset)"}}},
      {"live file", {"gpu.mode", "shadow.path"}, {"vyn_gpu_video"}, VideoMode::live_file, false,
       false, false, false, "screen", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    clear_dir();
    // sv_set_environment keeps values that are already exported, so a variable left by the
    // previous row would pass for this row's result.
    for (const char* v : {"VYN_VID_RES", "VYN_VID_INSETS", "VYN_VID_PAR", "VYN_AA_PAD", "VYN_VID_FPS",
                          "VYN_AA_VIDEO_WINDOW"})
      unsetenv(v);
    // shadow.path needs a usable path inside to select the live file mode; the other switches are
    // planted empty.
    for (const auto& f : r.files) put(f, f == "shadow.path" ? "/fs/usb0/live.h264\n" : "");
    for (const auto& p : r.programs) program(p);
    // Same order as a start: defaults first, then the mode, which may overwrite them. In the "hw
    // and gpu" row VYN_AA_PAD therefore ends as 0, not the 8192 seen when no mode is chosen.
    g_modes = SvModes();
    sv_set_environment();
    sv_choose_modes();
    // Scoped enums have no stream output, so the casts make a failure print plain numbers.
    EXPECT_EQ(static_cast<int>(g_modes.mode), static_cast<int>(r.mode));
    EXPECT_EQ(g_modes.persistent, r.persistent);
    EXPECT_EQ(g_modes.crop, r.crop);
    EXPECT_EQ(g_modes.carplay, r.carplay);
    // The CarPlay choice is held twice, in g_modes and in this separate int, and the two must
    // agree.
    EXPECT_EQ(g_carplay, r.carplay ? 1 : 0);
    EXPECT_EQ(g_modes.hw_active, r.hw);
    if (r.hw) {
      EXPECT_EQ(g_modes.screen_sink, r.sink);
    }
    for (const auto& [name, want] : r.env) EXPECT_EQ(env(name), want) << name;
  }
  g_modes = SvModes();
}

// "n1280.window" is a decimal number: leading zeros never make it octal.
TEST_F(SvStart, VideoWindowNumberIsDecimal) {
  // "010" must give 10, not octal 8. "011" is eleven and refused, while an octal reading would
  // make it 9 and let it through. "08" is not valid octal at all, yet counts as 8. Zero, hex and
  // plain text leave the variable unset.
  const std::pair<const char*, const char*> rows[] = {
      {"3\n", "3"}, {"08\n", "8"}, {"010", "10"}, {"011", "(unset)"},
      {"0x5", "(unset)"}, {"0", "(unset)"}, {"abc", "(unset)"},
  };
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    clear_dir();
    // Without this the "011" row would still see the 10 set by the row before it.
    unsetenv("VYN_AA_VIDEO_WINDOW");
    for (const char* f : {"gpusw.mode", "native1280"}) put(f);
    put("n1280.window", text);
    program("vyn_gpu_video");
    g_modes = SvModes();
    sv_choose_modes();
    EXPECT_EQ(env("VYN_AA_VIDEO_WINDOW"), want);
  }
  g_modes = SvModes();
  unsetenv("VYN_AA_VIDEO_WINDOW");
}

TEST_F(SvStart, ValuesTheBootScriptExportedAreKept) {
  setenv("VYN_AA_PAD", "4096", 1);
  setenv("VYN_VID_INSETS", "1,2,3,4", 1);
  setenv("VYN_AA_VIDEO_WINDOW", "4", 1);
  put("fps60");
  sv_set_environment();
  EXPECT_EQ(env("VYN_AA_PAD"), "4096");
  EXPECT_EQ(env("VYN_VID_INSETS"), "1,2,3,4");
  EXPECT_EQ(env("VYN_AA_VIDEO_WINDOW"), "4");
  EXPECT_EQ(env("VYN_VID_FPS"), "60");
  EXPECT_EQ(env("LD_LIBRARY_PATH"), "/opt/mm/lib/cinemo:/opt/mm/lib:/lib:/usr/lib");
  EXPECT_EQ(env("VYN_RX_TIMEOUT_S"), "10");
  // The gpu modes set their own padding.
  program("vyn_gpu_video");
  put("gpu.mode");
  g_modes = SvModes();
  sv_choose_modes();
  // Here the exported 4096 does give way: choosing a gpu mode overwrites the padding, whereas
  // sv_set_environment left it alone.
  EXPECT_EQ(env("VYN_AA_PAD"), "0");
  g_modes = SvModes();
  for (const char* v : {"VYN_AA_PAD", "VYN_VID_INSETS", "VYN_AA_VIDEO_WINDOW"}) unsetenv(v);
}

// A process that is gone, or a zombie that no longer runs.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No readable stat entry means the process has ended and been reaped.
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may itself hold spaces or a ')', so the last ')' is
  // the one that closes it. The state letter follows one space later, as in "12 (sleep) Z".
  size_t close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() &&
         line[close_paren + 2] == 'Z';
}

// Polls every 10 ms and looks once more after the last sleep, so an exit during that sleep still
// counts. The time is a sum of sleeps, so the real wait can run slightly longer.
bool wait_gone(pid_t pid, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (gone(pid)) return true;
    usleep(10000);
  }
  return gone(pid);
}

// Reads numbers up to the end or the first word that is none. A missing file gives an empty list,
// which the caller's size check then reports.
std::vector<pid_t> pids_in(const std::string& path) {
  std::vector<pid_t> out;
  std::ifstream in(path);
  for (long v; in >> v;) out.push_back(static_cast<pid_t>(v));
  return out;
}

// A stop cuts the audio clean-up short: the sndlink it runs ends with it, so the clean-up of the
// stop sequence that follows never runs beside it and nothing is left behind.
TEST_F(SvStart, StopCutsTheAudioCleanUpWithItsSndlink) {
  // exec keeps the process id, so the number written by the shell is also that of the sleep. The
  // sleep lasts 60 s against a 5 s wait, so a process found gone was ended by the cut and did not
  // finish by itself.
  put("sndlink", "#!/bin/sh\necho $$ >> sndlink.pids\nexec sleep 60\n");
  chmod("sndlink", 0755);
  audio_conn = 0xb8;
  // The stop is already requested when the clean-up begins. The script is still started each time,
  // as the one new pid per round shows.
  stopping = 1;
  std::vector<pid_t> seen;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // Planted again so that the second round starts from the same files, whatever the first call
    // did with this one.
    put("audio-route.built");
    testing::internal::CaptureStdout();
    sv_audio_cleanup();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("audio: connection clean-up cut short by the stop"), std::string::npos)
        << out;
    seen = pids_in("sndlink.pids");
    ASSERT_EQ(seen.size(), static_cast<size_t>(round));
    EXPECT_TRUE(wait_gone(seen.back(), 5000)) << "sndlink " << seen.back() << " outlived the cut";
  }
  for (pid_t p : seen)
    if (!gone(p)) kill(p, SIGKILL);  // nothing stays, whatever the outcome
  // Both globals outlive the test; a stop left set would reach any later test in this process that
  // looks at it.
  stopping = 0;
  audio_conn = 0;
}

TEST_F(SvStart, SwitchLogToken) {
  const std::string tok = "AOA_PROTOCOL_OK";
  // The token has 15 characters. After 250 x's, a reader taking 255 at a time gets "AOA_P" in one
  // piece and "ROTOCOL_OK" in the next, and must still find it. Halves parted by a line end must
  // not be joined.
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  } rows[] = {
      {"first line", tok + " version=2\n", true},
      {"inside a line", "x " + tok + " y\nAOA_PROBE_END result=0\n", true},
      {"last line without end", "a\n" + tok, true},
      {"split at the 255-character piece", std::string(250, 'x') + tok + "\n", true},
      {"far into a long line", std::string(1000, 'x') + tok + "\n", true},
      {"halves on two lines", "AOA_PROTOCOL\n_OK\n", false},
      {"absent", "AOA_SWITCH_FAILED\nAOA_PROBE_END result=3\n", false},
      {"empty", "", false},
  };
  for (const Row& r : rows) {
    put("switch.log", r.text);
    EXPECT_EQ(sv_switch_log_ok("switch.log"), r.ok) << r.name;
  }
  unlink("switch.log");
  // A log that does not exist counts as one without the token.
  EXPECT_FALSE(sv_switch_log_ok("switch.log"));
}

// What a call printed and answered, run in a child with an alarm so that one that blocks fails
// the test instead of hanging it.
struct Guarded {
  // True only if the child exited by itself with status 0. A blocked call is killed by SIGALRM,
  // which is no normal exit, so this stays false.
  bool returned = false;
  std::string answer;
  std::string out;
};
// The answer comes back through a pipe, and what the call prints goes to a temporary file. Since
// the call runs in a forked child, any globals or variables it changes vanish with it and cannot
// affect the next row.
Guarded guarded(const std::function<std::string()>& call) {
  Guarded g;
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) return g;
  char out_name[] = "/tmp/vyn-sv-guarded-XXXXXX";
  int out_fd = mkstemp(out_name);
  // Text still buffered at the fork would be copied into the child and show up in its captured
  // output.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);  // only a hang guard: every call here returns at once
    dup2(out_fd, 1);
    std::string a = call();
    fflush(stdout);
    ssize_t w = write(pipe_fd[1], a.data(), a.size());
    // _exit skips the test program's exit handlers and does not flush stdio, hence the fflush
    // above. A short write of the answer turns into status 1.
    _exit(w == static_cast<ssize_t>(a.size()) ? 0 : 1);
  }
  // The parent's copy of the write end must go first, or the read loop would never see the end of
  // the pipe.
  close(pipe_fd[1]);
  char buf[512];
  for (ssize_t n; (n = read(pipe_fd[0], buf, sizeof buf)) > 0;)
    g.answer.append(buf, static_cast<size_t>(n));
  close(pipe_fd[0]);
  int st = 0;
  g.returned = pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  close(out_fd);
  g.out = vyn::test::readFile(out_name);
  unlink(out_name);
  return g;
}

// The supervisor's own files in its runtime directory are shared with other programs: a FIFO or
// a folder at one of them never holds the supervisor, counts as no file and is said with a line;
// the object stays where it is.
TEST_F(SvStart, SwitchFilesThatAreNoRegularFiles) {
  struct Row {
    const char* file;
    std::function<std::string()> call;  // its answer must be the one with no file there
    const char* line;                    // null: silent (a file nobody reads)
  } rows[] = {
      {"peer.pin", [] { return sv_peer_pin(); }, "start: peer.pin cannot be read"},
      {"shadow.path", [] { return sv_shadow_path(); }, "start: shadow.path cannot be read"},
      {"wal.args", [] { return std::to_string(sv_wal_args().size()); },
       "start: wal.args cannot be read"},
      {"switch.log", [] { return std::string(sv_switch_log_ok("switch.log") ? "ok" : "no"); },
       "switch: switch.log cannot be read"},
      {"aa-audio",
       [] {
         set_audio_mode();
         return std::to_string(audio_conn) + " " + env("VYN_AUDIO_MODE");
       },
       "audio: aa-audio cannot be read"},
      {"video.fps", [] { return std::string(n1280_fps()); }, nullptr},
  };
  program("sndlink");
  const char* kinds[] = {"FIFO", "folder"};
  for (const Row& r : rows) {
    // The baseline is taken with no such file present; the FIFO and the folder must later give
    // exactly this answer.
    Guarded none = guarded(r.call);
    ASSERT_TRUE(none.returned) << r.file;
    unlink(r.file);
    for (const char* kind : kinds) {
      SCOPED_TRACE(std::string(r.file) + " as a " + kind);
      // unlink removes a FIFO but not a folder, and rmdir the reverse, so the pair clears
      // whichever the last round left; the call that does not fit just fails.
      unlink(r.file);
      rmdir(r.file);
      if (std::string(kind) == "FIFO") {
        ASSERT_EQ(mkfifo(r.file, 0644), 0);
      } else {
        ASSERT_EQ(mkdir(r.file, 0755), 0);
      }
      Guarded g = guarded(r.call);
      ASSERT_TRUE(g.returned) << "it blocked";
      EXPECT_EQ(g.answer, none.answer);
      if (r.line) {
        EXPECT_NE(g.out.find(r.line), std::string::npos) << g.out;
      }
      struct stat st;
      ASSERT_EQ(lstat(r.file, &st), 0);
      EXPECT_TRUE(std::string(kind) == "FIFO" ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode));
    }
    unlink(r.file);
    rmdir(r.file);
  }
}

// Several children that ignore SIGTERM share one grace, so ending them all takes about 5 s, not
// 5 s each.
TEST_F(SvStart, EndingSeveralTrappingChildrenSharesOneGrace) {
  std::ofstream("trap.sh") << "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.05; done\n";
  chmod("trap.sh", 0755);
  ChildSlot slots[3] = {};
  char prog[] = "./trap.sh";
  char* argv[] = {prog, nullptr};
  for (ChildSlot& s : slots) spawn(&s, argv, nullptr, nullptr);
  // Gives the shells time to set their trap. A SIGTERM arriving earlier would end them at once,
  // and the time measured could fall below the grace.
  usleep(100000);
  ChildSlot* list[] = {&slots[0], &slots[1], &slots[2]};
  uint64_t t0 = ms();
  sv_end_all(list, 3);
  uint64_t took = ms() - t0;
  // The lower bound shows that the children did get their grace, with 100 ms of slack; three
  // graces in a row would take about 15 s and break the upper bound.
  EXPECT_GE(took, 4900u);
  EXPECT_LT(took, 12000u);  // one grace for all, not one each
  for (ChildSlot& s : slots) {
    // A pid of 0 marks the slot as free again, while its status still tells that a signal, not a
    // normal exit, ended the child.
    EXPECT_EQ(s.pid, 0);
    EXPECT_TRUE(WIFSIGNALED(s.status));
  }
}

}  // namespace
