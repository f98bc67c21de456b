# The layering check itself: runs cmake/Layering.cmake on copies of the fixture tree, each with one
# change, and checks that the clean tree passes and that every wrong include or folder fails with
# its line in the report. Included by tests/CMakeLists.txt, it registers the test that runs it as
# cmake -DOLVARA_LAYERING=<Layering.cmake> -DFIXTURE=<fixture dir> -DWORK=<scratch dir> -P layering.cmake.
if(NOT CMAKE_SCRIPT_MODE_FILE)
    add_test(NAME tst_layering_check
        COMMAND ${CMAKE_COMMAND} -DOLVARA_LAYERING=${PROJECT_SOURCE_DIR}/cmake/Layering.cmake
                -DFIXTURE=${CMAKE_CURRENT_LIST_DIR}/fixture -DWORK=${CMAKE_CURRENT_BINARY_DIR}/layering_check
                -P ${CMAKE_CURRENT_LIST_FILE})
    set_tests_properties(tst_layering_check PROPERTIES LABELS layering)
    return()
endif()
cmake_minimum_required(VERSION 3.25)

# name | file to append to (or "mkdir:<folder>", "rmdir:<folder>") | line | expected report ("" = passes)
set(_cases
    "clean||||"
    "up|src/base/Base.h|#include \"mid/Mid.h\"|src/base/Base.h: #include \"mid/Mid.h\" points up, to mid"
    "up from the middle|src/mid/Mid.h|#include \"top/Top.h\"|src/mid/Mid.h: #include \"top/Top.h\" points up, to top"
    "sideways|src/left/Left.cpp|#include \"right/Right.h\"|src/left/Left.cpp: #include \"right/Right.h\" points sideways, to right"
    "sideways back|src/right/Right.h|#include \"left/Left.h\"|src/right/Right.h: #include \"left/Left.h\" points sideways, to left"
    "angle brackets|src/right/Right.h|#include <top/Top.h>|src/right/Right.h: #include <top/Top.h> points up, to top"
    "relative path|src/mid/Mid.h|#include \"../left/Left.h\"|src/mid/Mid.h: #include \"../left/Left.h\" points up, to left"
    "indented directive|src/base/Base.h|  #  include \"top/Top.h\"|src/base/Base.h: #  include \"top/Top.h\" points up, to top"
    "folder in no layer|mkdir:extra||src/extra stands in no layer"
    "layer without its folder|rmdir:right||the layers name src/right, which does not exist")

set(_failures "")
foreach(_case IN LISTS _cases)
    string(REPLACE "|" ";" _fields "${_case}")
    list(GET _fields 0 _name)
    list(GET _fields 1 _target)
    list(GET _fields 2 _line)
    list(GET _fields 3 _expected)
    set(_tree ${WORK}/tree)
    file(REMOVE_RECURSE ${_tree})
    file(COPY ${FIXTURE}/ DESTINATION ${_tree})
    if(_target MATCHES "^mkdir:(.*)")
        file(MAKE_DIRECTORY ${_tree}/src/${CMAKE_MATCH_1})
        file(WRITE ${_tree}/src/${CMAKE_MATCH_1}/Extra.h "#pragma once\n")
    elseif(_target MATCHES "^rmdir:(.*)")
        file(REMOVE_RECURSE ${_tree}/src/${CMAKE_MATCH_1})
    elseif(_target)
        file(APPEND ${_tree}/${_target} "${_line}\n")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -DOLVARA_SRC_DIR=${_tree}/src -DOLVARA_README=${_tree}/README.md
                            -P ${OLVARA_LAYERING}
        RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(_expected STREQUAL "")
        if(NOT _result EQUAL 0)
            string(APPEND _failures "\n${_name}: the check failed on a clean tree:\n${_out}")
        endif()
    else()
        string(FIND "${_out}" "${_expected}" _at)
        if(_result EQUAL 0 OR _at EQUAL -1)
            string(APPEND _failures "\n${_name}: expected a failure naming \"${_expected}\", got (${_result}):\n${_out}")
        endif()
    endif()
endforeach()
file(REMOVE_RECURSE ${WORK}/tree)
if(_failures)
    message(FATAL_ERROR "Layering check cases failed:${_failures}")
endif()
message(STATUS "All layering check cases behave")
