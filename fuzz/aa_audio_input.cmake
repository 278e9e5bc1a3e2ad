# The phone's PCM and stream states through the audio glue, the browser-audio backends and the
# session's deferred-ack ledger. The backends' mixer threads live across inputs, so libFuzzer's
# check for leaks after every input is off (the sanitizer's check at exit stays).
vyn_fuzz_target(aa_audio_input_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/aa_audio_input_fuzz.cpp
                LIBS vyn_aa_audio_glue vyn_aa_session RUNS 2000 ARGS -detect_leaks=0)
target_compile_definitions(aa_audio_input_fuzz PRIVATE
  VYN_A2I_LIB_PATH="$<TARGET_FILE:a2i_client>")
add_dependencies(aa_audio_input_fuzz vyn_a2i_libraries)
