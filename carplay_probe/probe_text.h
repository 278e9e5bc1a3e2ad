// Texts of vyn_carplay_probe's listing and answer lines, kept apart from the program so they can
// be tested on their own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// The name the descriptor listing gives an interface: "audio", "CDC NCM control", "HID",
// "PTP (still image)", "CDC data", "Apple USB multiplexor", "Apple USB Ethernet", "iAP", or "".
const char* probe_class_name(uint8_t cls, uint8_t subclass, uint8_t protocol);

// The transfer type of an endpoint's attributes: "ctl", "iso", "bulk" or "int" (bits 0 and 1).
const char* probe_transfer_type(uint8_t attributes);

// What the answer line of a lockdown request shows: the answer from its first "<dict>" on without
// tab, newline and carriage-return characters, at most 699 characters, with " ..." when there
// was more; "" when the answer holds no "<dict>".
std::string probe_answer_text(const char* answer);

// The identifiers a 0x1D03 names, each as " %u": the parameters are walked while 4 bytes remain;
// a parameter length below 4 ends the walk after its identifier.
std::string probe_rejected_ids(const uint8_t* params, size_t n);
