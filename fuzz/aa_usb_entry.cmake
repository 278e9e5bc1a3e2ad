# The version answer and stored-ClientHello checks of vyn_aa_native's entry.
vyn_fuzz_target(aa_usb_entry_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/aa_usb_entry_fuzz.cpp
                LIBS vyn_aa_entry)
