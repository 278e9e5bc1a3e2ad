# Dependencies: mbed TLS 3.6 and the lwIP and speexdsp sources from the prefix that scripts/setup
# fills; FFmpeg, libsodium and OpenSSL (a test peer) from Debian's i386 packages.
#
# Targets:
#   vyn::mbedtls       mbed TLS 3.6 (tls, x509, crypto), never a system 2.x
#   vyn::ffmpeg        libavcodec + libavutil
#   vyn::sodium        libsodium (X25519, Ed25519)
#   vyn::openssl       libssl + libcrypto (test peers only)
#   vyn_speex_resampler  speexdsp's resampler compiled fixed-point
#   vyn_add_lwip(<target> <opts-include-dir> <port-include-dir>)  lwIP 2.2 with our options and port

set(VYN_MBEDTLS_ROOT ${VYN_DEPS_DIR}/prefix/mbedtls/usr)
set(VYN_LWIP_SOURCE ${VYN_DEPS_DIR}/src/lwip)
set(VYN_SPEEXDSP_SOURCE ${VYN_DEPS_DIR}/src/speexdsp)

# --- mbed TLS 3.6 ------------------------------------------------------------------------------
find_package(MbedTLS 3.6 CONFIG REQUIRED
  PATHS ${VYN_MBEDTLS_ROOT}/lib/i386-linux-gnu/cmake/MbedTLS
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
file(STRINGS ${VYN_MBEDTLS_ROOT}/include/mbedtls/build_info.h _vyn_mbed_ver
     REGEX "#define MBEDTLS_VERSION_NUMBER")
if(NOT _vyn_mbed_ver MATCHES "0x0306")
  message(FATAL_ERROR "mbed TLS in ${VYN_MBEDTLS_ROOT} is not 3.6: ${_vyn_mbed_ver}")
endif()
add_library(vyn_mbedtls INTERFACE)
# All three by target: Debian's RUNPATH is not used for a library's own dependencies.
target_link_libraries(vyn_mbedtls INTERFACE MbedTLS::mbedtls MbedTLS::mbedx509 MbedTLS::mbedcrypto)
# Our include folder first, so that a stray system header can never be picked up.
target_include_directories(vyn_mbedtls BEFORE INTERFACE ${VYN_MBEDTLS_ROOT}/include)
add_library(vyn::mbedtls ALIAS vyn_mbedtls)

# --- FFmpeg (Debian 12: 5.1) -------------------------------------------------------------------
find_path(VYN_FFMPEG_INCLUDE libavcodec/avcodec.h PATHS /usr/include/i386-linux-gnu NO_DEFAULT_PATH)
find_library(VYN_AVCODEC avcodec PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
find_library(VYN_AVUTIL avutil PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
add_library(vyn_ffmpeg INTERFACE)
target_include_directories(vyn_ffmpeg INTERFACE ${VYN_FFMPEG_INCLUDE})
target_link_libraries(vyn_ffmpeg INTERFACE ${VYN_AVCODEC} ${VYN_AVUTIL})
add_library(vyn::ffmpeg ALIAS vyn_ffmpeg)

# --- libsodium ---------------------------------------------------------------------------------
find_library(VYN_SODIUM sodium PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
add_library(vyn_sodium INTERFACE)
target_link_libraries(vyn_sodium INTERFACE ${VYN_SODIUM})
add_library(vyn::sodium ALIAS vyn_sodium)

# --- OpenSSL, as an independent peer in tests --------------------------------------------------
find_library(VYN_LIBSSL ssl PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
find_library(VYN_LIBCRYPTO crypto PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
add_library(vyn_openssl INTERFACE)
target_include_directories(vyn_openssl INTERFACE /usr/include/i386-linux-gnu)
target_link_libraries(vyn_openssl INTERFACE ${VYN_LIBSSL} ${VYN_LIBCRYPTO})
add_library(vyn::openssl ALIAS vyn_openssl)

find_package(Threads REQUIRED)

# --- speexdsp resampler, fixed point -----------------------------------------------------------
# Debian's libspeexdsp is a floating-point build; the audio code wants the fixed-point resampler.
if(NOT EXISTS ${VYN_SPEEXDSP_SOURCE}/libspeexdsp/resample.c)
  message(FATAL_ERROR "speexdsp source missing in ${VYN_SPEEXDSP_SOURCE}: run scripts/setup")
endif()
set(_vyn_speex_gen ${CMAKE_BINARY_DIR}/deps/speexdsp/include)
file(MAKE_DIRECTORY ${_vyn_speex_gen}/speex)
file(WRITE ${_vyn_speex_gen}/speex/speexdsp_config_types.h.new
"#ifndef SPEEXDSP_CONFIG_TYPES_H\n#define SPEEXDSP_CONFIG_TYPES_H\n#include <stdint.h>\n"
"typedef int16_t spx_int16_t;\ntypedef uint16_t spx_uint16_t;\n"
"typedef int32_t spx_int32_t;\ntypedef uint32_t spx_uint32_t;\n#endif\n")
file(COPY_FILE ${_vyn_speex_gen}/speex/speexdsp_config_types.h.new
     ${_vyn_speex_gen}/speex/speexdsp_config_types.h ONLY_IF_DIFFERENT)
add_library(vyn_speex_resampler STATIC ${VYN_SPEEXDSP_SOURCE}/libspeexdsp/resample.c)
target_include_directories(vyn_speex_resampler
  PUBLIC ${_vyn_speex_gen} ${_vyn_speex_gen}/speex ${VYN_SPEEXDSP_SOURCE}/include
  PRIVATE ${VYN_SPEEXDSP_SOURCE}/libspeexdsp)
target_compile_definitions(vyn_speex_resampler PUBLIC FIXED_POINT PRIVATE EXPORT=)
# Third-party code: its own warnings are not ours to fix.
target_compile_options(vyn_speex_resampler PRIVATE -w)

# --- lwIP 2.2 ----------------------------------------------------------------------------------
# Compiled by us from the source (lwIP's own CMake writes into its tree), with the caller's
# lwipopts.h and operating-system port: IPv6 only, core locking.
if(NOT EXISTS ${VYN_LWIP_SOURCE}/src/core/init.c)
  message(FATAL_ERROR "lwIP source missing in ${VYN_LWIP_SOURCE}: run scripts/setup")
endif()
function(vyn_add_lwip target opts_dir port_dir)
  set(L ${VYN_LWIP_SOURCE}/src)
  file(GLOB core ${L}/core/*.c)
  file(GLOB core6 ${L}/core/ipv6/*.c)
  file(GLOB core4 ${L}/core/ipv4/*.c)
  file(GLOB api ${L}/api/*.c)
  add_library(${target} STATIC ${core} ${core6} ${core4} ${api} ${L}/netif/ethernet.c ${ARGN})
  target_include_directories(${target} PUBLIC ${opts_dir} ${port_dir} ${L}/include)
  target_compile_options(${target} PRIVATE -w)
  target_link_libraries(${target} PUBLIC Threads::Threads)
endfunction()

# --- zlib (PNG pictures of the test equipment) -------------------------------------------------
find_path(VYN_ZLIB_INCLUDE zlib.h PATHS /usr/include NO_DEFAULT_PATH REQUIRED)
find_library(VYN_ZLIB z PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
add_library(vyn_zlib INTERFACE)
target_include_directories(vyn_zlib INTERFACE ${VYN_ZLIB_INCLUDE})
target_link_libraries(vyn_zlib INTERFACE ${VYN_ZLIB})
add_library(vyn::zlib ALIAS vyn_zlib)
