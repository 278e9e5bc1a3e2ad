// The car's controller on the iPhone: the input event lines of the controller bridge (rotary
// steps, keys, the phone and voice buttons) read from the input FIFO and sent as USB HID reports
// of three virtual devices, which the accessory announces in its AirPlay information.
//
//   device       id          descriptor        report
//   controller   0x2A2A2A2B  KNOB_DESCRIPTOR   4 bytes: buttons (bit 0 select, 1 home, 2 back),
//                                              X, Y (signed, absolute), wheel (signed, relative)
//   media keys   0x2A2A2A2C  MEDIA_DESCRIPTOR  1 byte: index 0..6 (none, play, pause, play/pause,
//                                              next, previous, 0x29E)
//   telephony    0x2A2A2A2D  PHONE_DESCRIPTOR  1 byte: index 0..17 (none, hook switch, flash, drop,
//                                              mute, the phone keys, keyboard 0x2A)
//
// The reports leave through an `input_sink`: the program sets the AirPlay event channel's
// functions there (connected, HID report, Siri request) before input_start; tests set their own.
// Until a sink says it is connected every line is dropped, and dropped lines never act later.
//
// Threads: one input thread (detached, never joined) owns the held flags and the line buffer and
// ends with g_stop, the FIFO's end or a read error. g_call_status (iAP2) is read without a lock.
// The sink is set before the thread starts and only read afterwards.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum : uint32_t {
  kKnobDeviceId = 0x2A2A2A2B,
  kMediaDeviceId = 0x2A2A2A2C,
  kPhoneDeviceId = 0x2A2A2A2D,
};

extern const uint8_t KNOB_DESCRIPTOR[70];
extern const uint8_t MEDIA_DESCRIPTOR[40];
extern const uint8_t PHONE_DESCRIPTOR[57];

struct input_sink {
  bool (*connected)();  // true while the event connection is up; null: never
  int (*hid)(uint32_t device_id, const uint8_t* report, size_t len);  // 0 / -1
  void (*siri)();       // the voice button: Siri's button down and up
};
void input_set_sink(const input_sink& sink);

// Starts input_thread detached when the input FIFO path (g_opt.input_fifo) is set; nothing else.
void input_start();
// Reads the FIFO's lines until g_stop, the FIFO's end or a read error. "input: %s: %s (no knob)"
// when it cannot be opened (it must be a FIFO), else "input: key lines from %s".
void input_thread();
// What the thread does with one line (without its "\n").
void input_line(const char* line, size_t len);

// One controller report with the held buttons.
void knob(int x, int y, int wheel);
// One report with the index, then one with 0 (a press and its release).
void media(int index);
void phone(int index);
