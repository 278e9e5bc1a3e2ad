// What the parts of the audio module share among themselves (not for callers).
#pragma once

#include "cp_audio.h"

// Flag file set while a prompt is requested without a prompt connection, and its answer.
inline constexpr const char* kPromptFlag = "/fs/ram3/vyn-aa-prompt";
inline constexpr const char* kPromptReady = "/fs/ram3/vyn-aa-prompt-ready";
inline constexpr const char* kSourceFile = "/fs/ram3/vyn-aa-source";
inline constexpr const char* kSndlinkLog = "/fs/ram3/vyn-aa-native/carplay-sndlink.log";

extern bool g_route_quit;  // under g_rm

// A regular file the caller may execute.
bool executable_file(const char* path);
// Builds the environment of the audio-connection program before any thread runs it: this
// process's environment with "/opt/sys/lib" in front of LD_LIBRARY_PATH and, when
// `prompt_conn` is not null, VYN_PROMPT_CONN replaced by it.
void sndlink_prepare(const char* prompt_conn);

// Wakes the main audio thread out of its idle wait: called under g_audio_lock whenever something
// may now sound on the main output (frames put into a queue, a closed stream's rest released, the
// prompts' route changed) and at the stop.
void audio_wake_locked();
