# Stand-in of the HMI framework that the plug-ins link ("libAppFramework.A.so", namespace zem).
add_library(vyn_zem_api INTERFACE)
target_include_directories(vyn_zem_api INTERFACE ${CMAKE_CURRENT_LIST_DIR})
vyn_platform_library(AppFramework.A SOURCES ${CMAKE_CURRENT_LIST_DIR}/zem.cpp LIBS vyn_zem_api)
# The HMI process and the plug-ins find the one loaded copy by its name.
set_target_properties(AppFramework.A PROPERTIES NO_SONAME OFF)
target_link_options(AppFramework.A PRIVATE -Wl,-soname,libAppFramework.A.so)

vyn_test(zem_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/zem_test.cpp
         LIBS AppFramework.A vyn_zem_api)
