# Stand-in of the head unit's DSI service library, loaded at run time by the car-bus client under
# its exact file name "libsys_dsi_colibry.so.3", and variants that lack entry points as older
# libraries do. Its peer is the bus simulator (sim/carbus) on "$SIM_DIR/carbus.sock".
add_library(vyn_dsi_wire INTERFACE)
target_include_directories(vyn_dsi_wire INTERFACE ${CMAKE_CURRENT_LIST_DIR})

function(vyn_dsi_library target file)
  add_library(${target} SHARED ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/dsi.cpp)
  target_compile_definitions(${target} PRIVATE ${ARGN})
  target_link_libraries(${target} PRIVATE Threads::Threads)
  # The clients replace the client object's virtual table with a copy of their own, as they do
  # with the uninstrumented head unit library: the dynamic-type check cannot apply here.
  target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VYN_PLATFORM_LIB_DIR}
                        OUTPUT_NAME ${file} PREFIX "" SUFFIX "" NO_SONAME ON)
endfunction()

vyn_dsi_library(sys_dsi_colibry libsys_dsi_colibry.so.3)
vyn_dsi_library(sys_dsi_colibry_no_ctor libsys_dsi_colibry-no-ctor.so.3 DSI_NO_STREAM_CTOR)
vyn_dsi_library(sys_dsi_colibry_no_write libsys_dsi_colibry-no-write.so.3 DSI_NO_WRITE_BYTES)
vyn_dsi_library(sys_dsi_colibry_no_ctors libsys_dsi_colibry-no-ctors.so.3 DSI_NO_STREAM_CTOR
                DSI_NO_STREAM_CTOR_REF)
add_custom_target(vyn_dsi_libraries DEPENDS sys_dsi_colibry sys_dsi_colibry_no_ctor
                  sys_dsi_colibry_no_write sys_dsi_colibry_no_ctors)
