# Resource-manager framework stand-in (dispatch, iofunc, resmgr), a static library behind our own
# header; it covers attached paths with unreadable bind mounts inside a private sandbox.
add_library(resmgr STATIC ${CMAKE_CURRENT_LIST_DIR}/resmgr.cpp)
target_include_directories(resmgr PUBLIC ${CMAKE_CURRENT_LIST_DIR})

vyn_test(resmgr_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/resmgr_test.cpp
         LIBS resmgr vyn_testsupport LABELS e2e)
