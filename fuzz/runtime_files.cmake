# Readers of the runtime folder's files: the supervisor's switch and value files, the common
# switch readers, the stored ClientHello; and the presenter's restart ledger.
vyn_fuzz_target(runtime_files_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_files_fuzz.cpp
                LIBS vyn_supervisor_loop vyn_aa_entry)
vyn_fuzz_target(presenter_ledger_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/presenter_ledger_fuzz.cpp
                LIBS vyn_presenter RUNS 3000)
