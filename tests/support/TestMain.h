#pragma once

// The Qt Test programs of one folder are linked into one executable. Each test's QTEST_MAIN (and
// QTEST_GUILESS_MAIN, QTEST_APPLESS_MAIN) registers the test under its source file's name instead
// of defining main(); the folder's main (TestMain.cpp) runs the test named by its first argument.
// The body is Qt's own, so each test starts exactly as it would as a program of its own.

#include <QtTest/qtest.h>

namespace OlvaraTest {
using Run = int (*)(int argc, char *argv[]);
bool add(const char *sourceFile, Run run);
// Milliseconds left of the time CTest gives the program, less a margin to report a failure and clean
// up (support/TestTime.h).
int timeLeft();
} // namespace OlvaraTest

#undef QTEST_MAIN_WRAPPER
#define QTEST_MAIN_WRAPPER(TestObject, ...)                                                                  \
    static int olvaraRunTest(int argc, char *argv[])                                                         \
    {                                                                                                        \
        TESTLIB_SELFCOVERAGE_START(#TestObject)                                                              \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                                   \
        __VA_ARGS__                                                                                          \
        TestObject tc;                                                                                       \
        QTEST_SET_MAIN_SOURCE_PATH                                                                           \
        return QTest::qExec(&tc, argc, argv);                                                                \
    }                                                                                                        \
    static const bool olvaraTestAdded = OlvaraTest::add(__FILE__, olvaraRunTest);
