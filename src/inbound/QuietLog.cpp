/*
 * Limits a repeated log line per fixed window: the window restarts at the first call after
 * `interval` has passed, and the count of lines logged at full level starts again from zero.
 */
#include "inbound/QuietLog.h"

void QuietLog::log(const QLoggingCategory &category, std::chrono::milliseconds interval, const QString &text)
{
    if (!m_windowStarted.isValid() || m_windowStarted.hasExpired(interval.count())) {
        m_windowStarted.start();
        m_inWindow = 0;
    }
    // Past the burst, the line is counted for the next full-level line and written only at debug.
    if (m_inWindow >= m_burst) {
        ++m_leftOut;
        qCDebug(category, "%s", qUtf8Printable(text));
        return;
    }
    ++m_inWindow;
    QByteArray line = text.toUtf8();
    if (m_leftOut > 0)
        line += " (" + QByteArray::number(m_leftOut) + " more since the last " +
                (m_type == QtWarningMsg ? "warning" : "line") + ")";
    m_leftOut = 0;
    switch (m_type) {
    case QtWarningMsg:
        qCWarning(category, "%s", line.constData());
        break;
    case QtInfoMsg:
        qCInfo(category, "%s", line.constData());
        break;
    default:
        qCDebug(category, "%s", line.constData());
        break;
    }
}
