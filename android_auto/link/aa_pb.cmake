# Protobuf wire helpers of the Android Auto program.
add_library(vyn_aa_pb STATIC ${CMAKE_CURRENT_LIST_DIR}/pb.cpp)
target_include_directories(vyn_aa_pb PUBLIC ${CMAKE_CURRENT_LIST_DIR})

# Test helper: `protoc --decode_raw` as the reference decoder.
if(VYN_TESTS)
  add_library(vyn_aa_protoc_decode STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/protoc_decode.cpp)
  target_include_directories(vyn_aa_protoc_decode PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)
endif()

vyn_test(aa_pb_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/pb_test.cpp
         LIBS vyn_aa_pb vyn_aa_protoc_decode)
