#pragma once

// What both cases of the chat path benchmark share: the chunks' text and frames, waiting on the
// event loop, and the median and 99th percentile.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <vector>

namespace bench {

inline QString piece(int i)
{
    return QStringLiteral("tok%1 ").arg(i, 4, 10, QLatin1Char('0'));
}

// The index of the piece `text` begins with, or -1.
inline int pieceIndex(const QString &text)
{
    bool ok = false;
    const int index = text.mid(3, 4).toInt(&ok);
    return text.startsWith(QLatin1String("tok")) && ok ? index : -1;
}

inline bool waitUntil(const std::function<bool()> &done, int timeoutMs = 60000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// As waitUntil, asleep in the event loop between events as the bridge is: what the code under test
// waits for (a held message, a timer) costs no instructions of the wait's own.
inline bool waitAsleep(const std::function<bool()> &done, int timeoutMs = 60000)
{
    const QDeadlineTimer deadline(timeoutMs);
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

struct Stats
{
    double median = 0;
    double p99 = 0;
};

inline Stats stats(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        return values[std::min(values.size() - 1, size_t(q * double(values.size() - 1) + 0.5))];
    };
    return {at(0.5), at(0.99)};
}

// The chunk frames exactly as the bridge builds them.
inline QList<QString> chunkFrames(int chunks)
{
    QList<QString> frames;
    QString accumulated;
    for (int i = 0; i < chunks; ++i) {
        accumulated += piece(i);
        const QJsonObject frame{
            {QStringLiteral("type"), QStringLiteral("chat_stream_chunk")},
            {QStringLiteral("reply_to"), QStringLiteral("00000000-0000-0000-0000-000000000000")},
            {QStringLiteral("delta"), piece(i)},
            {QStringLiteral("accumulated"), accumulated},
            {QStringLiteral("appUserId"), QStringLiteral("companion-user")}};
        frames.append(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
    }
    return frames;
}

// The end-to-end case (EndToEnd.cpp): `bench_chat_path e2e [chunks] [rounds] [spacing µs]`.
int runEndToEnd(const QStringList &args);
int runGateway(const QStringList &args);

} // namespace bench
