#pragma once
// How many messages each session has queued and not started yet, as far as one operator connection
// can tell: a busy session answers a queued message with an empty "chat" final, and starts a run
// (with a fresh id) for the next one when the current run ends. A turn that collects several
// messages starts one run for all; the count is cleared once the session falls quiet.

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>

class OpenClawSessionQueue
{
public:
    // One "agent" or "chat" event. True when it ends a run (the session may fall quiet now).
    bool feed(const QString &event, const QJsonObject &payload);
    // No run started on the session for a while after its last one ended.
    void quiet(const QString &sessionKey)
    {
        m_queued.remove(sessionKey.toLower());
        m_unclaimedStart.remove(sessionKey.toLower());
    }
    int queued(const QString &sessionKey) const { return m_queued.value(sessionKey.toLower()); }

private:
    QHash<QString, int> m_queued;                   // by session key, lower case
    QHash<QString, QElapsedTimer> m_lastEnd;        // of a run on the session
    QHash<QString, QElapsedTimer> m_unclaimedStart; // a run that started then with nothing queued
    QSet<QString> m_started;                        // run ids seen starting (or queued), lately
    QList<QString> m_order;                         // of m_started, oldest first
    void remember(const QString &runId);
};
