# One static library per source folder, and one Qt Test program per component.

# olvara_module(<target> DEPS <libs...>): every *.cpp/*.h of the calling folder, AUTOMOC on.
function(olvara_module name)
    cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
    file(GLOB _sources CONFIGURE_DEPENDS
        ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    list(FILTER _sources INCLUDE REGEX "\\.cpp$")
    if(_sources)
        file(GLOB _all CONFIGURE_DEPENDS
            ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
        add_library(${name} STATIC ${_all})
        set_target_properties(${name} PROPERTIES AUTOMOC ON)
        target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(${name} PUBLIC ${M_DEPS})
    else()
        # A folder that has no code yet still takes part in the link graph.
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(${name} INTERFACE ${M_DEPS})
    endif()
endfunction()

# olvara_test(<name> SOURCES <files...> LIBS <libs...>): a Qt Test program in CTest, labelled with
# the folder it lives in, on the offscreen platform.
function(olvara_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    foreach(_src IN LISTS T_SOURCES)
        if(NOT EXISTS ${_src})
            # A test that silently drops out of the suite hides whatever it was checking.
            message(FATAL_ERROR "${name}: ${_src} does not exist")
        endif()
    endforeach()
    add_executable(${name} ${T_SOURCES})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    add_test(NAME ${name} COMMAND ${name})
    list(GET T_SOURCES 0 _first)
    get_filename_component(_dir ${_first} DIRECTORY)
    get_filename_component(_label ${_dir} NAME)
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    set_tests_properties(${name} PROPERTIES
        LABELS "${_label};${T_LABELS}"
        TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_LOGGING_RULES=chat.olvara.bridge.*.debug=true")
endfunction()
