# Makes every symbol a relocatable object defines local, except its entry points: the object's
# modules share their internals with each other, and nothing outside sees them.
#   cmake -DOBJECT=<file.o> -DKEEP=<name,name,..> -DNM=<nm> -DOBJCOPY=<objcopy> -P VynLocalize.cmake
# KEEP holds the entry points' symbol names as the object has them (C++ names mangled), separated
# by commas. Weak definitions (inline functions, type information shared with other objects) and
# the compiler's hidden helpers stay as they are: another object may hold the same ones.
string(REPLACE "," ";" KEEP "${KEEP}")
execute_process(COMMAND ${NM} -g --defined-only -P ${OBJECT}
                OUTPUT_VARIABLE _syms RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "nm ${OBJECT} failed")
endif()
string(REPLACE "\n" ";" _lines "${_syms}")
set(_local "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^([^ ]+) ([A-Za-z]) ")
    set(_name ${CMAKE_MATCH_1})
    set(_type ${CMAKE_MATCH_2})
    if(_type MATCHES "^[TDBRG]$" AND NOT _name MATCHES "^__x86\\.get_pc_thunk\\.")
      list(FIND KEEP ${_name} _at)
      if(_at EQUAL -1)
        string(APPEND _local "${_name}\n")
      endif()
    endif()
  endif()
endforeach()
set(_list ${OBJECT}.local)
file(WRITE ${_list} "${_local}")
execute_process(COMMAND ${OBJCOPY} --localize-symbols=${_list} ${OBJECT} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "objcopy ${OBJECT} failed")
endif()
