#pragma once

// A log line that peers can make the endpoint repeat without end: at most `burst` of them in each
// `interval` are logged at their level, the first after a pause with how many were left out since
// the last one logged; the rest go to debug.

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QString>

#include <chrono>

class QuietLog
{
public:
    // For info lines: a few clients starting at once are all seen.
    static constexpr int infoBurst = 20;

    QuietLog(QtMsgType type, int burst = 1) : m_type(type), m_burst(burst) {}

    void log(const QLoggingCategory &category, std::chrono::milliseconds interval, const QString &text);

private:
    QtMsgType m_type;
    int m_burst;
    QElapsedTimer m_windowStarted;
    int m_inWindow = 0;
    qint64 m_leftOut = 0;
};
