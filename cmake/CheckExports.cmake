# Compares the dynamic symbols a shared library defines with the list of names
# it is meant to export (one per line; '#' starts a comment line).
#   cmake -DLIBRARY=path/lib.so -DEXPECTED=path/list.txt -P CheckExports.cmake
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(exported)
foreach(line IN LISTS lines)
    string(REGEX REPLACE "^.* " "" name "${line}")
    list(APPEND exported ${name})
endforeach()

file(STRINGS ${EXPECTED} expected REGEX "^[^#]")
set(unexpected ${exported})
list(REMOVE_ITEM unexpected ${expected})
set(missing ${expected})
list(REMOVE_ITEM missing ${exported})
if(unexpected OR missing)
    list(JOIN unexpected "\n  " unexpectedText)
    list(JOIN missing "\n  " missingText)
    message(FATAL_ERROR "${LIBRARY} does not export exactly the names of ${EXPECTED}\n"
                        "exported but not listed:\n  ${unexpectedText}\n"
                        "listed but not exported:\n  ${missingText}")
endif()
