# The source folders form a strict order of layers, declared once: the line of docs/design.md that starts
# "Layers, lowest first:" (layers joined by " < ", folders side by side in one layer by " | ").
# Every `#include "<folder>/…"` line under src/ (or <…>, or "../<folder>/…") must point to a folder
# of a lower layer: an include that points up, or sideways to a folder of the same layer, stops the
# configure step and the build, and so does a folder that the list leaves out. A lower layer
# reaches an upper one only through an interface handed in by src/app.
cmake_policy(VERSION 3.25)

# Sets <out_prefix>_folders (in order) and <out_prefix>_rank_<folder> from that line of <readme>.
function(_olvara_read_layers readme out_prefix)
    file(STRINGS ${readme} _lines REGEX "^Layers, lowest first: ")
    list(LENGTH _lines _count)
    if(NOT _count EQUAL 1)
        message(FATAL_ERROR "${readme} must hold exactly one line \"Layers, lowest first: a < b | c < …\"")
    endif()
    string(REGEX REPLACE "^Layers, lowest first: *" "" _text "${_lines}")
    string(REGEX REPLACE "[`.]" "" _text "${_text}")
    string(REPLACE "<" ";" _layers "${_text}")
    set(_rank 0)
    set(_folders "")
    foreach(_layer IN LISTS _layers)
        string(REPLACE "|" ";" _side_by_side "${_layer}")
        foreach(_folder IN LISTS _side_by_side)
            string(STRIP "${_folder}" _folder)
            if(_folder STREQUAL "")
                message(FATAL_ERROR "${readme}: an empty layer in \"${_text}\"")
            endif()
            if(_folder IN_LIST _folders)
                message(FATAL_ERROR "${readme}: ${_folder} stands twice in the layers")
            endif()
            list(APPEND _folders ${_folder})
            set(${out_prefix}_rank_${_folder} ${_rank} PARENT_SCOPE)
        endforeach()
        math(EXPR _rank "${_rank} + 1")
    endforeach()
    set(${out_prefix}_folders ${_folders} PARENT_SCOPE)
endfunction()

function(olvara_check_layering src_dir readme)
    _olvara_read_layers(${readme} _layer)
    file(GLOB _present LIST_DIRECTORIES true RELATIVE ${src_dir} ${src_dir}/*)
    set(_report "")
    foreach(_folder IN LISTS _present)
        if(IS_DIRECTORY ${src_dir}/${_folder} AND NOT _folder IN_LIST _layer_folders)
            string(APPEND _report "\n  src/${_folder} stands in no layer")
        endif()
    endforeach()
    foreach(_folder IN LISTS _layer_folders)
        if(NOT IS_DIRECTORY ${src_dir}/${_folder})
            string(APPEND _report "\n  the layers name src/${_folder}, which does not exist")
            continue()
        endif()
        file(GLOB _files RELATIVE ${src_dir} ${src_dir}/${_folder}/*.h ${src_dir}/${_folder}/*.cpp)
        foreach(_file IN LISTS _files)
            file(STRINGS ${src_dir}/${_file} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](\\.\\./)*[A-Za-z_]+/")
            foreach(_line IN LISTS _lines)
                string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<](\\.\\./)*([A-Za-z_]+)/.*" "\\2" _used "${_line}")
                if(_used STREQUAL _folder OR NOT _used IN_LIST _layer_folders)
                    continue()
                endif()
                string(STRIP "${_line}" _line)
                if(_layer_rank_${_used} GREATER _layer_rank_${_folder})
                    string(APPEND _report "\n  src/${_file}: ${_line} points up, to ${_used}")
                elseif(_layer_rank_${_used} EQUAL _layer_rank_${_folder})
                    string(APPEND _report "\n  src/${_file}: ${_line} points sideways, to ${_used}")
                endif()
            endforeach()
        endforeach()
    endforeach()
    if(_report)
        message(FATAL_ERROR "The source folders break their layers (${readme}):${_report}")
    endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
    # cmake -DOLVARA_SRC_DIR=<src> -DOLVARA_README=<README.md> [-DOLVARA_STAMP=<file>] -P Layering.cmake:
    # the build-time run, and the test's.
    olvara_check_layering(${OLVARA_SRC_DIR} ${OLVARA_README})
    if(OLVARA_STAMP)
        file(TOUCH ${OLVARA_STAMP})
    endif()
    return()
endif()

# Checked at configure time and again by the build whenever a source file or docs/design.md changes.
olvara_check_layering(${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/docs/design.md)
file(GLOB_RECURSE _olvara_layered_sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/src/*.h ${PROJECT_SOURCE_DIR}/src/*.cpp)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/layering.stamp
    COMMAND ${CMAKE_COMMAND} -DOLVARA_SRC_DIR=${PROJECT_SOURCE_DIR}/src -DOLVARA_README=${PROJECT_SOURCE_DIR}/docs/design.md
            -DOLVARA_STAMP=${CMAKE_BINARY_DIR}/layering.stamp -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${_olvara_layered_sources} ${PROJECT_SOURCE_DIR}/docs/design.md ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Checking that every include of the source folders points to a lower layer")
add_custom_target(olvara_layering ALL DEPENDS ${CMAKE_BINARY_DIR}/layering.stamp)
