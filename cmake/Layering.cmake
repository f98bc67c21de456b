# The source folders form a strict layering: reads every `#include "<folder>/…"` line under src/ and
# stops the configure step when the folders include each other in a cycle, naming the folders left
# in it or above it. A lower layer reaches an upper one only through an interface handed in by src/app.
cmake_policy(VERSION 3.25)

function(olvara_check_layering src_dir)
    file(GLOB _folders LIST_DIRECTORIES true RELATIVE ${src_dir} ${src_dir}/*)
    set(_nodes "")
    foreach(_folder IN LISTS _folders)
        if(NOT IS_DIRECTORY ${src_dir}/${_folder})
            continue()
        endif()
        list(APPEND _nodes ${_folder})
        file(GLOB _files ${src_dir}/${_folder}/*.h ${src_dir}/${_folder}/*.cpp)
        set(_uses "")
        foreach(_file IN LISTS _files)
            file(STRINGS ${_file} _lines REGEX "^#include \"[a-z]+/")
            foreach(_line IN LISTS _lines)
                string(REGEX REPLACE "^#include \"([a-z]+)/.*" "\\1" _used "${_line}")
                if(NOT _used STREQUAL _folder)
                    list(APPEND _uses ${_used})
                endif()
            endforeach()
        endforeach()
        list(REMOVE_DUPLICATES _uses)
        set(_uses_${_folder} ${_uses})
    endforeach()
    # Take away, again and again, every folder that uses none of those left; a cycle stays behind.
    set(_left ${_nodes})
    set(_progress TRUE)
    while(_progress)
        set(_progress FALSE)
        foreach(_folder IN LISTS _left)
            set(_blocked FALSE)
            foreach(_used IN LISTS _uses_${_folder})
                if(_used IN_LIST _left)
                    set(_blocked TRUE)
                endif()
            endforeach()
            if(NOT _blocked)
                list(REMOVE_ITEM _left ${_folder})
                set(_progress TRUE)
            endif()
        endforeach()
    endwhile()
    if(_left)
        set(_report "")
        foreach(_folder IN LISTS _left)
            string(APPEND _report "\n  src/${_folder} includes: ${_uses_${_folder}}")
        endforeach()
        message(FATAL_ERROR "The source folders include each other in a cycle:${_report}")
    endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
    # cmake -DOLVARA_SRC_DIR=<src> -DOLVARA_STAMP=<file> -P Layering.cmake: the build-time run.
    olvara_check_layering(${OLVARA_SRC_DIR})
    file(TOUCH ${OLVARA_STAMP})
    return()
endif()

# Checked at configure time and again by the build whenever a source file changes.
olvara_check_layering(${PROJECT_SOURCE_DIR}/src)
file(GLOB_RECURSE _olvara_layered_sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/src/*.h ${PROJECT_SOURCE_DIR}/src/*.cpp)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/layering.stamp
    COMMAND ${CMAKE_COMMAND} -DOLVARA_SRC_DIR=${PROJECT_SOURCE_DIR}/src
            -DOLVARA_STAMP=${CMAKE_BINARY_DIR}/layering.stamp -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${_olvara_layered_sources} ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Checking that the source folders include each other without a cycle")
add_custom_target(olvara_layering ALL DEPENDS ${CMAKE_BINARY_DIR}/layering.stamp)
