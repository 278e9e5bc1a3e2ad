# Readers of the navigation and media-status channels (outside input from the phone).
vyn_fuzz_target(aa_nav_status_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/aa_services_fuzz.cpp
                LIBS vyn_aa_status)
target_compile_definitions(aa_nav_status_fuzz PRIVATE AA_FUZZ_NAV)
vyn_fuzz_target(aa_media_status_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/aa_services_fuzz.cpp
                LIBS vyn_aa_status)
target_compile_definitions(aa_media_status_fuzz PRIVATE AA_FUZZ_MEDIA)
