# The volume pop-up: its own module library, linked by the presenter, and the relocatable object
# vyn_volume_overlay.o beside the programs (its three sources linked into one object that
# exports only the entry points of volume.h).
set(_v ${CMAKE_CURRENT_LIST_DIR})
set(_vsrc ${_v}/volume.cpp ${_v}/volume_draw.cpp ${_v}/volume_font.cpp)
add_library(vyn_volume_overlay STATIC ${_vsrc})
target_include_directories(vyn_volume_overlay PUBLIC ${_v})
target_link_libraries(vyn_volume_overlay PUBLIC vyn_nvvideo_api ${CMAKE_DL_LIBS})

add_library(vyn_volume_overlay_objects OBJECT ${_vsrc})
target_link_libraries(vyn_volume_overlay_objects PRIVATE vyn_nvvideo_api)
add_custom_command(OUTPUT ${VYN_BIN_DIR}/vyn_volume_overlay.o
  COMMAND ${CMAKE_LINKER} -m elf_i386 -r -o ${VYN_BIN_DIR}/vyn_volume_overlay.o
          $<TARGET_OBJECTS:vyn_volume_overlay_objects>
  # Only the five entry points stay visible to the programs that link the object.
  COMMAND ${CMAKE_COMMAND} -DOBJECT=${VYN_BIN_DIR}/vyn_volume_overlay.o
          -DKEEP=_Z10vp_set_logPFvPKczE,_Z9vp_policyi,_Z16vp_render_resulti,_Z8vp_mixerP8INvVideoP8NvStreamii,_Z7vp_openP8INvVideoP8NvStreamiiii
          -DNM=${CMAKE_NM} -DOBJCOPY=${CMAKE_OBJCOPY} -P ${PROJECT_SOURCE_DIR}/cmake/VynLocalize.cmake
  DEPENDS vyn_volume_overlay_objects $<TARGET_OBJECTS:vyn_volume_overlay_objects>
  COMMAND_EXPAND_LISTS VERBATIM)
add_custom_target(vyn_volume_overlay_o ALL DEPENDS ${VYN_BIN_DIR}/vyn_volume_overlay.o)
add_dependencies(vyn_volume_overlay_o vyn_volume_overlay_objects)

vyn_test(presenter_volume_tests SOURCES ${_v}/tests/volume_draw_test.cpp
  LIBS vyn_volume_overlay vyn_testsupport LABELS unit)
target_compile_definitions(presenter_volume_tests PRIVATE
                           VYN_VOLUME_OBJECT="${VYN_BIN_DIR}/vyn_volume_overlay.o")
add_dependencies(presenter_volume_tests vyn_volume_overlay_o)

# The pop-up on the multimedia library's stand-in with a clock its caller drives (test equipment).
add_executable(vyn_volume_clock ${_v}/tests/volume_clock_main.cpp)
target_link_libraries(vyn_volume_clock PRIVATE vyn_volume_overlay vyn_common)
set_target_properties(vyn_volume_clock PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
