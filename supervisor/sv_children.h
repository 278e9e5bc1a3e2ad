// The supervisor's children: one slot per child role, the operations that start, test and end a
// child with everything it started in turn, and the table of the children's command lines.
//
// Every child runs in the supervisor's working directory "/fs/ram3/vyn-aa-native" under a
// relative name, leads a process group of its own and writes its standard output and error into a
// log file there (truncated at each start, mode 0600) or into "/dev/null".
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

// One child role. pid 0: no child in this slot. status: the wait status of the last child reaped
// from this slot (0 after a start). group: the process group the slot's child leads, kept after
// the child was reaped while programs it started are still in it (0: nothing left to end); such
// leftovers are ended with the slot, so nothing a child started outlives its end.
struct ChildSlot {
  int32_t pid;
  int32_t status;
  int32_t group = 0;
};
static_assert(sizeof(pid_t) == sizeof(int32_t), "a process id is 32 bits on the head unit");

// The slots the supervisor owns for its whole life (one child at a time in each).
struct SupervisorSlots {
  ChildSlot guard;      // accessory guard
  ChildSlot knob;       // controller bridge
  ChildSlot stream;     // FIFO-to-HTTP server, or the live-file program
  ChildSlot runner;     // media-player runner
  ChildSlot consumer;   // frame consumer
  ChildSlot presenter;  // GPU video presenter
  ChildSlot hwvideo;    // video-source program
  ChildSlot capture;    // Android Auto session program
  ChildSlot switcher;   // Android Auto accessory switch
  ChildSlot keeper;     // car audio connection keeper
  ChildSlot carplay;    // CarPlay program
};

// Starts argv[0] (a path relative to the working directory) with the vector up to its first null
// entry and the current environment. `input` names standard input and `log` the file for standard
// output and error; null for either means "/dev/null". The slot becomes {pid, 0}; pid is 0 when
// the fork failed. A child that cannot make its own process group exits 125, one whose input or
// log cannot be opened 126, one whose program cannot be executed 127. The log is opened like every
// shared file (vyn_open_shared: no link followed, nothing but a regular file, never waiting); a
// log refused that way is reported by the child with one line on the supervisor's own output
// ("spawn: the log NAME cannot be used (WHY): PROGRAM is not started") before it exits 126.
void spawn(ChildSlot* slot, char* const argv[], const char* input, const char* log);

// What `spawn` does, for a child that no slot keeps: with `envp` (null: the current environment)
// and, when `append` is set, the log opened for appending instead of truncated. Returns the pid,
// 0 when the fork failed. With `own_group` false the child stays in the caller's process group
// (a helper that must end with the group of whoever started it).
pid_t sv_fork_exec(char* const argv[], char* const envp[], const char* input, const char* log,
                   bool append, bool own_group = true);

// True while the slot's child runs. A child that has ended is reaped: pid becomes 0 and its wait
// status is kept (the group stays noted while something is left in it). When the wait call fails
// the answer is false and the slot stays as it was.
bool alive(ChildSlot* slot);

// Ends the children of `n` slots together, each with its whole process group, also a group whose
// leader has already ended (a program it started and left behind, such as a helper blocked on a
// FIFO): SIGTERM to every group with a process in it, up to 5000 ms (on the monotonic clock) in
// 20 ms naps until every child has ended and every group is empty, then SIGKILL to the groups
// still there and a wait without limit for each child; every pid and group is then 0. Nothing is
// sent for a slot whose child has ended and left nothing behind. A signal may cut a nap short.
// `between` (may be null) runs between the naps with `context`.
void end_children(ChildSlot* const* slots, int n, void (*between)(void* context), void* context);
// The same for one slot, with nothing between the naps.
void end(ChildSlot* slot);

// Reads and discards everything a descriptor holds: until a read returns 0 or fails.
void drain(int fd);

// Monotonic clock in milliseconds.
uint64_t ms();

// ---- The table of children ----

// The library path every child gets unless its row names another one.
extern const char* const SV_BASE_LIB_PATH;  // "/opt/mm/lib/cinemo:/opt/mm/lib:/lib:/usr/lib"
extern const char* const SV_STREAM_URL;     // "http://127.0.0.1:18765/live.h264"

// One row: argument vector (program first), standard input and log file (empty: none) and the
// library path (null: the base path).
struct ChildCommand {
  std::vector<std::string> args;
  std::string input;
  std::string log;
  const char* lib_path;
};

// Layouts of the hw mode as far as the video-source program's arguments depend on them.
enum class HwLayout { none, native1280, center800, split800, anamorph, res720 };

ChildCommand sv_cmd_guard();
ChildCommand sv_cmd_knob();
ChildCommand sv_cmd_live_file(const std::string& live_path);
ChildCommand sv_cmd_pipe_server();
// `sink`: the screen sink of the hw layout, or the raw-frame FIFO's path.
ChildCommand sv_cmd_player_runner(uint32_t session, const std::string& sink);
ChildCommand sv_cmd_gpuraw(uint32_t session);
// The frame consumer of the default mode: `vyn_wal_present` with the words of "wal.args" when
// `wal_args` is given, else `vyn_frame_tool`.
ChildCommand sv_cmd_wal_present(const std::vector<std::string>& wal_args);
ChildCommand sv_cmd_frame_tool();
// `sw_persist`: the gpusw mode and CarPlay ("--sw" "--persist"); `crop`: "--crop" "480".
ChildCommand sv_cmd_presenter(uint32_t session, bool sw_persist, bool crop);
ChildCommand sv_cmd_hwvideo(uint32_t session, HwLayout layout);
ChildCommand sv_cmd_switch(int32_t bus, int32_t device);
ChildCommand sv_cmd_capture(uint32_t session, int32_t bus, int32_t device);
ChildCommand sv_cmd_keeper(uint32_t connection, bool visible);
// `fps`: "30" or "60".
ChildCommand sv_cmd_carplay(uint32_t session, const char* fps);

// Starts a row into a slot: the row's library path is set just before `spawn` and the base path
// again just after, so that only this child gets it.
void sv_spawn_child(ChildSlot* slot, const ChildCommand& cmd);
