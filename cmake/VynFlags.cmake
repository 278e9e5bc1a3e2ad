# Warning, sanitizer and output settings for every target of the project.
add_compile_options(-Wall -Wextra -fno-omit-frame-pointer)
if(VYN_WERROR)
  add_compile_options(-Werror)
endif()
# A clang fuzzing build instruments every library for libFuzzer's coverage, not only the targets.
option(VYN_FUZZ "clang only: build every target with libFuzzer's coverage instrumentation" OFF)
if(VYN_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(VYN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# lld where the compiler can use it: the same programs, linked several times faster than by the
# default linker (each of the ~200 test and fuzz programs is large: sanitizers, GoogleTest, debug
# information). -DVYN_LLD=OFF links with the default linker.
option(VYN_LLD "Link with lld when the compiler can use it" ON)
if(VYN_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld VYN_HAVE_LLD)
  if(VYN_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Programs land in bin/, stand-in libraries of the platform in platform/lib, stand-in tools in
# platform/bin. Tests and the sandbox find them there.
set(VYN_BIN_DIR ${CMAKE_BINARY_DIR}/bin)
set(VYN_PLATFORM_LIB_DIR ${CMAKE_BINARY_DIR}/platform/lib)
set(VYN_PLATFORM_BIN_DIR ${CMAKE_BINARY_DIR}/platform/bin)
file(MAKE_DIRECTORY ${VYN_BIN_DIR} ${VYN_PLATFORM_LIB_DIR} ${VYN_PLATFORM_BIN_DIR})
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${VYN_BIN_DIR})
