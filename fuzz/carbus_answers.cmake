# Car-bus messages into the controller bridge's cluster list and car signals, the bus watcher and
# the audio-connection program's answer lines.
vyn_fuzz_target(carbus_answers_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/carbus_answers_fuzz.cpp
                LIBS vyn_knob_lib vyn_mostwatch_lib vyn_sndlink RUNS 5000)
