#pragma once

// The one interface through which every agent backend answers chat turns, and the values that
// travel through it: requests, streamed chunks, connection states, failures and the backend's card.

#include "platform/Error.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

struct BackendConnectionState
{
    enum Kind { Disconnected, Connecting, Connected, Error };
    Kind kind = Disconnected;
    QString message; // only for Error

    static BackendConnectionState disconnected() { return {Disconnected, {}}; }
    static BackendConnectionState connecting() { return {Connecting, {}}; }
    static BackendConnectionState connected() { return {Connected, {}}; }
    static BackendConnectionState error(const QString &message) { return {Error, message}; }

    bool operator==(const BackendConnectionState &other) const
    {
        return kind == other.kind && (kind != Error || message == other.message);
    }
};
Q_DECLARE_METATYPE(BackendConnectionState)

struct LLMMessage
{
    QString role;
    QString content;

    QJsonObject toJson() const;
    static std::optional<LLMMessage> fromJson(const QJsonValue &json);
    bool operator==(const LLMMessage &other) const = default;
};

struct ChatRequest
{
    QList<LLMMessage> messages;
    std::optional<double> temperature;
    std::optional<int> maxTokens;
    bool stream = true;
};

struct ChatChunk
{
    enum Kind { Delta, Final, Failure };
    Kind kind = Delta;
    QString text;
    ::Error error; // only for Failure

    static ChatChunk delta(const QString &text) { return {Delta, text, {}}; }
    static ChatChunk final_(const QString &text) { return {Final, text, {}}; }
    static ChatChunk failure(const ::Error &error) { return {Failure, {}, error}; }
};
Q_DECLARE_METATYPE(ChatChunk)

class BackendError
{
public:
    enum Kind { EndpointUnreachable, InvalidResponse, TransportError, NotStarted, Cancelled };
    static inline const QString domain = QStringLiteral("BackendError");

    static ::Error endpointUnreachable(const QString &detail);
    static ::Error invalidResponse(const QString &detail);
    static ::Error transportError(const ::Error &underlying);
    static ::Error transportError(const QString &underlyingDescription);
    static ::Error notStarted();
    static ::Error cancelled();
};

struct ActionParam
{
    QString type;
    std::optional<QString> description;
    std::optional<bool> required;
    std::optional<QStringList> options;

    QJsonObject toJson() const;
    static std::optional<ActionParam> fromJson(const QJsonValue &json);
    bool operator==(const ActionParam &other) const = default;
};

struct AgentAction
{
    QString id;
    QString description;
    std::optional<QMap<QString, ActionParam>> params;

    QJsonObject toJson() const;
    static std::optional<AgentAction> fromJson(const QJsonValue &json);
    bool operator==(const AgentAction &other) const = default;
};

struct AgentCard
{
    enum class CardSource { Bridge, External };

    QString agentId;
    QString displayName;
    QString version;
    CardSource source = CardSource::Bridge;
    QStringList capabilities;
    std::optional<QList<AgentAction>> actions;

    QJsonObject toJson() const;
    static std::optional<AgentCard> fromJson(const QJsonValue &json);
    bool operator==(const AgentCard &other) const = default;
};

// One chat turn's answer. The producer yields deltas, then finishes (normally or with an error)
// exactly once; emission is always queued to the event loop, so a consumer may connect after
// `streamChat()` returned. The stream deletes itself after `finished`.
class ChatStream : public QObject
{
    Q_OBJECT
public:
    explicit ChatStream(QObject *parent = nullptr);

    void yieldDelta(const QString &text);
    void yieldFinal(const QString &text); // yields the final chunk and ends the stream
    void finish();                        // ends without a final chunk
    void fail(const ::Error &error);      // ends with an error
    bool isFinished() const { return m_finished; }

Q_SIGNALS:
    void chunk(const ChatChunk &chunk);
    void finished(const std::optional<::Error> &error);

private:
    void end(const std::optional<::Error> &error);
    bool m_finished = false;
};

// Holds a backend's current state; new subscribers get the current state at once, then each change.
class BackendStatePublisher : public QObject
{
    Q_OBJECT
public:
    explicit BackendStatePublisher(QObject *parent = nullptr);

    BackendConnectionState state() const { return m_state; }
    void setState(const BackendConnectionState &state);
    QMetaObject::Connection subscribe(QObject *context,
                                      std::function<void(const BackendConnectionState &)> handler);

Q_SIGNALS:
    void stateChanged(const BackendConnectionState &state);

private:
    BackendConnectionState m_state;
};

class AgentBackend
{
public:
    virtual ~AgentBackend() = default;

    virtual QString backendId() const = 0;
    virtual QString displayName() const = 0;
    virtual AgentCard agentCard() const = 0;
    virtual BackendStatePublisher *statePublisher() = 0;
    // Runs `done` exactly once on the main thread.
    virtual void connect(std::function<void(Result<void>)> done) = 0;
    virtual void disconnect(std::function<void()> done) = 0;
    virtual ChatStream *streamChat(const ChatRequest &request) = 0;
};

using AgentBackendPtr = std::shared_ptr<AgentBackend>;
