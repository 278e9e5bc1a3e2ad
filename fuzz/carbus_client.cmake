# The car-bus client's receive path (dispatch, registration answer, communication state, message
# parsing, classes, routes and reassembly), fed notifications as the MOST server sends them.
vyn_fuzz_target(carbus_client_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/carbus_client_fuzz.cpp
                LIBS vyn_most_client)
