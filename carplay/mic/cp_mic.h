// The car's microphone to the iPhone: captured through the head unit's audio client library,
// reduced to one channel, converted to the iPhone's rate and channels, given a gain and sent as
// sealed RTP-like UDP packets (the audio streams' layout) to the iPhone's microphone port.
//
// Threads: one microphone thread per process, started by mic_start and joined by mic_stop (AirPlay
// session threads, main at shutdown); mic_start and mic_stop are not called at once from two
// threads (the AirPlay session that owns the stream calls them). The thread binds the library
// through its own function table and shares nothing else with the audio outputs.
//
// Capture settings, read when the thread starts: VYN_MIC_ENDPOINT ("/output_multich_0"),
// VYN_MIC_RATE (22050, Hz; below 8000: no microphone), VYN_MIC_CHANNELS (4; 0: no microphone),
// VYN_MIC_GAIN (4; a value outside 1..16 or no whole number gives 4).
#pragma once

#include <stdint.h>

#include "cp_net_lwip.h"

enum : unsigned { MIC_FRAMES_MAX = 4096 };

// Stops a running microphone first. A rate below 8000 or channels other than 1 or 2 log
// "mic: the iPhone's format %d Hz %d ch is not taken" and nothing starts. Frames per packet
// outside 1..4096 become rate / 50.
void mic_start(const net_addr* peer, const uint8_t key[32], int rate, int channels, int type,
               int frames_per_packet);
void mic_stop();
bool mic_running();

// The conversion of one capture frame at a time, as the thread does it (for tests).
struct mic_converter {
  uint32_t capture_rate;
  uint32_t rate;         // the iPhone's
  uint32_t channels;     // the iPhone's, 1 or 2
  uint32_t capture_channels;
  int gain;
  uint32_t phase;
  int32_t prev;
};
// Feeds one capture frame (capture_channels samples); writes the output samples it makes (each
// channel) to `out` and returns how many frames it wrote (0 or more).
unsigned mic_convert(mic_converter* c, const int16_t* frame, int16_t* out, unsigned room);
// The gain setting as the thread reads it.
int mic_gain_setting();

// Builds the packet of `frames` frames of `channels` samples (host order) with the sequence,
// timestamp and counter given: 36 + frames * channels * 2 bytes into `packet`.
unsigned mic_packet(uint8_t* packet, const int16_t* samples, unsigned frames, unsigned channels,
                    uint16_t sequence, uint32_t timestamp, uint64_t counter,
                    const uint8_t key[32]);
