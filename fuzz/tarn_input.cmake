# The controller decoder fed any controller, voice-button and link events.
vyn_fuzz_target(tarn_input_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tarn_input_fuzz.cpp
                LIBS vyn_tarn_input)
