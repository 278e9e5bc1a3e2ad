# The car's carplay.ini reader and the protobuf scanners with the service-discovery builder and
# patchers (outside input: the car's file, the phone's messages). The sources under test are
# compiled into the targets themselves so that libFuzzer sees their coverage.
set(_aa_discovery ${CMAKE_CURRENT_LIST_DIR}/../android_auto/link/discovery)
set(_aa_wire ${CMAKE_CURRENT_LIST_DIR}/../android_auto/wire)
vyn_fuzz_target(aa_carplay_ini_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/aa_carplay_ini_fuzz.cpp ${_aa_discovery}/car_config.cpp
  LIBS vyn_common)
target_include_directories(aa_carplay_ini_fuzz PRIVATE ${_aa_discovery})
vyn_fuzz_target(aa_sdp_pb_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/aa_sdp_pb_fuzz.cpp ${_aa_wire}/pb.cpp ${_aa_discovery}/sdp.cpp
          ${_aa_discovery}/sdp_template.cpp ${_aa_discovery}/sdp_patch.cpp
          ${_aa_discovery}/car_config.cpp
  LIBS vyn_aa_audio_config vyn_common RUNS 5000)
target_include_directories(aa_sdp_pb_fuzz PRIVATE ${_aa_discovery} ${_aa_wire})
