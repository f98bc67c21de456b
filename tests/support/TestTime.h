#pragma once

// CTest ends a test program at its time limit without a word of where it was, and on a busy machine a
// peer (node, a bridge in a namespace of its own, a gateway) may take many seconds to start or answer.
// A wait for something that is bound to come (a line, a port, an answer, a program's end) may take
// what the test has left (OlvaraTest::timeLeft()): the wait that fails, fails first, and its test says
// what it was waiting for. Waits that expect nothing to come keep their own bounds.

#include "support/TestMain.h"

#include <QTest>

namespace OlvaraTest {

// Runs the event loop until `done` answers true, within the test's time; whether it did.
template <class Done> bool waitFor(Done done)
{
    return QTest::qWaitFor(done, timeLeft());
}

} // namespace OlvaraTest
