#pragma once
// One relay chat message on its way to an answer: finds the person's text, decides kiosk mode and
// the road (the gateway WebSocket or a registered backend), streams the answer back through the
// relay and closes with exactly one "chat_stream_end" or one "chat_response". All it sends goes
// through its host.

#include "bridge/ChatTurnHost.h"
#include "core/AgentBackend.h"
#include "core/RelayMessage.h"

#include <QObject>
#include <QString>

#include <memory>

class OpenClawClient;
class OpenClawWebSocket;

class ChatTurn : public QObject
{
    Q_OBJECT

public:
    // The gateway's two roads: the WebSocket of the fast path, and the client that names its agent.
    struct Gateway
    {
        OpenClawWebSocket *webSocket = nullptr;
        std::shared_ptr<const OpenClawClient> client;
    };

    // `host` outlives the turn (it is the turn's parent or above it) and every stream callback the
    // turn leaves on the gateway WebSocket.
    ChatTurn(ChatTurnHost *host, Gateway gateway, const RelayMessage &message, const QString &id,
             const QString &appUserId, QObject *parent);

    QString id() const { return m_id; }
    void run();
    // Chooses the road; run again by a turn that waited for the gateway WebSocket.
    void route();

    // The fixed instructions for a public kiosk assistant.
    static QString kioskSystemPrompt();
    // The text sent over the gateway WebSocket, built from the person's last message.
    static QString fastPathPrompt(bool kiosk, const QString &systemText, const QString &userText);

Q_SIGNALS:
    // The closing message has been sent; the turn is deleted next.
    void finished(const QString &messageId, bool succeeded);

private:
    void runFastPath();
    // A backend still starting is asked once it has started (or failed to), or when the host's
    // limit has passed.
    void waitForStart(const AgentBackendPtr &backend);
    void runRegistryPath(const AgentBackendPtr &backend);
    void onChunk(const ChatChunk &chunk);
    void onStreamFinished(const std::optional<Error> &error);

    void succeed(const QString &content);
    // Logs "Chat failed for …" and sends the error reply.
    void fail(const Error &error);
    void end(const Result<QString> &answer);

    ChatTurnHost *m_host;
    Gateway m_gateway;
    RelayMessage m_message;
    QString m_id;
    QString m_loggableId; // the relay's id, as it may stand in a log line
    QString m_appUserId;
    QList<QMap<QString, QString>> m_conversation;
    QString m_userText;
    bool m_kiosk = false;
    QString m_agentId;
    QString m_accumulated;
    QString m_finalText;
    // Held until the turn ends: a backend dropped from the registry meanwhile must still finish it.
    AgentBackendPtr m_backend;
    bool m_ended = false;
};
