# Helpers that every folder uses to declare its targets.
#
#   vyn_program(<name> SOURCES ... [LIBS ...])      a deliverable program in bin/
#   vyn_platform_library(<name> SOURCES ... [LIBS ...])  a stand-in shared library in platform/lib,
#                                                   file name exactly lib<name>.so
#   vyn_platform_tool(<name> <script-or-target>)    a stand-in shell tool in platform/bin
#   vyn_test(<name> SOURCES ... [LIBS ...] [LABELS unit|e2e|peer...] [TIMEOUT s])
#                                                   a GoogleTest binary; each test case is one CTest
#                                                   test
# and how a folder takes its parts into the build:
#   vyn_add_folders(<folder>...)                    each listed folder that holds a CMakeLists.txt
#   vyn_add_subfolders()                            each sub-folder of this folder that holds a
#                                                   CMakeLists.txt, in name order
#   vyn_include_topics()                            each <topic>.cmake below this folder, in name
#                                                   order (paths in a topic are relative to
#                                                   ${CMAKE_CURRENT_LIST_DIR})

function(vyn_add_folders)
  foreach(folder IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt)
      add_subdirectory(${folder})
    endif()
  endforeach()
endfunction()

function(vyn_add_subfolders)
  file(GLOB _vyn_lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT _vyn_lists)
  foreach(list_file IN LISTS _vyn_lists)
    get_filename_component(folder ${list_file} DIRECTORY)
    add_subdirectory(${folder})
  endforeach()
endfunction()

# A macro, so that a topic's variables live in the folder's scope as if written there.
macro(vyn_include_topics)
  file(GLOB_RECURSE _vyn_topics CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _vyn_topics)
  foreach(_vyn_topic IN LISTS _vyn_topics)
    include(${_vyn_topic})
  endforeach()
endmacro()

function(vyn_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VYN_BIN_DIR})
endfunction()

function(vyn_platform_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VYN_PLATFORM_LIB_DIR}
                                           PREFIX "lib" NO_SONAME ON)
endfunction()

# A script tool is copied (and kept executable); a target tool is built into platform/bin.
function(vyn_platform_tool name source)
  if(TARGET ${source})
    set_target_properties(${source} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VYN_PLATFORM_BIN_DIR}
                                               OUTPUT_NAME ${name})
  else()
    configure_file(${source} ${VYN_PLATFORM_BIN_DIR}/${name} COPYONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
  endif()
endfunction()

# An optimised build with debug information gives the test programs' own sources line tables
# only: sanitizer and debugger stack traces still show file:line and inlined calls, and without
# the tracking of variables through optimised code they compile about a third faster.
# -DVYN_TEST_FULL_DEBUG=ON keeps full debug information in them.
option(VYN_TEST_FULL_DEBUG "Full debug information in the test programs' own sources" OFF)
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND NOT VYN_TEST_FULL_DEBUG)
  set(VYN_TEST_LINE_TABLES ON)
else()
  set(VYN_TEST_LINE_TABLES OFF)
endif()

# COST: the seconds a test of the program may take on a busy machine, for a program whose tests
# take long (whole sessions one after another): `ctest -j` starts the costliest first, so on a
# fresh build folder (no timings kept from an earlier run) they do not start last and hold the
# run open alone.
function(vyn_test name)
  cmake_parse_arguments(A "" "TIMEOUT;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_COST)
    set(A_COST 0)
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} vyn_gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(VYN_TEST_LINE_TABLES)
    target_compile_options(${name} PRIVATE -g1)
  endif()
  # gtest_discover_tests hands its PROPERTIES on as one flat list, so a value that is itself a
  # list (two labels) would be split into property names and swallow everything after it. The
  # single values go through it; the whole label list is set by a file that CTest reads after
  # the discovered tests (the first label is set with them too, so a test left out of the
  # discovered list, such as one with brackets in its name, keeps at least that one).
  list(GET A_LABELS 0 first_label)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    TEST_LIST ${name}_TESTS
    PROPERTIES LABELS ${first_label} TIMEOUT ${A_TIMEOUT} COST ${A_COST}
               ENVIRONMENT "VYN_BUILD_DIR=${CMAKE_BINARY_DIR}")
  # One variable only: a list here would be split into property names. The source tree is known
  # to the test support library (and VYN_SOURCE_DIR may still be set by hand).
  list(LENGTH A_LABELS label_count)
  if(label_count GREATER 1)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
         "if(DEFINED ${name}_TESTS)\n"
         "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${A_LABELS}]==])\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()
