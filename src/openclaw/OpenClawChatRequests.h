#pragma once
// The owner of the link's chat requests: the table of waiting "chat.send" requests (one at a time),
// each with its OpenClawChatRun, and the bound on how long a request may go without news of its
// answer. A message is sent only once its session has no run under way and has had none for a
// moment: the gateway then runs it at once under its idempotency key, which ties the answer to it.
// Sent while the gateway is busy, it would be queued and answered in a run that nothing ties to it.

#include "openclaw/OpenClawChatRun.h"
#include "openclaw/OpenClawLinkSettings.h"
#include "openclaw/OpenClawRunEvent.h"
#include "openclaw/OpenClawSessionRuns.h"
#include "platform/Error.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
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
    // Sends one "chat.send" on the session "agent:<agentId>:main" once the session is free;
    // `completion` runs once, never from inside this call.
    void send(const QString &userMessage, const QString &agentId, StreamDeltaHandler onDelta,
              ChatCompletion completion);
    // The link is signed in, `gatewayRestarted` when the gateway started since the last link.
    void signedIn(bool gatewayRestarted);
    // One run event as the connection received it.
    void feed(const QString &event, const QJsonObject &payload);
    // Every waiting request fails with `error` (the socket went); the runs counted stay so.
    void failAll(const Error &error);

private:
    struct PendingRequest
    {
        ChatCompletion completion;
        StreamDeltaHandler onDelta;
        QString message;
        QTimer *bound = nullptr;   // from the send
        QTimer *ceiling = nullptr; // while held
        std::shared_ptr<OpenClawChatRun> run;
        bool sent = false;
    };

    // Sends the held request when its session is free, or (re)arms m_release for when it may be.
    void sendWhenFree();
    void sendNow(PendingRequest &request);
    // Asks the gateway to say when `runId` is wholly done (at most `wait`), then looks again.
    void askWhenDone(const QString &runId, std::chrono::milliseconds wait);
    void handleAnswer(const QString &id, const QJsonObject &frame, bool ok);
    void boundReached(const QString &id);
    // The one place where a request ends, however it ends.
    void finishRequest(const QString &id, Result<QString> result);
    void applyRunOutput(const std::shared_ptr<OpenClawChatRun> &run, OpenClawChatRun::Output output);

    OpenClawGatewayCalls &m_calls;
    OpenClawLinkSettings m_settings;
    QHash<QString, PendingRequest> m_pending; // by idempotency key
    OpenClawSessionRuns m_sessionRuns;
    QTimer *m_release = nullptr; // one for all: one request waits at a time
    QString m_askedRun;          // "agent.wait" asked about it, no answer yet
    QString m_doneRun;           // the gateway has said it is wholly done
};
