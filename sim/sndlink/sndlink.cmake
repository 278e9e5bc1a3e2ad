# Stand-in for the audio-connection program (test equipment): the command line, scripted exit
# statuses, the marker files and a log of each call in $SIM_DIR. Tests install it as "./sndlink".
add_executable(vyn_sim_sndlink ${CMAKE_CURRENT_LIST_DIR}/sim_sndlink.cpp)

vyn_test(sim_sndlink_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sndlink_test.cpp
         LIBS vyn_testsupport LABELS e2e)
add_dependencies(sim_sndlink_tests vyn_sim_sndlink)
