# The screen stream's outside input: the configuration record and the frames' length-prefixed
# units.
vyn_fuzz_target(cp_screen_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cp_screen_fuzz.cpp
                LIBS vyn_cp_screen)
