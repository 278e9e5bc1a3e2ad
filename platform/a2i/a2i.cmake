# Stand-in of the head unit's audio client library "liba2i_client.so" (loaded at run time by the
# browser-audio output), and variants without an entry point. Plays in real time and writes WAV
# files into $SIM_DIR/a2i.
add_library(vyn_a2i_api INTERFACE)
target_include_directories(vyn_a2i_api INTERFACE ${CMAKE_CURRENT_LIST_DIR})

function(vyn_a2i_library target file)
  add_library(${target} SHARED ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/a2i.cpp)
  target_compile_definitions(${target} PRIVATE ${ARGN})
  target_link_libraries(${target} PRIVATE vyn_a2i_api Threads::Threads)
  # The run-queue account its write log gives, shared with the test kit.
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VYN_PLATFORM_LIB_DIR}
                        OUTPUT_NAME ${file} PREFIX "" SUFFIX "" NO_SONAME ON)
endfunction()

vyn_a2i_library(a2i_client liba2i_client.so)
vyn_a2i_library(a2i_client_no_desc liba2i_client-no-desc.so A2I_NO_DESCRIPTION)
vyn_a2i_library(a2i_client_no_write liba2i_client-no-write.so A2I_NO_OUT_WRITE)
add_custom_target(vyn_a2i_libraries DEPENDS a2i_client a2i_client_no_desc a2i_client_no_write)
