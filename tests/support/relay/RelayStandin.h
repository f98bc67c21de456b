#pragma once

// A stand-in for the relay service on 127.0.0.1: accounts (register, login, password reset with a
// code it announces), pairing codes and bridge tokens, "/ws/bridge" with the token checked, the
// memory calls, scripted replies to the tools' requests, and a companion side that sends
// "chat_message" to the connected bridge and reports the streamed reply. Used by the tests and by
// the relay-standin tool. Given a data file, it keeps its accounts and bridge tokens across restarts.

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

class RelayStandin : public QObject
{
    Q_OBJECT
public:
    struct RecordedRequest
    {
        QString method;
        QString path;                   // without the query
        QString query;                  // as sent, still percent-encoded
        QMap<QString, QString> headers; // lower-case names
        QByteArray body;
    };

    struct ScriptedReply
    {
        int status = 200;
        QByteArray body;
        QMap<QString, QString> headers;
    };

    explicit RelayStandin(QObject *parent = nullptr);
    ~RelayStandin() override;

    // Listens on 127.0.0.1 only; port 0 picks a free one.
    bool listen(quint16 port = 0);
    // Stops listening and drops every connection (bridges see the link fail); accounts, tokens and
    // memory are kept, so listen() again acts as a restart.
    void close();
    bool isListening() const;
    quint16 port() const { return m_port; }
    QString host() const; // "127.0.0.1:<port>", the form of the "relayHost" setting
    QString errorString() const { return m_errorString; }

    // Keeps the accounts (a digest of each password, the token, the memory files) and the bridge
    // tokens in `path`, mode 0600: read now, written after every change, so that a stand-in started
    // again with the same file accepts what an earlier one issued. Pairing and reset codes are not
    // kept. False, with errorString(), when the file is there but not one of ours: it is left as it
    // is and nothing is written to it.
    bool setDataFile(const QString &path);

    // State.
    // Returns the account token.
    QString addAccount(const QString &email, const QString &password);
    QString accountToken(const QString &email) const;
    void addBridgeToken(const QString &token);
    // A code as the phone app shows it, accepted once by "/api/pair/verify" for `email`'s account.
    void addPairingCode(const QString &code, const QString &email = {});
    QJsonValue storedMemory(const QString &email, const QString &memoryId = QStringLiteral("global")) const;

    // Replies for the tools' requests.
    void setNotificationResult(const QString &result) { m_notificationResult = result; }
    void setMemoryReadResult(const QString &result) { m_memoryReadResult = result; }
    void setMemoryWriteResult(const QString &result) { m_memoryWriteResult = result; }
    void setAnswerToolRequests(bool answer) { m_answerToolRequests = answer; }
    void setAnswerPings(bool answer) { m_answerPings = answer; }

    // Overrides the normal answer for one method and path (e.g. an error body or a redirect).
    void setScriptedReply(const QString &method, const QString &path, const ScriptedReply &reply);
    void clearScriptedReplies() { m_scripted.clear(); }
    QList<RecordedRequest> requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }

    // The bridge side.
    int bridgeCount() const;
    // Every connection attempt that reached "/ws/bridge", with the token as the relay decoded it.
    QStringList attemptedTokens() const { return m_attemptedTokens; }
    // Sends to every connected bridge; false when none is connected.
    bool sendToBridge(const QJsonObject &message);
    bool sendTextToBridge(const QString &text);
    bool sendBinaryToBridge(const QByteArray &data);
    // Closes every bridge link with a close frame carrying `reason`.
    void closeBridges(const QString &reason = QStringLiteral("closed by the relay"));

    // Companion side: sends a "chat_message" and returns its id (empty when no bridge is connected).
    QString sendChatMessage(const QString &text, const QString &backendId = {},
                            const QString &kioskSessionId = {});
    void setAppUserId(const QString &appUserId) { m_appUserId = appUserId; }
    QString appUserId() const { return m_appUserId; }

Q_SIGNALS:
    void bridgeConnected(const QString &token);
    void bridgeDisconnected();
    // Every text frame a bridge sent (pings included), as text and as the JSON object it holds.
    void bridgeText(const QString &text);
    void bridgeMessage(const QJsonObject &message);
    void pingReceived(qint64 timestamp);
    void chatStreamChunk(const QString &replyTo, const QString &delta, const QString &accumulated);
    void chatStreamEnd(const QString &replyTo, const QString &content);
    void chatResponse(const QString &replyTo, const QString &content);
    void resetCodeIssued(const QString &email, const QString &code);
    void pairingCodeIssued(const QString &email, const QString &code);
    void bridgePaired(const QString &bridgeId, const QString &bridgeName);
    void httpRequest(const QString &method, const QString &path);

private:
    struct Account
    {
        QByteArray salt;
        QByteArray passwordDigest;
        QString token;
        QString userId;
        QMap<QString, QJsonValue> memory;
    };
    struct PendingReset
    {
        QString code;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void handleHttp(QTcpSocket *socket, const RecordedRequest &request);
    void handleWebSocketUpgrade(QTcpSocket *socket, const RecordedRequest &request);
    void onBridgeConnected();
    void onBridgeText(QWebSocket *bridge, const QString &text);
    ScriptedReply route(const RecordedRequest &request);
    QString emailForBearer(const RecordedRequest &request) const;
    void writeReply(QTcpSocket *socket, const ScriptedReply &reply);
    static ScriptedReply jsonReply(int status, const QJsonObject &body);
    static ScriptedReply errorReply(int status, const QString &message);
    void setPassword(Account &account, const QString &password);
    static bool passwordMatches(const Account &account, const QString &password);
    bool load();
    void save();
    static QString randomToken();
    static QString randomDigits(int count);

    QTcpServer *m_server = nullptr;
    QWebSocketServer *m_webSocketServer = nullptr;
    quint16 m_port = 0;
    QString m_errorString;
    QString m_dataFile;

    QHash<QString, Account> m_accounts;     // by email
    QHash<QString, QString> m_resetCodes;   // email → code
    QHash<QString, QString> m_pairingCodes; // code → email (empty: any account)
    QHash<QString, QString> m_bridgeTokens; // token → bridge id
    QStringList m_memoryFacts;
    QString m_appUserId = QStringLiteral("companion-user");
    QString m_notificationResult = QStringLiteral("delivered");
    QString m_memoryReadResult;
    QString m_memoryWriteResult = QStringLiteral("stored");
    bool m_answerToolRequests = true;
    bool m_answerPings = true;

    QHash<QString, ScriptedReply> m_scripted; // "METHOD path"
    QList<RecordedRequest> m_requests;
    QStringList m_attemptedTokens;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<QPointer<QWebSocket>> m_bridges;
    QList<QPointer<QTcpSocket>> m_upgrading; // handed to the WebSocket server, handshake pending
    QHash<QString, QString> m_accumulated;   // reply_to → text so far (for the companion side)
};
