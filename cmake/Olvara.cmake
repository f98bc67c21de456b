# One static library per source folder, and one Qt Test program per folder of tests.

# Qt and standard headers that most files include, compiled once for each set of compile flags and
# reused by every target (olvara_share_precompiled_headers): olvara_pch for the libraries and
# programs, olvara_test_pch (tests/CMakeLists.txt) for the tests, whose own code is built without
# optimisation, with QtTest and the tests' main added.
set(OLVARA_PCH_HEADERS
    <algorithm> <chrono> <functional> <memory> <optional> <utility> <variant>
    <QByteArray> <QCoreApplication> <QDateTime> <QDir> <QElapsedTimer> <QFile> <QFileInfo> <QHash>
    <QHostAddress> <QJsonArray> <QJsonDocument> <QJsonObject> <QJsonValue> <QList> <QLoggingCategory>
    <QMap> <QNetworkAccessManager> <QNetworkReply> <QNetworkRequest> <QObject> <QPointer> <QProcess>
    <QRegularExpression> <QSet> <QString> <QStringList> <QTcpServer> <QTcpSocket> <QTemporaryDir>
    <QTimer> <QUrl> <QUuid> <QWebSocket>
    <QApplication> <QCheckBox> <QDialog> <QFrame> <QHBoxLayout> <QLabel> <QLineEdit> <QMessageBox>
    <QPainter> <QProgressBar> <QPushButton> <QVBoxLayout> <QWidget>)
# Test programs' own code: no optimisation and full debug information (the code under test keeps
# the build type's flags).
set(OLVARA_TEST_COMPILE_OPTIONS -O0 -g)
# The Qt modules every test is built with (tests/CMakeLists.txt makes their precompiled headers).
set(OLVARA_TEST_QT Qt6::Test Qt6::Widgets Qt6::Network Qt6::WebSockets)

function(_olvara_pch_owner name)
    file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp CONTENT "// Owns precompiled headers shared by other targets.\n")
    add_library(${name} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
    # GCC takes the header only where every macro defined when it was made is defined alike: it gets
    # what every target has (Qt Core's macros) and only the include paths of the other modules.
    target_link_libraries(${name} PRIVATE Qt6::Core)
    foreach(_qt IN ITEMS Gui Network WebSockets Widgets)
        target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:Qt6::${_qt},INTERFACE_INCLUDE_DIRECTORIES>)
    endforeach()
    target_precompile_headers(${name} PRIVATE ${OLVARA_PCH_HEADERS})
endfunction()

# Executables are built with -fPIC too: GCC refuses a precompiled header made with other PIC
# settings, and one set serves libraries and programs alike.
set(CMAKE_CXX_COMPILE_OPTIONS_PIE ${CMAKE_CXX_COMPILE_OPTIONS_PIC})
_olvara_pch_owner(olvara_pch)

# Called once at the end of the top-level CMakeLists.txt: every library and program of the project
# (stand-ins, tools and benchmarks included) takes the precompiled headers of its kind.
function(olvara_share_precompiled_headers)
    set(_dirs ${PROJECT_SOURCE_DIR})
    while(_dirs)
        list(POP_FRONT _dirs _dir)
        get_property(_sub DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
        list(APPEND _dirs ${_sub})
        get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(_t IN LISTS _targets)
            get_target_property(_type ${_t} TYPE)
            if(NOT _type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR _t MATCHES "^olvara(_test)?_pch$")
                continue()
            endif()
            get_target_property(_own ${_t} PRECOMPILE_HEADERS)
            get_target_property(_reuse ${_t} PRECOMPILE_HEADERS_REUSE_FROM)
            if(_own OR _reuse)
                continue()
            endif()
            # Should GCC ever refuse the precompiled header for a file (-Winvalid-pch says why), it
            # reads the headers instead: they must be found.
            foreach(_qt IN ITEMS Gui Network WebSockets Widgets)
                target_include_directories(${_t} SYSTEM PRIVATE
                    $<TARGET_PROPERTY:Qt6::${_qt},INTERFACE_INCLUDE_DIRECTORIES>)
            endforeach()
            get_target_property(_is_test ${_t} OLVARA_TEST)
            if(_is_test)
                target_precompile_headers(${_t} REUSE_FROM olvara_test_pch)
            else()
                target_precompile_headers(${_t} REUSE_FROM olvara_pch)
            endif()
        endforeach()
    endwhile()
endfunction()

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
# the folder it lives in, on the offscreen platform. The tests of one folder are linked into one
# program, tests_<folder> (tests/support/TestMain.h): each test is an object library named <name>,
# and CTest runs `tests_<folder> <source name>` under the test's own name.
function(olvara_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    foreach(_src IN LISTS T_SOURCES)
        if(NOT EXISTS ${_src})
            # A test that silently drops out of the suite hides whatever it was checking.
            message(FATAL_ERROR "${name}: ${_src} does not exist")
        endif()
    endforeach()
    list(GET T_SOURCES 0 _first)
    get_filename_component(_dir ${_first} DIRECTORY)
    get_filename_component(_label ${_dir} NAME)
    get_filename_component(_stem ${_first} NAME_WE)
    set(_program tests_${_label})

    add_library(${name} OBJECT ${T_SOURCES})
    set_target_properties(${name} PROPERTIES AUTOMOC ON OLVARA_TEST ON)
    target_compile_options(${name} PRIVATE ${OLVARA_TEST_COMPILE_OPTIONS})
    # Every test sees the same Qt modules, so that all share one precompiled QtTest.
    target_link_libraries(${name} PUBLIC ${OLVARA_TEST_QT} ${T_LIBS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    # Tests keep their moc output in their own file; the target's collection of moc files is
    # (nearly always) empty and not worth loading the precompiled headers for.
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/mocs_compilation.cpp
        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)

    if(NOT TARGET ${_program})
        add_executable(${_program} ${PROJECT_SOURCE_DIR}/tests/support/TestMain.cpp)
        set_target_properties(${_program} PROPERTIES OLVARA_TEST ON)
        target_compile_options(${_program} PRIVATE ${OLVARA_TEST_COMPILE_OPTIONS})
        target_include_directories(${_program} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
        set_property(GLOBAL APPEND PROPERTY OLVARA_TEST_PROGRAMS ${_program})
    endif()
    target_link_libraries(${_program} PRIVATE ${name})
    set_property(TARGET ${_program} APPEND PROPERTY OLVARA_TESTS ${name})

    add_test(NAME ${name} COMMAND ${_program} ${_stem})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    # The program is told the time CTest gives it: its waits for events end within it
    # (tests/support/TestTime.h).
    set_tests_properties(${name} PROPERTIES
        LABELS "${_label};${T_LABELS}"
        TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_LOGGING_RULES=chat.olvara.bridge.*.debug=true"
        ENVIRONMENT_MODIFICATION "OLVARA_TEST_TIME_LIMIT=set:${T_TIMEOUT}")
endfunction()

# Called once after every test is declared: each folder's program is checked after it is linked
# for two tests that define the same inline function or class differently (cmake/check-test-symbols).
function(olvara_check_test_programs)
    get_property(_programs GLOBAL PROPERTY OLVARA_TEST_PROGRAMS)
    foreach(_program IN LISTS _programs)
        get_target_property(_tests ${_program} OLVARA_TESTS)
        set(_objects)
        foreach(_test IN LISTS _tests)
            list(APPEND _objects $<TARGET_OBJECTS:${_test}>)
        endforeach()
        add_custom_command(TARGET ${_program} POST_BUILD
            COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/check-test-symbols ${_objects}
            COMMAND_EXPAND_LISTS VERBATIM)
    endforeach()
endfunction()
