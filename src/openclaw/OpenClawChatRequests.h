#pragma once
// The owner of the link's chat requests: the table of waiting "chat.send" requests (one at a time),
// each with its OpenClawChatRun, the bound on how long a request may go without news of its
// answer, and the readings of the session's history that tie a queued message's answer to it. A
// message given up while queued is forgotten: its run, started from the gateway's queue, is not one
// this client can stop, and its answer goes to nobody.

#include "openclaw/OpenClawChatRun.h"
#include "openclaw/OpenClawLinkSettings.h"
#include "openclaw/OpenClawRunEvent.h"
#include "openclaw/OpenClawSessionQueue.h"
#include "openclaw/RecentRunIds.h"
#include "platform/Error.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class OpenClawGatewayCalls;
class QTimer;

class OpenClawChatRequests : public QObject
{
    Q_OBJECT

public:
    using ChatCompletion = std::function<void(Result<QString>)>;
    using StreamDeltaHandler = std::function<void(const QString &delta, const QString &accumulated)>;

    // `calls` outlives this object.
    OpenClawChatRequests(OpenClawGatewayCalls &calls, const OpenClawLinkSettings &settings,
                         QObject *parent = nullptr);

    // Holds from the next use of each value (a bound already running keeps its length).
    void setSettings(const OpenClawLinkSettings &settings) { m_settings = settings; }

    bool isBusy() const { return !m_pending.isEmpty(); }
    // Sends one "chat.send" on the session "agent:<agentId>:main"; `completion` runs once, never
    // from inside this call.
    void send(const QString &userMessage, const QString &agentId, StreamDeltaHandler onDelta,
              ChatCompletion completion);
    // The link is signed in (maybe to a gateway that has just started).
    void signedIn();
    // One run event as the connection received it.
    void feed(const QString &event, const QJsonObject &payload);
    // Every waiting request fails with `error` (the socket went).
    void failAll(const Error &error);

private:
    struct PendingRequest
    {
        ChatCompletion completion;
        StreamDeltaHandler onDelta;
        QTimer *bound = nullptr;
        QTimer *ceiling = nullptr; // made once the message is queued
        QElapsedTimer sent;
        std::shared_ptr<OpenClawChatRun> run;
    };

    void handleAnswer(const QString &id, const QJsonObject &frame, bool ok);
    void boundReached(const QString &id, bool ceiling);
    // The one place where a request ends, however it ends.
    void finishRequest(const QString &id, Result<QString> result);
    void applyRunOutput(const std::shared_ptr<OpenClawChatRun> &run, OpenClawChatRun::Output output);
    void readHistory(const std::weak_ptr<OpenClawChatRun> &run, int limit);
    bool isLive(const OpenClawChatRun *run) const;
    void sessionEvent(const OpenClawRunEvent &event);
    // The request's message was queued by its busy session.
    void queued(PendingRequest &request);
    // The gateway's first history read after its start is slow (seconds, and it holds the gateway
    // up meanwhile): once a message is queued, one short read starts it while the runs ahead go on,
    // so that the reading that ties the answer finds it done. Not at sign-in: most sessions never
    // queue, and the gateway would stall for every client right after it.
    void warmHistory(const QString &sessionKey);

    OpenClawGatewayCalls &m_calls;
    OpenClawLinkSettings m_settings;
    QHash<QString, PendingRequest> m_pending; // by request id
    // Runs seen on this link or owned by earlier requests: a later request never follows one of them.
    RecentRunIds m_knownRuns;
    OpenClawSessionQueue m_sessionQueue;
    bool m_historyWarm = false; // a history read was made since the sign-in
};
