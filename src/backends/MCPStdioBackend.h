#pragma once

// The agent backend for a local MCP server run as a child process: newline-delimited JSON-RPC on
// the child's standard input and output; one call of the server's chat tool answers each turn.

#include "backends/MCPClientMessages.h"
#include "core/AgentBackend.h"

#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QObject>

#include <chrono>

class QProcess;
class QTimer;

class MCPStdioBackend : public QObject, public AgentBackend
{
    Q_OBJECT
public:
    struct Config
    {
        QString command; // path of the executable; never looked up in PATH
        QStringList arguments;
        std::optional<QString> workingDirectory;
        QMap<QString, QString> environment; // set over the bridge's own environment
        QString displayName;
        std::optional<QString> chatToolName;

        bool operator==(const Config &other) const = default;
        QJsonObject toJson() const;
        static Result<Config> fromJson(const QJsonValue &json);
    };

    explicit MCPStdioBackend(const Config &config, QObject *parent = nullptr);
    ~MCPStdioBackend() override; // a running child is stopped with the backend

    // "mcp-stdio:" + the command.
    static QString makeBackendId(const Config &config)
    {
        return QStringLiteral("mcp-stdio:") + config.command;
    }

    QString backendId() const override { return m_backendId; }
    QString displayName() const override { return m_config.displayName; }
    AgentCard agentCard() const override { return m_agentCard; }
    BackendStatePublisher *statePublisher() override { return m_state; }
    // Starts the child (after stopping one that still runs) and sets up the MCP session.
    void connect(std::function<void(Result<void>)> done) override;
    // Closes the child's input, asks it to end, kills it after `terminateGrace`; waiting requests
    // fail with "Request cancelled".
    void disconnect(std::function<void()> done) override;
    ChatStream *streamChat(const ChatRequest &request) override;

    const Config &config() const { return m_config; }
    std::optional<QString> discoveredChatTool() const { return m_discoveredChatTool; }
    qint64 nextRequestId() const { return m_nextRequestId; }
    qint64 processId() const;

    // The longest line read from the child; a longer one fails the waiting requests and is skipped.
    static constexpr qsizetype maxLineSize = 16 * 1024 * 1024;

    // How much of a start failure's text is logged and shown.
    static constexpr qsizetype failureLogLength = 200;

    // Time limits; tests shorten them.
    std::chrono::milliseconds setupRequestTimeout{30 * 1000};
    std::chrono::milliseconds chatRequestTimeout{300 * 1000};
    std::chrono::milliseconds terminateGrace{3 * 1000};

private:
    using ResponseHandler = std::function<void(Result<JSONRPCResponse>)>;
    struct Pending
    {
        ResponseHandler done;
        QTimer *timer = nullptr;
    };

    void sendRequest(const QString &method, const std::optional<JSONValue> &params,
                     std::chrono::milliseconds timeout, ResponseHandler done);
    std::optional<Error> writeLine(const QByteArray &compactJson);
    void readOutput(QProcess *process);
    void handleResponseLine(const QByteArray &line);
    void resolve(const JSONRPCId &id, const Result<JSONRPCResponse> &result);
    void failAllPending(const Error &error);
    void childOutputEnded(QProcess *process);
    void runSetup(std::function<void(Result<void>)> done);
    void setupFailed(const Error &error, std::function<void(Result<void>)> done);
    void stopChild(std::function<void()> stopped);

    Config m_config;
    QString m_backendId;
    AgentCard m_agentCard;
    BackendStatePublisher *m_state;
    QProcess *m_process = nullptr;
    QByteArray m_readBuffer;
    bool m_skippingLine = false; // the rest of a line over maxLineSize is read away
    QHash<JSONRPCId, Pending> m_pending;
    qint64 m_nextRequestId = 1;
    std::optional<QString> m_discoveredChatTool;
    std::function<void(Result<void>)> m_launching; // the connect() whose child has not started yet
    bool m_destroying = false;
};
