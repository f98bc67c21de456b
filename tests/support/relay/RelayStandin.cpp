/*
 * Plays the relay service for tests on a loopback port, answering plain HTTP and accepting bridge
 * WebSocket connections on one TCP server. onReadyRead() peeks at each socket until a full request
 * head and body are present. It then either hands the socket to the WebSocket server (only for
 * /ws/bridge with a known bridge token) or routes it through handleHttp(). handleHttp() prefers a
 * scripted reply and otherwise falls back to route(), which implements accounts, memory, password
 * reset and pairing. Accounts and bridge tokens may be persisted to a JSON data file through
 * load() and save(). Bridge messages are parsed in onBridgeText(), which re-emits them as signals
 * and can answer pings and tool requests.
 */
#include "RelayStandin.h"

#include "platform/AtomicFileWriter.h"
#include "support/http/HttpRequestHead.h"

#include <QDateTime>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketServer>

namespace {
// Caps how much unparsed data a socket may hold before its request head is complete, 64 KiB.
const int kMaxHeaderBytes = 64 * 1024;
// Written into every saved file and required to match on load.
const int kDataVersion = 1;
// Enough to make a copied data file slow to guess from; a stand-in signs in rarely.
const int kPasswordRounds = 20000;

// Statuses not listed still get a valid status line, with the phrase "Status".
QString reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return QStringLiteral("OK");
    case 201:
        return QStringLiteral("Created");
    case 204:
        return QStringLiteral("No Content");
    case 301:
        return QStringLiteral("Moved Permanently");
    case 302:
        return QStringLiteral("Found");
    case 307:
        return QStringLiteral("Temporary Redirect");
    case 308:
        return QStringLiteral("Permanent Redirect");
    case 400:
        return QStringLiteral("Bad Request");
    case 401:
        return QStringLiteral("Unauthorized");
    case 404:
        return QStringLiteral("Not Found");
    case 405:
        return QStringLiteral("Method Not Allowed");
    case 409:
        return QStringLiteral("Conflict");
    case 500:
        return QStringLiteral("Internal Server Error");
    default:
        return QStringLiteral("Status");
    }
}

// A missing or non-string value yields an empty string, which callers treat as absent.
QString stringField(const QJsonObject &json, const char *key)
{
    return json.value(QLatin1String(key)).toString();
}
} // namespace

RelayStandin::RelayStandin(QObject *parent)
    : QObject(parent), m_server(new QTcpServer(this)),
      m_webSocketServer(
          new QWebSocketServer(QStringLiteral("relay-standin"), QWebSocketServer::NonSecureMode, this))
{
    // One TCP server serves both HTTP and WebSocket clients; the WebSocket server only ever
    // receives sockets handed to it after an upgrade request.
    connect(m_server, &QTcpServer::newConnection, this, &RelayStandin::onNewConnection);
    connect(m_webSocketServer, &QWebSocketServer::newConnection, this, &RelayStandin::onBridgeConnected);
}

RelayStandin::~RelayStandin()
{
    close();
}

bool RelayStandin::listen(quint16 port)
{
    // Binds to loopback only; passing port 0 lets the system choose a free port.
    if (!m_server->listen(QHostAddress::LocalHost, port)) {
        m_errorString = m_server->errorString();
        return false;
    }
    // Kept separately so host() still reports the port after close().
    m_port = m_server->serverPort();
    return true;
}

void RelayStandin::close()
{
    m_server->close();
    // Our slots are disconnected first so the per-bridge disconnected handler does not run during
    // teardown. Listeners get a single bridgeDisconnected below instead of one per bridge.
    for (const QPointer<QWebSocket> &bridge : std::as_const(m_bridges)) {
        if (bridge) {
            bridge->disconnect(this);
            bridge->abort();
            bridge->deleteLater();
        }
    }
    if (!m_bridges.isEmpty())
        Q_EMIT bridgeDisconnected();
    m_bridges.clear();
    // Keys are copied out because the loop must not iterate m_buffers while disconnecting its
    // sockets.
    const QList<QTcpSocket *> sockets = m_buffers.keys();
    for (QTcpSocket *socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    m_buffers.clear();
    // std::exchange empties the list before the sockets are aborted; QPointer skips sockets the
    // WebSocket server has already deleted.
    for (const QPointer<QTcpSocket> &socket : std::exchange(m_upgrading, {})) {
        if (socket)
            socket->abort();
    }
}

bool RelayStandin::isListening() const
{
    return m_server->isListening();
}

QString RelayStandin::host() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

// Adding an existing email replaces its password but keeps its token and user id, so a token
// handed out earlier stays valid.
QString RelayStandin::addAccount(const QString &email, const QString &password)
{
    Account &account = m_accounts[email];
    setPassword(account, password);
    if (account.token.isEmpty()) {
        account.token = randomToken();
        account.userId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    }
    save();
    return account.token;
}

void RelayStandin::setPassword(Account &account, const QString &password)
{
    // A 64-hex-character token cut to 32 characters decodes to a 16-byte salt, drawn fresh on
    // every password change.
    account.salt = QByteArray::fromHex(randomToken().left(32).toLatin1());
    account.passwordDigest = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(),
                                                                account.salt, kPasswordRounds, 32);
}

bool RelayStandin::passwordMatches(const Account &account, const QString &password)
{
    const QByteArray digest = QPasswordDigestor::deriveKeyPbkdf2(
        QCryptographicHash::Sha256, password.toUtf8(), account.salt, kPasswordRounds, 32);
    // An account with no stored digest never matches, whatever password is given.
    return !account.passwordDigest.isEmpty() && digest == account.passwordDigest;
}

// On a failed load the path is cleared, so later save() calls keep the state in memory and leave
// the unreadable file untouched.
bool RelayStandin::setDataFile(const QString &path)
{
    m_dataFile = path;
    if (load())
        return true;
    m_dataFile.clear();
    return false;
}

bool RelayStandin::load()
{
    QFile file(m_dataFile);
    // A file that does not exist yet is a valid empty start; save() creates it later.
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        m_errorString = QStringLiteral("Cannot read %1: %2").arg(m_dataFile, file.errorString());
        return false;
    }
    const QJsonObject data = QJsonDocument::fromJson(file.readAll()).object();
    if (data.value(QStringLiteral("version")).toInt() != kDataVersion) {
        m_errorString = QStringLiteral("%1 is not a relay stand-in data file of version %2")
                            .arg(m_dataFile)
                            .arg(kDataVersion);
        return false;
    }
    // Entries are gathered into local maps first, so a bad entry anywhere leaves the current
    // accounts and tokens unchanged.
    QHash<QString, Account> accounts;
    for (const QJsonValue &value : data.value(QStringLiteral("accounts")).toArray()) {
        const QJsonObject entry = value.toObject();
        Account account;
        account.salt = QByteArray::fromBase64(stringField(entry, "salt").toLatin1());
        account.passwordDigest = QByteArray::fromBase64(stringField(entry, "passwordDigest").toLatin1());
        account.token = stringField(entry, "token");
        account.userId = stringField(entry, "userId");
        const QJsonObject memory = entry.value(QStringLiteral("memory")).toObject();
        for (auto it = memory.constBegin(); it != memory.constEnd(); ++it)
            account.memory.insert(it.key(), it.value());
        const QString email = stringField(entry, "email");
        // Every account must carry an email, a token and a password digest, or the whole file is
        // rejected.
        if (email.isEmpty() || account.token.isEmpty() || account.passwordDigest.isEmpty()) {
            m_errorString = QStringLiteral("%1 holds an account without its email, token or password digest")
                                .arg(m_dataFile);
            return false;
        }
        accounts.insert(email, account);
    }
    QHash<QString, QString> bridgeTokens;
    for (const QJsonValue &value : data.value(QStringLiteral("bridgeTokens")).toArray()) {
        const QJsonObject entry = value.toObject();
        if (stringField(entry, "token").isEmpty()) {
            m_errorString = QStringLiteral("%1 holds an empty bridge token").arg(m_dataFile);
            return false;
        }
        bridgeTokens.insert(stringField(entry, "token"), stringField(entry, "bridgeId"));
    }
    // Loaded entries are merged in, replacing existing ones with the same email or token and
    // keeping the rest.
    m_accounts.insert(accounts);
    m_bridgeTokens.insert(bridgeTokens);
    return true;
}

void RelayStandin::save()
{
    // With no data file set, all state lives only in memory.
    if (m_dataFile.isEmpty())
        return;
    QJsonArray accounts;
    for (auto it = m_accounts.constBegin(); it != m_accounts.constEnd(); ++it) {
        QJsonObject memory;
        for (auto m = it->memory.constBegin(); m != it->memory.constEnd(); ++m)
            memory.insert(m.key(), m.value());
        accounts.append(QJsonObject{
            {QStringLiteral("email"), it.key()},
            {QStringLiteral("userId"), it->userId},
            {QStringLiteral("token"), it->token},
            {QStringLiteral("salt"), QString::fromLatin1(it->salt.toBase64())},
            {QStringLiteral("passwordDigest"), QString::fromLatin1(it->passwordDigest.toBase64())},
            {QStringLiteral("memory"), memory}});
    }
    QJsonArray bridgeTokens;
    for (auto it = m_bridgeTokens.constBegin(); it != m_bridgeTokens.constEnd(); ++it)
        bridgeTokens.append(
            QJsonObject{{QStringLiteral("token"), it.key()}, {QStringLiteral("bridgeId"), it.value()}});
    const QJsonObject data{{QStringLiteral("version"), kDataVersion},
                           {QStringLiteral("accounts"), accounts},
                           {QStringLiteral("bridgeTokens"), bridgeTokens}};
    // The writer reports a failure as a message; success leaves the returned value empty and
    // nothing is logged.
    if (const auto failure = AtomicFileWriter(m_dataFile).write(QJsonDocument(data).toJson()))
        qWarning("relay stand-in: cannot write %s: %s", qUtf8Printable(m_dataFile), qUtf8Printable(*failure));
}

QString RelayStandin::accountToken(const QString &email) const
{
    // An unknown email yields an empty token rather than an error.
    return m_accounts.value(email).token;
}

void RelayStandin::addBridgeToken(const QString &token)
{
    // Re-adding a known token keeps its bridge id and skips the file write.
    if (!m_bridgeTokens.contains(token)) {
        m_bridgeTokens.insert(token, QUuid::createUuid().toString(QUuid::WithoutBraces));
        save();
    }
}

void RelayStandin::addPairingCode(const QString &code, const QString &email)
{
    // Kept only in memory, unlike bridge tokens; a later /api/pair/verify with this code consumes
    // it.
    m_pairingCodes.insert(code, email);
}

QJsonValue RelayStandin::storedMemory(const QString &email, const QString &memoryId) const
{
    // Returns Undefined both for an unknown email and for an unknown memory id, so tests can tell
    // "never stored" apart from a stored null.
    return m_accounts.value(email).memory.value(memoryId, QJsonValue(QJsonValue::Undefined));
}

void RelayStandin::setScriptedReply(const QString &method, const QString &path, const ScriptedReply &reply)
{
    // The key is "METHOD path" with the query excluded, e.g. "POST /api/login", matching how
    // handleHttp() looks it up.
    m_scripted.insert(method + QLatin1Char(' ') + path, reply);
}

int RelayStandin::bridgeCount() const
{
    int count = 0;
    // Counts only live bridges, since a QPointer becomes null once its socket is deleted.
    for (const QPointer<QWebSocket> &bridge : m_bridges)
        count += bridge ? 1 : 0;
    return count;
}

bool RelayStandin::sendToBridge(const QJsonObject &message)
{
    return sendTextToBridge(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

bool RelayStandin::sendTextToBridge(const QString &text)
{
    // Sends to every live bridge and reports whether at least one received the text.
    bool sent = false;
    for (const QPointer<QWebSocket> &bridge : std::as_const(m_bridges)) {
        if (bridge) {
            bridge->sendTextMessage(text);
            sent = true;
        }
    }
    return sent;
}

bool RelayStandin::sendBinaryToBridge(const QByteArray &data)
{
    bool sent = false;
    for (const QPointer<QWebSocket> &bridge : std::as_const(m_bridges)) {
        if (bridge) {
            bridge->sendBinaryMessage(data);
            sent = true;
        }
    }
    return sent;
}

void RelayStandin::closeBridges(const QString &reason)
{
    // Sends a close frame only; each bridge is removed from the list when its disconnected signal
    // arrives.
    for (const QPointer<QWebSocket> &bridge : std::as_const(m_bridges)) {
        if (bridge)
            bridge->close(QWebSocketProtocol::CloseCodeNormal, reason);
    }
}

QString RelayStandin::sendChatMessage(const QString &text, const QString &backendId,
                                      const QString &kioskSessionId)
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The text goes both as content and as a one-entry user message history.
    QJsonObject message{
        {QStringLiteral("type"), QStringLiteral("chat_message")},
        {QStringLiteral("id"), id},
        {QStringLiteral("appUserId"), m_appUserId},
        {QStringLiteral("content"), text},
        {QStringLiteral("messages"), QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                                            {QStringLiteral("content"), text}}}},
    };
    if (!backendId.isEmpty())
        message.insert(QStringLiteral("backend_id"), backendId);
    if (!kioskSessionId.isEmpty())
        message.insert(QStringLiteral("context"),
                       QJsonObject{{QStringLiteral("kiosk_session_id"), kioskSessionId}});
    // The generated id lets a test match later chat_stream_chunk, chat_stream_end or chat_response
    // messages by their reply_to; no bridge means an empty id.
    return sendToBridge(message) ? id : QString();
}

void RelayStandin::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        // Replies and WebSocket frames go out as written, not held back by Nagle's delay.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The key registers the socket so close() can abort it.
        m_buffers.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // Removal is tied to disconnection so close() never touches a socket that is already gone.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void RelayStandin::onReadyRead(QTcpSocket *socket)
{
    // Peek rather than read: a WebSocket upgrade is handed on with its request still unread.
    const QByteArray data = socket->peek(socket->bytesAvailable());
    // Yields no value until the whole head has arrived; each readyRead re-parses from the start of
    // the peeked bytes.
    const auto head = HttpRequestHead::read(data);
    if (!head) {
        // A head still incomplete after 64 KiB is abandoned by aborting the socket.
        if (data.size() > kMaxHeaderBytes)
            socket->abort();
        return;
    }
    if (!head->wellFormed) {
        writeReply(socket, errorReply(400, QStringLiteral("Malformed request")));
        return;
    }
    RecordedRequest request;
    request.method = QString::fromLatin1(head->method);
    const QString target = QString::fromLatin1(head->target);
    const qsizetype question = target.indexOf(QLatin1Char('?'));
    request.path = question < 0 ? target : target.left(question);
    request.query = question < 0 ? QString() : target.mid(question + 1);
    for (auto it = head->headers.cbegin(); it != head->headers.cend(); ++it)
        request.headers.insert(QString::fromLatin1(it.key()), QString::fromUtf8(it.value()));

    // The header name is looked up in lower case, and the value is compared case-insensitively.
    if (request.headers.value(QStringLiteral("upgrade"))
            .compare(QLatin1String("websocket"), Qt::CaseInsensitive) == 0) {
        handleWebSocketUpgrade(socket, request);
        return;
    }

    // A head whose length cannot be read gets a 400 instead of waiting for a body of unknown size.
    const std::optional<qint64> length = head->contentLength();
    if (!length) {
        writeReply(socket, errorReply(400, QStringLiteral("Bad Content-Length")));
        return;
    }
    // Waits until head and body are both buffered, e.g. bodyStart 120 with Content-Length 30 needs
    // 150 bytes.
    if (data.size() < head->bodyStart + *length)
        return;
    // The head bytes are discarded only now, so the peek above always saw the request from its
    // start.
    socket->read(head->bodyStart);
    request.body = socket->read(*length);
    handleHttp(socket, request);
}

void RelayStandin::handleWebSocketUpgrade(QTcpSocket *socket, const RecordedRequest &request)
{
    // Upgrade attempts are recorded even when rejected, so tests can inspect them.
    m_requests.append(request);
    if (request.path != QLatin1String("/ws/bridge")) {
        // The buffered request is consumed before the error reply, since it was only peeked.
        socket->readAll();
        writeReply(socket, errorReply(404, QStringLiteral("Not found")));
        return;
    }
    // The token travels in the query string, e.g. /ws/bridge?token=abc, and is fully
    // percent-decoded.
    const QString token =
        QUrlQuery(request.query).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    m_attemptedTokens.append(token);
    if (!m_bridgeTokens.contains(token)) {
        socket->readAll();
        writeReply(socket, errorReply(401, QStringLiteral("Invalid bridge token")));
        return;
    }
    // After this the socket belongs to the WebSocket server. Our readyRead handler must not parse
    // the handshake again, and close() must not abort it as an HTTP socket.
    socket->disconnect(this);
    m_buffers.remove(socket);
    // Sockets already deleted after their handshake are pruned so the list does not grow across
    // reconnects.
    m_upgrading.removeAll(nullptr);
    m_upgrading.append(socket);
    // The request is still unread, so the WebSocket server performs the handshake from the
    // original bytes.
    m_webSocketServer->handleConnection(socket);
}

void RelayStandin::onBridgeConnected()
{
    while (QWebSocket *bridge = m_webSocketServer->nextPendingConnection()) {
        bridge->setParent(this);
        m_bridges.append(bridge);
        connect(bridge, &QWebSocket::textMessageReceived, this,
                [this, bridge](const QString &text) { onBridgeText(bridge, text); });
        connect(bridge, &QWebSocket::disconnected, this, [this, bridge] {
            m_bridges.removeAll(bridge);
            bridge->deleteLater();
            Q_EMIT bridgeDisconnected();
        });
        // The same token that passed the check in handleWebSocketUpgrade() is reported to
        // listeners.
        const QString token =
            QUrlQuery(bridge->requestUrl()).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
        Q_EMIT bridgeConnected(token);
    }
}

void RelayStandin::onBridgeText(QWebSocket *bridge, const QString &text)
{
    Q_EMIT bridgeText(text);
    // Text that is not a JSON object yields an empty object with an empty type, so only the two
    // raw signals fire.
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    Q_EMIT bridgeMessage(message);
    const QString type = stringField(message, "type");
    // Replies go only to the bridge that sent the message, not to every bridge.
    const auto answer = [bridge](const QJsonObject &reply) {
        bridge->sendTextMessage(QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact)));
    };

    if (type == QLatin1String("ping")) {
        Q_EMIT pingReceived(qint64(message.value(QStringLiteral("timestamp")).toDouble()));
        if (m_answerPings)
            answer(QJsonObject{{QStringLiteral("type"), QStringLiteral("pong")}});
    } else if (type == QLatin1String("agent_notification")) {
        const QString id = stringField(message, "message_id");
        if (m_answerToolRequests)
            answer(QJsonObject{{QStringLiteral("type"), QStringLiteral("agent_notification_response")},
                               {QStringLiteral("id"), id},
                               {QStringLiteral("message_id"), id},
                               {QStringLiteral("content"), m_notificationResult}});
    } else if (type == QLatin1String("agent_memory_read") || type == QLatin1String("agent_memory_write")) {
        const QString id = stringField(message, "request_id");
        QString content;
        // A write stores the fact and answers with the scripted write result. A read returns the
        // scripted read result when one is set, or else the facts joined by newlines.
        if (type == QLatin1String("agent_memory_write")) {
            m_memoryFacts.append(stringField(message, "fact"));
            content = m_memoryWriteResult;
        } else if (!m_memoryReadResult.isEmpty()) {
            content = m_memoryReadResult;
        } else {
            content =
                m_memoryFacts.isEmpty() ? QStringLiteral("No memories stored") : m_memoryFacts.join(u'\n');
        }
        if (m_answerToolRequests)
            answer(QJsonObject{{QStringLiteral("type"), type + QStringLiteral("_response")},
                               {QStringLiteral("id"), id},
                               {QStringLiteral("request_id"), id},
                               {QStringLiteral("content"), content}});
    } else if (type == QLatin1String("chat_stream_chunk")) {
        const QString replyTo = stringField(message, "reply_to");
        const QString delta = stringField(message, "delta");
        QString accumulated = stringField(message, "accumulated");
        // When the bridge omits the running text it is built here, e.g. stored "Hel" plus delta
        // "lo" gives "Hello".
        if (!message.contains(QStringLiteral("accumulated")))
            accumulated = m_accumulated.value(replyTo) + delta;
        m_accumulated.insert(replyTo, accumulated);
        Q_EMIT chatStreamChunk(replyTo, delta, accumulated);
    } else if (type == QLatin1String("chat_stream_end")) {
        const QString replyTo = stringField(message, "reply_to");
        // A finished stream drops its running text so a reused reply id starts afresh.
        m_accumulated.remove(replyTo);
        Q_EMIT chatStreamEnd(replyTo, stringField(message, "content"));
    } else if (type == QLatin1String("chat_response")) {
        const QString replyTo = stringField(message, "reply_to");
        m_accumulated.remove(replyTo);
        Q_EMIT chatResponse(replyTo, stringField(message, "content"));
    }
}

void RelayStandin::handleHttp(QTcpSocket *socket, const RecordedRequest &request)
{
    m_requests.append(request);
    Q_EMIT httpRequest(request.method, request.path);
    // A scripted reply for the exact method and path wins over every built-in route.
    const auto scripted = m_scripted.constFind(request.method + QLatin1Char(' ') + request.path);
    writeReply(socket, scripted != m_scripted.constEnd() ? *scripted : route(request));
}

QString RelayStandin::emailForBearer(const RecordedRequest &request) const
{
    const QString authorization = request.headers.value(QStringLiteral("authorization"));
    // The prefix "Bearer " is 7 characters, so mid(7) leaves the token; the match is
    // case-sensitive.
    if (!authorization.startsWith(QLatin1String("Bearer ")))
        return {};
    const QString token = authorization.mid(7);
    if (token.isEmpty())
        return {};
    // Linear search over all accounts; the first account holding the token wins.
    for (auto it = m_accounts.constBegin(); it != m_accounts.constEnd(); ++it) {
        if (it->token == token)
            return it.key();
    }
    return {};
}

RelayStandin::ScriptedReply RelayStandin::route(const RecordedRequest &request)
{
    const QString &path = request.path;
    const QString memoryPrefix = QStringLiteral("/api/memory/");
    // Memory routes take the remainder of the path as the id; an empty id or one containing a
    // slash gets 404 after the bearer check.
    if (path.startsWith(memoryPrefix)) {
        const QString memoryId = path.mid(memoryPrefix.size());
        const QString email = emailForBearer(request);
        if (email.isEmpty())
            return errorReply(401, QStringLiteral("Unauthorized"));
        if (memoryId.isEmpty() || memoryId.contains(QLatin1Char('/')))
            return errorReply(404, QStringLiteral("Not found"));
        Account &account = m_accounts[email];
        if (request.method == QLatin1String("GET")) {
            if (!account.memory.contains(memoryId))
                return jsonReply(200, QJsonObject{{QStringLiteral("found"), false}});
            // updated_at is the time of this read, not a stored write time.
            return jsonReply(200, QJsonObject{{QStringLiteral("found"), true},
                                              {QStringLiteral("data"), account.memory.value(memoryId)},
                                              {QStringLiteral("updated_at"),
                                               QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}});
        }
        if (request.method == QLatin1String("PUT")) {
            const QJsonDocument doc = QJsonDocument::fromJson(request.body);
            // Only a JSON object holding an object under "data" is stored; anything else gets 400
            // and leaves the stored value as it was.
            if (!doc.isObject() || !doc.object().value(QStringLiteral("data")).isObject())
                return errorReply(400, QStringLiteral("Body must be an object with \"data\""));
            account.memory.insert(memoryId, doc.object().value(QStringLiteral("data")));
            save();
            return jsonReply(200, QJsonObject{{QStringLiteral("ok"), true}});
        }
        return errorReply(405, QStringLiteral("Method not allowed"));
    }

    if (!path.startsWith(QLatin1String("/api/")))
        return errorReply(404, QStringLiteral("Not found"));
    // Every other /api/ route accepts only POST with a JSON-object body.
    if (request.method != QLatin1String("POST"))
        return errorReply(405, QStringLiteral("Method not allowed"));
    const QJsonDocument doc = QJsonDocument::fromJson(request.body);
    if (!doc.isObject())
        return errorReply(400, QStringLiteral("Body must be a JSON object"));
    const QJsonObject body = doc.object();
    const QString email = stringField(body, "email").trimmed();

    if (path == QLatin1String("/api/register")) {
        const QString password = stringField(body, "password");
        if (email.isEmpty() || password.isEmpty())
            return errorReply(400, QStringLiteral("Email and password are required"));
        if (m_accounts.contains(email))
            return errorReply(409, QStringLiteral("An account with this email already exists"));
        addAccount(email, password);
        return jsonReply(200, QJsonObject{{QStringLiteral("token"), m_accounts[email].token},
                                          {QStringLiteral("userId"), m_accounts[email].userId}});
    }
    if (path == QLatin1String("/api/login")) {
        const auto account = m_accounts.constFind(email);
        if (account == m_accounts.constEnd() || !passwordMatches(*account, stringField(body, "password")))
            return errorReply(401, QStringLiteral("Invalid email or password"));
        return jsonReply(200, QJsonObject{{QStringLiteral("token"), account->token},
                                          {QStringLiteral("userId"), account->userId}});
    }
    // The reply is the same whether or not the account exists; the code itself is only passed out
    // through resetCodeIssued.
    if (path == QLatin1String("/api/forgot-password")) {
        if (email.isEmpty())
            return errorReply(400, QStringLiteral("Email is required"));
        if (m_accounts.contains(email)) {
            const QString code = randomDigits(6);
            m_resetCodes.insert(email, code);
            Q_EMIT resetCodeIssued(email, code);
        }
        return jsonReply(200,
                         QJsonObject{{QStringLiteral("message"),
                                      QStringLiteral("If an account exists, a reset code has been sent")}});
    }
    if (path == QLatin1String("/api/reset-password")) {
        const QString code = stringField(body, "code");
        const QString newPassword = stringField(body, "newPassword");
        // The code must be non-empty and equal to the one last issued for this email.
        if (code.isEmpty() || m_resetCodes.value(email) != code)
            return errorReply(400, QStringLiteral("Invalid or expired reset code"));
        if (newPassword.isEmpty())
            return errorReply(400, QStringLiteral("A new password is required"));
        // A code works once; a later request with it fails as invalid.
        m_resetCodes.remove(email);
        setPassword(m_accounts[email], newPassword);
        save();
        return jsonReply(200,
                         QJsonObject{{QStringLiteral("message"), QStringLiteral("Password has been reset")}});
    }
    if (path == QLatin1String("/api/pair")) {
        const QString owner = emailForBearer(request);
        if (owner.isEmpty())
            return errorReply(401, QStringLiteral("Unauthorized"));
        QString code;
        // Draws again until the six-digit code is not already outstanding, so two owners never
        // share one.
        do {
            code = randomDigits(6);
        } while (m_pairingCodes.contains(code));
        m_pairingCodes.insert(code, owner);
        Q_EMIT pairingCodeIssued(owner, code);
        return jsonReply(200,
                         QJsonObject{{QStringLiteral("code"), code},
                                     {QStringLiteral("expiresAt"),
                                      QDateTime::currentDateTimeUtc().addSecs(600).toString(Qt::ISODate)}});
    }
    if (path == QLatin1String("/api/pair/verify")) {
        const QString code = stringField(body, "code").trimmed();
        if (code.isEmpty() || !m_pairingCodes.contains(code))
            return errorReply(400, QStringLiteral("Invalid or expired pairing code"));
        // The pairing code is consumed, and the new bridge token is saved so it survives a restart
        // when a data file is set.
        m_pairingCodes.remove(code);
        const QString token = randomToken();
        const QString bridgeId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_bridgeTokens.insert(token, bridgeId);
        save();
        Q_EMIT bridgePaired(bridgeId, stringField(body, "bridgeName"));
        return jsonReply(
            200, QJsonObject{{QStringLiteral("bridgeToken"), token}, {QStringLiteral("bridgeId"), bridgeId}});
    }
    return errorReply(404, QStringLiteral("Not found"));
}

void RelayStandin::writeReply(QTcpSocket *socket, const ScriptedReply &reply)
{
    QByteArray head =
        QStringLiteral("HTTP/1.1 %1 %2\r\n").arg(reply.status).arg(reasonPhrase(reply.status)).toLatin1();
    // Headers go out sorted by name, as QMap orders its keys. A scripted Content-Type is kept and
    // a default JSON type is added only when there is a body.
    QMap<QString, QString> headers = reply.headers;
    if (!headers.contains(QStringLiteral("Content-Type")) && !reply.body.isEmpty())
        headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    // Length and Connection always override any scripted values, keeping the framing consistent
    // with the body actually written.
    headers.insert(QStringLiteral("Content-Length"), QString::number(reply.body.size()));
    headers.insert(QStringLiteral("Connection"), QStringLiteral("close"));
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
        head += (it.key() + QStringLiteral(": ") + it.value() + QStringLiteral("\r\n")).toUtf8();
    head += "\r\n";
    socket->write(head + reply.body);
    // Every reply closes the connection, matching the Connection: close header; the socket sends
    // the buffered reply before closing.
    socket->disconnectFromHost();
}

RelayStandin::ScriptedReply RelayStandin::jsonReply(int status, const QJsonObject &body)
{
    return ScriptedReply{status, QJsonDocument(body).toJson(QJsonDocument::Compact), {}};
}

RelayStandin::ScriptedReply RelayStandin::errorReply(int status, const QString &message)
{
    return jsonReply(status, QJsonObject{{QStringLiteral("error"), message}});
}

QString RelayStandin::randomToken()
{
    QByteArray bytes(32, Qt::Uninitialized);
    // 32 bytes filled as 8 32-bit words give 64 hex characters.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return QString::fromLatin1(bytes.toHex());
}

QString RelayStandin::randomDigits(int count)
{
    QString digits;
    for (int i = 0; i < count; ++i)
        digits += QChar(u'0' + QRandomGenerator::system()->bounded(10));
    return digits;
}
