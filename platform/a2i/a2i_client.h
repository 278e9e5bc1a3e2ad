// The head unit's audio client library "liba2i_client.so" as this program uses it: the open
// record and the six entry points, loaded at run time. Shared by the output device and the
// stand-in library, so both sides agree on the layout.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Nineteen 32-bit words; words not named are 0. The library defines the meaning of the marked
// words; they are passed with exactly these values.
typedef struct A2iOpenRecord {
  uint32_t format;        // 0: 0x02000000 (library-defined)
  uint32_t direction;     // 1: 0 output, 1 capture (library-defined)
  uint32_t word2;         // 2: 1 (library-defined)
  uint32_t packages;      // 3: number of packages
  uint32_t packageBytes;  // 4: bytes per package
  uint32_t channels;      // 5
  uint32_t sampleFormat;  // 6: 2 = 16-bit samples
  uint32_t rate;          // 7: Hz
  uint32_t word8;         // 8
  const char* endpoint;   // 9: endpoint name
  uint32_t word10;        // 10: 1 (library-defined)
  uint32_t word11;
  uint32_t word12;
  uint32_t word13;        // 13: 0x05555555 (library-defined)
  uint32_t word14;        // 14: 2000 (library-defined)
  uint32_t word15;
  uint32_t word16;
  uint32_t word17;
  uint32_t word18;
} A2iOpenRecord;

#define A2I_RECORD_FORMAT 0x02000000u
#define A2I_RECORD_WORD2 1u
#define A2I_RECORD_WORD10 1u
#define A2I_RECORD_WORD13 0x05555555u
// A mono output may also be opened with this word 13 (the library takes both).
#define A2I_RECORD_WORD13_MONO_ALT 0x0abababau
#define A2I_RECORD_WORD14 2000u
#define A2I_SAMPLE_FORMAT_S16 2u
#define A2I_DIRECTION_OUTPUT 0u
#define A2I_DIRECTION_CAPTURE 1u

// The capture record of the car microphone: 22050 Hz, four 16-bit channels, 8 buffers of 2048
// bytes on "/output_multich_0"; words 13 and 14 differ from the output record.
#define A2I_CAPTURE_PACKAGES 8u
#define A2I_CAPTURE_PACKAGE_BYTES 2048u
#define A2I_CAPTURE_CHANNELS 4u
#define A2I_CAPTURE_RATE 22050u
#define A2I_CAPTURE_WORD13 0x0abababau
#define A2I_CAPTURE_WORD14 132u
// The capture record may also carry word 14 of the output record.
#define A2I_CAPTURE_WORD14_ALT 2000u
#define A2I_CAPTURE_ENDPOINT "/output_multich_0"

// Result of A2I_Client_GetBuffer while the library is busy (the caller pauses longer).
#define A2I_RESULT_BUSY 20

typedef uint32_t A2iHandle;

typedef int (*A2iOpenFn)(A2iHandle* handle, A2iOpenRecord* record);
typedef int (*A2iCloseFn)(A2iHandle* handle);
typedef int (*A2iGetNotificationFn)(A2iHandle handle);
typedef int (*A2iGetBufferFn)(A2iHandle handle, void** buffer, uint32_t* bytes);
typedef int (*A2iOutWriteFn)(A2iHandle handle, void* buffer, uint32_t bytes, uint32_t flags);
typedef const char* (*A2iGetErrorDescriptionFn)(int result);
typedef int (*A2iStartFn)(A2iHandle handle);
typedef int (*A2iStopFn)(A2iHandle handle);

int A2I_Client_Open(A2iHandle* handle, A2iOpenRecord* record);
int A2I_Client_Close(A2iHandle* handle);
int A2I_Client_GetNotification(A2iHandle handle);
int A2I_Client_GetBuffer(A2iHandle handle, void** buffer, uint32_t* bytes);
int A2I_Client_Out_Write(A2iHandle handle, void* buffer, uint32_t bytes, uint32_t flags);
const char* A2I_Client_GetErrorDescription(int result);
// Capture only: buffers are produced between Start and Stop.
int A2I_Client_Start(A2iHandle handle);
int A2I_Client_Stop(A2iHandle handle);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(A2iOpenRecord) == 76, "the open record is nineteen 32-bit words");
static_assert(offsetof(A2iOpenRecord, endpoint) == 36, "the endpoint pointer is word 9");
static_assert(offsetof(A2iOpenRecord, word14) == 56, "word 14");
#endif
