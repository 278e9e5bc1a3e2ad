// vyn_player_runner: starts the head unit's media player on the local stream with the option set
// of a sink, watches it, and ends it with its whole process group on request or after a limit.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

namespace vyn::player {

constexpr unsigned kMaxLimitSeconds = 3600;
constexpr int kGraceMs = 4000;   // from SIGTERM to SIGKILL
constexpr int kPollMs = 10;      // status look interval

// Exit statuses of the runner itself, and the player's own set-up failures.
constexpr int kExitUsage = 2;
constexpr int kExitForced = 124;
constexpr int kExitGroup = 125;  // process group or wait failed (runner), core limit or group (player)
constexpr int kExitExec = 127;

// The "-vi" query naming the head unit's own video and sub-picture window classes.
constexpr char kVideoQuery[] =
    "?video-output-id=1&video-output-aspect-x=1&video-output-aspect-y=1"
    "&video-window-class=CinemoVideo1_TaskA,CinemoVideo1_TaskB"
    "&video-subpicture-window-class=CinemoSubpicture1_TaskA,CinemoSubpicture1_TaskB";
static_assert(sizeof(kVideoQuery) - 1 == 201, "the video query is 201 characters");

// The time limit in seconds: only decimal digits, 0 to 3600. False for anything else.
bool parseLimit(const char* text, unsigned* seconds);

// The player's whole argument vector (program name "NmeCmdLine" first) for `sink`. `raw_on_hw` is
// whether the switch file "gpuraw.hw" exists; it matters for file and FIFO sinks only.
std::vector<std::string> playerArgs(const std::string& sink, const std::string& url,
                                    bool raw_on_hw);

// Program entry: returns the exit status. Its last line on standard output, once a player was
// started, is "DECODE_CLIENT_END forced=%d status=%d".
int playerRunnerMain(int argc, char** argv);

}  // namespace vyn::player
