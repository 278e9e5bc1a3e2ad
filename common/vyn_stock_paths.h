// The head unit's own accessory programs: the accessory guard holds them closed while a phone
// session runs, and the Android Auto program checks them before the accessory switch.
#pragma once

extern const char* const kVynStockPaths[6];  // each in /opt and in /fs/sda0/opt
