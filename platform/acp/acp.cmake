# Stand-in for the authentication chip's I2C device file: a FUSE file at "/dev/i2c/i2c_0/acp"
# mounted inside the test sandbox while one command runs ("acp-chip -- COMMAND ...").
find_path(VYN_FUSE3_INCLUDE fuse3/fuse.h PATHS /usr/include NO_DEFAULT_PATH REQUIRED)
find_library(VYN_FUSE3 fuse3 PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)

add_library(vyn_acp_chip_model STATIC ${CMAKE_CURRENT_LIST_DIR}/acp_chip.cpp)
target_include_directories(vyn_acp_chip_model PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_acp_chip_model PRIVATE vyn::openssl)

add_executable(vyn_platform_acp_chip ${CMAKE_CURRENT_LIST_DIR}/acp_chip_main.cpp)
target_include_directories(vyn_platform_acp_chip PRIVATE ${VYN_FUSE3_INCLUDE}/fuse3)
# libfuse3 is built with a 64-bit off_t; on i386 its header refuses anything else.
target_compile_definitions(vyn_platform_acp_chip PRIVATE _FILE_OFFSET_BITS=64)
target_link_libraries(vyn_platform_acp_chip PRIVATE vyn_acp_chip_model ${VYN_FUSE3}
                      Threads::Threads)
vyn_platform_tool(acp-chip vyn_platform_acp_chip)

vyn_test(acp_chip_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/acp_chip_test.cpp
         LIBS vyn_testsupport LABELS e2e)
add_dependencies(acp_chip_tests vyn_platform_acp_chip)
