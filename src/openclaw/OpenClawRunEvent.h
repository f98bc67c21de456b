#pragma once
// One "agent" or "chat" event of the gateway with the fields that the link's readers go by, read
// once: every operator connection receives every run's events, and each passes the session's
// count, the waiting request and the table of runs seen.

#include <QJsonObject>
#include <QString>

struct OpenClawRunEvent
{
    OpenClawRunEvent(const QString &name, const QJsonObject &payload);

    QString name; // "agent" or "chat"
    bool chat = false;
    QJsonObject payload;
    QString runId;
    QString sessionKey;
    QString session; // the session key in lower case, as sessions are told apart
    QString state;   // of a "chat" event
    QString stream;
    QString phase; // of a "lifecycle" stream
    QString text;  // the whole text so far, if the event carries one
};
