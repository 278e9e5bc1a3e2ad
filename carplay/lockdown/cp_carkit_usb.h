// carkit_connect on the iPhone's multiplexor pipes (the USB link must be open).
#pragma once

#include "cp_lockdown.h"

struct usb_phone;

// carkit_connect_link over the phone's multiplexor IN and OUT pipes; the phone counts as gone once
// the USB layer saw it unplugged.
int carkit_connect(usb_phone* phone, mux_stream** out);
