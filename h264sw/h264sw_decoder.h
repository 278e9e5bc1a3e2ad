// The software H.264 decoder's interface: one instance (h264swStorage) per video session, fed
// one NAL unit per h264swDecode call. Used by one thread at a time; no globals.
#pragma once

#include "h264sw_storage.h"

enum h264swResult : uint32_t {
  H264SW_NAL_CONSUMED = 0,   // used or skipped, no picture finished
  H264SW_PICTURE_READY = 1,  // a picture was finished: fetch with h264swNextOutputPicture
  H264SW_HEADERS_READY = 2,  // a new SPS was activated: call again with the same buffer
  H264SW_STREAM_ERROR = 3,
  H264SW_BAD_PARAM_SETS = 4,
  H264SW_OUT_OF_MEMORY = 5,
};

// A new, uninitialised instance, or null.
h264swStorage* h264swAlloc();
// Clears the instance and allocates its macroblock record; `noOutputReordering` non-zero hands
// pictures out in decoding order. 0, or 1 when the allocation failed.
uint32_t h264swInit(h264swStorage* s, uint32_t noOutputReordering);
// Decodes at most one NAL unit from the front of `buffer` (modified in place). `*bytesRead` is
// how far the caller moves on; 0 with H264SW_HEADERS_READY, and with H264SW_PICTURE_READY when
// the NAL unit began the next picture or (reordering on) when the pictures that the flush before a
// new sequence queued are to be taken before its activation frees them: the caller then passes
// the same pointer and length again.
h264swResult h264swDecode(h264swStorage* s, uint8_t* buffer, uint32_t length, uint32_t picId,
                          uint32_t* bytesRead);
// The next queued output picture (planar 4:2:0, 384 bytes per macroblock), or null.
uint8_t* h264swNextOutputPicture(h264swStorage* s, uint32_t* picId, uint32_t* isIdr,
                                 uint32_t* numErrMbs);
// Size of the active SPS in macroblocks, 0 while none is active.
uint32_t h264swPicWidth(const h264swStorage* s);
uint32_t h264swPicHeight(const h264swStorage* s);
// Operations the system itself does not call.
// profile_idc of the active SPS, 0 without one.
uint32_t h264swProfile(const h264swStorage* s);
// 1 when the active SPS's VUI signals full-range video, else 0.
uint32_t h264swVideoRange(const h264swStorage* s);
// matrix_coefficients of the active SPS's VUI when it has a colour description, else 2.
uint32_t h264swMatrixCoefficients(const h264swStorage* s);
// The cropping rectangle of the active SPS in luma samples; all 0 without cropping or SPS.
void h264swCroppingParams(const h264swStorage* s, uint32_t* croppingFlag, uint32_t* leftOffset,
                          uint32_t* width, uint32_t* topOffset, uint32_t* height);
// The sample aspect ratio of the active SPS (1:1 without aspect ratio information, 0:0 for an
// unknown code).
void h264swSampleAspectRatio(const h264swStorage* s, uint32_t* sarWidth, uint32_t* sarHeight);
// 1 when a stored PPS with its SPS could be activated, else 0.
uint32_t h264swCheckValidParamSets(const h264swStorage* s);
// Moves every picture waiting in the decoded-picture buffer to the output queue.
void h264swFlushBuffer(h264swStorage* s);
// Like h264swNextOutputPicture, converted into the instance's conversion buffer (4 bytes per
// pixel: R, G, B, 255 / B, G, R, 255 / Y, Cb, Cr, 255); null when the queue is empty or the
// buffer cannot be allocated.
uint8_t* h264swNextOutputPictureRGBA(h264swStorage* s, uint32_t* picId, uint32_t* isIdr,
                                     uint32_t* numErrMbs);
uint8_t* h264swNextOutputPictureBGRA(h264swStorage* s, uint32_t* picId, uint32_t* isIdr,
                                     uint32_t* numErrMbs);
uint8_t* h264swNextOutputPictureYCbCrA(h264swStorage* s, uint32_t* picId, uint32_t* isIdr,
                                       uint32_t* numErrMbs);
// Converts a planar 4:2:0 picture of width x height luma samples (both even) into `out`.
void h264swConvertToRGBA(const uint8_t* picture, uint32_t width, uint32_t height, uint8_t* out);
void h264swConvertToBGRA(const uint8_t* picture, uint32_t width, uint32_t height, uint8_t* out);
void h264swConvertToYCbCrA(const uint8_t* picture, uint32_t width, uint32_t height,
                           uint8_t* out);

// Frees everything the instance owns; it must be initialised again before reuse.
void h264swShutdown(h264swStorage* s);
void h264swFree(h264swStorage* s);
