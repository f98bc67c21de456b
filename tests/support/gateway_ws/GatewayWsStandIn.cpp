/*
 * Runs a loopback WebSocket server that plays a gateway for tests. Each new connection gets a
 * "connect.challenge" event carrying a fresh nonce. Incoming "req" frames are dispatched by
 * method, recorded for the test, and answered with "res" frames. The connect reply depends on an
 * Ed25519 check over a pipe-joined text that includes the echoed nonce. Chat requests take the
 * next ChatScript, whose RunSteps are played on timers as "agent" and "chat" events. While they
 * play, per-session state is kept: which runs are live or ended, a transcript that "chat.history"
 * serves, and, with queueWhileBusy, a busy count and a queue of waiting messages.
 */
#include "support/gateway_ws/GatewayWsStandIn.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketServer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>

namespace {

// Any decoding error gives an empty array, which then fails verifySignature's length checks
// (32-byte key, 64-byte signature), so a malformed key or signature always makes the connect
// invalid.
QByteArray fromBase64Url(const QString &text)
{
    const auto decoded = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

// The same shape is used for "chat" event messages and for stored transcript entries;
// addToTranscript overwrites the role afterwards.
QJsonObject assistantMessage(const QString &text)
{
    return {
        {QStringLiteral("role"), QStringLiteral("assistant")},
        {QStringLiteral("content"), QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                           {QStringLiteral("text"), text}}}}};
}

} // namespace

// Only the device token is set. If it is empty, handleConnect leaves "auth" out of the hello-ok
// payload.
GatewayWsStandIn::ConnectAnswer GatewayWsStandIn::ConnectAnswer::helloOk(const QString &deviceToken)
{
    ConnectAnswer answer;
    answer.deviceToken = deviceToken;
    return answer;
}

// handleConnect sends the request id as error.details.requestId, next to code and message.
GatewayWsStandIn::ConnectAnswer GatewayWsStandIn::ConnectAnswer::notPaired(const QString &requestId)
{
    ConnectAnswer answer;
    answer.kind = Refuse;
    answer.code = QStringLiteral("NOT_PAIRED");
    answer.message = QStringLiteral("device not paired");
    answer.requestId = requestId;
    return answer;
}

// No requestId is set here, so the refusal carries no "details" object.
GatewayWsStandIn::ConnectAnswer GatewayWsStandIn::ConnectAnswer::refuse(const QString &code,
                                                                        const QString &message)
{
    ConnectAnswer answer;
    answer.kind = Refuse;
    answer.code = code;
    answer.message = message;
    return answer;
}

// handleConnect returns without sending anything for this kind. The connect request stays
// unanswered.
GatewayWsStandIn::ConnectAnswer GatewayWsStandIn::ConnectAnswer::noAnswer()
{
    ConnectAnswer answer;
    answer.kind = NoAnswer;
    return answer;
}

// The base builder; the other text-carrying builders start from it and change only the kind.
// Played as an "agent" event on the "assistant" stream. writeTranscript keeps the last non-empty
// text per run as the answer to store.
GatewayWsStandIn::RunStep GatewayWsStandIn::RunStep::agentText(const QString &text, int delayMs)
{
    RunStep step;
    step.kind = AgentText;
    step.text = text;
    step.delayMs = delayMs;
    return step;
}

// The phase travels in `text`. "start" marks the run live. Any other phase removes it from the
// live set, and "end" also marks it ended and stores its answer.
GatewayWsStandIn::RunStep GatewayWsStandIn::RunStep::lifecycle(const QString &phase, int delayMs)
{
    RunStep step = agentText(phase, delayMs);
    step.kind = Lifecycle;
    return step;
}

// Played as a "chat" event with state "delta" and the text wrapped by assistantMessage.
GatewayWsStandIn::RunStep GatewayWsStandIn::RunStep::chatDelta(const QString &text, int delayMs)
{
    RunStep step = agentText(text, delayMs);
    step.kind = ChatDelta;
    return step;
}

// A "chat" final. In writeTranscript it marks the run ended, and it stores its text as the answer
// only if lifecycle "end" has not already done so.
GatewayWsStandIn::RunStep GatewayWsStandIn::RunStep::chatFinal(const QString &text, int delayMs)
{
    RunStep step = agentText(text, delayMs);
    step.kind = ChatFinal;
    return step;
}

// Both the "message" key in the event and any transcript write are suppressed; the run is still
// marked ended.
GatewayWsStandIn::RunStep GatewayWsStandIn::RunStep::chatFinalWithoutMessage(int delayMs)
{
    RunStep step = chatFinal(QString(), delayMs);
    step.omitMessage = true;
    return step;
}

// Sent as a "chat" event with state "error" and the text as errorMessage; it marks the run ended.
GatewayWsStandIn::RunStep GatewayWsStandIn::RunStep::chatError(const QString &message, int delayMs)
{
    RunStep step = agentText(message, delayMs);
    step.kind = ChatError;
    return step;
}

// The event name travels in `text`. The payload goes out as given, plus runId and sessionKey
// unless the step omits them.
GatewayWsStandIn::RunStep GatewayWsStandIn::RunStep::event(const QString &name, const QJsonObject &payload,
                                                           int delayMs)
{
    RunStep step = agentText(name, delayMs);
    step.kind = Event;
    step.payload = payload;
    return step;
}

// Closes the run's own socket with `code`. When the run is broadcast, the socket is null, so
// nothing is closed, but the run still ends and releases its session.
GatewayWsStandIn::RunStep GatewayWsStandIn::RunStep::close(int code, int delayMs)
{
    RunStep step;
    step.kind = Close;
    step.closeCode = code;
    step.delayMs = delayMs;
    return step;
}

// Sends no event; it only writes a user message to the transcript. An empty text means the message
// from "chat.send".
GatewayWsStandIn::RunStep GatewayWsStandIn::RunStep::said(const QString &text, int delayMs)
{
    RunStep step = agentText(text, delayMs);
    step.kind = Said;
    return step;
}

// Example: {"He", "Hello"} gives eight steps: said, start, agent "He", delta "He", agent "Hello",
// delta "Hello", end, final "Hello". Each delta has no delay of its own, so it follows its agent
// text at once. The transcript answer "Hello" is stored at "end", so the final does not store it
// again.
GatewayWsStandIn::ChatScript GatewayWsStandIn::ChatScript::growingReply(const QStringList &cumulativeTexts,
                                                                        int stepDelayMs)
{
    ChatScript script;
    script.steps.append(RunStep::said());
    script.steps.append(RunStep::lifecycle(QStringLiteral("start"), stepDelayMs));
    for (const QString &text : cumulativeTexts) {
        script.steps.append(RunStep::agentText(text, stepDelayMs));
        script.steps.append(RunStep::chatDelta(text));
    }
    script.steps.append(RunStep::lifecycle(QStringLiteral("end"), stepDelayMs));
    script.steps.append(RunStep::chatFinal(cumulativeTexts.isEmpty() ? QString() : cumulativeTexts.last()));
    return script;
}

// The request's own run first gets a messageless final, as for a message taken into a queue. Then
// the whole growing reply plays with each step's runId forced to continuationRunId, so its events
// and transcript entries belong to that run.
GatewayWsStandIn::ChatScript
GatewayWsStandIn::ChatScript::queuedThenAnswered(const QStringList &cumulativeTexts,
                                                 const QString &continuationRunId, int stepDelayMs)
{
    ChatScript script;
    script.steps.append(RunStep::chatFinalWithoutMessage(stepDelayMs));
    for (RunStep step : growingReply(cumulativeTexts, stepDelayMs).steps) {
        step.runId = continuationRunId;
        script.steps.append(step);
    }
    return script;
}

// Delays add up along the list: said at 0 ms, start at 5, the request's messageless final at 45,
// the answer text at 65, then end and final at 85. So the continuation run has already started
// before the request's run reports final.
GatewayWsStandIn::ChatScript GatewayWsStandIn::ChatScript::queuedRunStartsFirst(const QString &answer,
                                                                                const QString &runId)
{
    const auto ofRun = [&runId](RunStep step) {
        step.runId = runId;
        return step;
    };
    ChatScript script;
    script.steps = {ofRun(RunStep::said()),
                    ofRun(RunStep::lifecycle(QStringLiteral("start"), 5)),
                    RunStep::chatFinalWithoutMessage(40),
                    ofRun(RunStep::agentText(answer, 20)),
                    ofRun(RunStep::lifecycle(QStringLiteral("end"), 20)),
                    ofRun(RunStep::chatFinal(answer))};
    return script;
}

// Both attempts' texts arrive as agent text within one run, with no chat deltas. The stored answer
// is the last non-empty one. For example, {"A"} then {"B"} stores "B", and the final carries "B"
// too.
GatewayWsStandIn::ChatScript GatewayWsStandIn::ChatScript::retriedReply(const QStringList &firstTexts,
                                                                        const QStringList &retriedTexts)
{
    ChatScript script;
    script.steps.append(RunStep::said());
    script.steps.append(RunStep::lifecycle(QStringLiteral("start")));
    for (const QString &text : firstTexts + retriedTexts)
        script.steps.append(RunStep::agentText(text));
    script.steps.append(RunStep::lifecycle(QStringLiteral("end")));
    script.steps.append(RunStep::chatFinal(retriedTexts.isEmpty() ? QString() : retriedTexts.last()));
    return script;
}

GatewayWsStandIn::GatewayWsStandIn(QObject *parent)
    : QObject(parent),
      m_server(new QWebSocketServer(QStringLiteral("gateway"), QWebSocketServer::NonSecureMode, this))
{
    QObject::connect(m_server, &QWebSocketServer::newConnection, this, &GatewayWsStandIn::onNewConnection);
}

// Disconnecting first keeps the disconnected handler from running during abort. That handler would
// touch m_nonces, emit clientDisconnected and schedule deletion on an object being destroyed.
GatewayWsStandIn::~GatewayWsStandIn()
{
    for (const QPointer<QWebSocket> &socket : std::as_const(m_sockets)) {
        if (socket) {
            QObject::disconnect(socket, nullptr, this, nullptr);
            socket->abort();
        }
    }
}

bool GatewayWsStandIn::listen(quint16 port)
{
    if (!m_server->listen(QHostAddress::LocalHost, port))
        return false;
    m_listening.start();
    // Each frame goes out as it is written, not held back by Nagle's delay: the accepted sockets take
    // TCP_NODELAY from the listening one.
    const int on = 1;
    ::setsockopt(int(m_server->socketDescriptor()), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
}

// Stops accepting connections, then closes every client with 1001. Through closeAll, the last
// chatted session is remembered as interrupted.
void GatewayWsStandIn::close()
{
    m_server->close();
    closeAll(1001);
}

quint16 GatewayWsStandIn::port() const
{
    return m_server->serverPort();
}

QUrl GatewayWsStandIn::httpEndpoint() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

// m_sockets keeps entries for deleted sockets as null pointers, so only entries that are alive and
// still connected are counted.
int GatewayWsStandIn::openConnections() const
{
    int count = 0;
    for (const QPointer<QWebSocket> &socket : m_sockets)
        count += socket && socket->state() == QAbstractSocket::ConnectedState;
    return count;
}

// Goes to every live socket, whether or not it has completed "connect".
void GatewayWsStandIn::broadcastEvent(const QString &event, const QJsonObject &payload)
{
    for (const QPointer<QWebSocket> &socket : std::as_const(m_sockets)) {
        if (socket)
            sendJson(socket, {{QStringLiteral("type"), QStringLiteral("event")},
                              {QStringLiteral("event"), event},
                              {QStringLiteral("payload"), payload}});
    }
}

// A run started by the server rather than by a request; its message is empty, so a Said step needs
// its own text. With queueWhileBusy it goes through the session queue and is broadcast. Otherwise
// it plays separately on each socket, and only the first playback writes the transcript, so
// entries are not duplicated.
void GatewayWsStandIn::playRun(const QString &runId, const QString &sessionKey, const QList<RunStep> &steps)
{
    if (queueWhileBusy) {
        queueIfBusy(steps, runId, sessionKey, QString());
        return;
    }
    bool record = true;
    for (const QPointer<QWebSocket> &socket : std::as_const(m_sockets)) {
        if (!socket)
            continue;
        playSteps(socket, steps, runId, sessionKey, QString(), record);
        record = false;
    }
}

// Keys are lower-cased on write and read, so session keys that differ only in case share one
// transcript.
QJsonArray GatewayWsStandIn::transcript(const QString &sessionKey) const
{
    return m_transcripts.value(sessionKey.toLower());
}

// The timestamp is milliseconds since the epoch.
void GatewayWsStandIn::addToTranscript(const QString &sessionKey, const QString &role, const QString &text)
{
    QJsonObject message = assistantMessage(text);
    message.insert(QStringLiteral("role"), role);
    message.insert(QStringLiteral("timestamp"), QDateTime::currentMSecsSinceEpoch());
    m_transcripts[sessionKey.toLower()].append(message);
}

// The port is read before the server closes, so the delayed listen reopens the same one clients
// reconnect to. Timers of runs already under way still fire. release() ignores their sessions
// because the busy counts were cleared.
void GatewayWsStandIn::restart(int restartExpectedMs, int downMs)
{
    const quint16 listenedOn = port();
    announceRestart(restartExpectedMs);
    m_server->close();
    // The new process has no session busy and nothing queued.
    m_busy.clear();
    m_queued.clear();
    QTimer::singleShot(downMs, this, [this, listenedOn]() { listen(listenedOn); });
}

// The interrupted session is what handleConnect later hands to recoveryRun. Closing is
// asynchronous; each socket's disconnected handler does its cleanup later.
void GatewayWsStandIn::closeAll(int code)
{
    if (!m_lastSessionKey.isEmpty())
        m_interruptedSessionKey = m_lastSessionKey;
    const auto sockets = m_sockets;
    for (const QPointer<QWebSocket> &socket : sockets) {
        if (socket)
            socket->close(QWebSocketProtocol::CloseCode(code));
    }
}

// A negative restartExpectedMs is sent as null. Clients are then closed with 1012, after the
// shutdown event has been queued on each socket.
void GatewayWsStandIn::announceRestart(int restartExpectedMs)
{
    broadcastEvent(QStringLiteral("shutdown"),
                   {{QStringLiteral("reason"), QStringLiteral("gateway restarting")},
                    {QStringLiteral("restartExpectedMs"),
                     restartExpectedMs >= 0 ? QJsonValue(restartExpectedMs) : QJsonValue(QJsonValue::Null)}});
    closeAll(1012);
}

// Compact UTF-8 JSON as one text frame. It needs no object state, which lets the challenge timer
// call it with only the socket captured.
void GatewayWsStandIn::sendJson(QWebSocket *socket, const QJsonObject &object)
{
    socket->sendTextMessage(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

// Drains every pending connection. Each socket becomes a child of this object and is deleted later
// once disconnected. Without sendChallenge no nonce is stored, so a signature only checks out if
// the client's own nonce is empty too. With challengeWithNonce off, the nonce is stored but never
// sent. The challenge timer is tied to the socket, so it does not fire after the socket is gone.
void GatewayWsStandIn::onNewConnection()
{
    while (QWebSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        ++m_connectionCount;
        m_sockets.append(socket);
        QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                         [this, socket](const QString &text) { onText(socket, text); });
        QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket]() {
            m_clientCloseCodes.append(int(socket->closeCode()));
            m_nonces.remove(socket);
            Q_EMIT clientDisconnected(int(socket->closeCode()));
            socket->deleteLater();
        });
        Q_EMIT clientConnected();
        if (!sendChallenge)
            continue;
        const QString nonce = QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_nonces.insert(socket, nonce);
        QJsonObject payload{{QStringLiteral("ts"), QDateTime::currentMSecsSinceEpoch()}};
        if (challengeWithNonce)
            payload.insert(QStringLiteral("nonce"), nonce);
        const QJsonObject frame{{QStringLiteral("type"), QStringLiteral("event")},
                                {QStringLiteral("event"), QStringLiteral("connect.challenge")},
                                {QStringLiteral("payload"), payload}};
        QTimer::singleShot(challengeDelayMs, socket, [socket, frame]() { sendJson(socket, frame); });
    }
}

// Text that is not a JSON object parses to an empty object, whose type is not "req", so it is
// ignored silently. Unknown methods are refused with code UNKNOWN_METHOD and the method name as
// message.
void GatewayWsStandIn::onText(QWebSocket *socket, const QString &text)
{
    const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
    if (frame.value(QLatin1String("type")).toString() != QLatin1String("req"))
        return;
    const QString method = frame.value(QLatin1String("method")).toString();
    if (method == QLatin1String("connect"))
        handleConnect(socket, frame);
    else if (method == QLatin1String("chat.send"))
        handleChatSend(socket, frame);
    else if (method == QLatin1String("chat.history"))
        handleHistory(socket, frame);
    else if (method == QLatin1String("chat.abort"))
        handleAbort(socket, frame);
    else if (method == QLatin1String("agent.wait"))
        handleWait(socket, frame);
    else
        sendJson(socket, {{QStringLiteral("type"), QStringLiteral("res")},
                          {QStringLiteral("id"), frame.value(QLatin1String("id"))},
                          {QStringLiteral("ok"), false},
                          {QStringLiteral("error"),
                           QJsonObject{{QStringLiteral("code"), QStringLiteral("UNKNOWN_METHOD")},
                                       {QStringLiteral("message"), method}}}});
}

// Builds "v2|deviceId|clientId|mode|role|scopes|signedAt|token|nonce". Scopes are comma-joined, so
// ["a","b"] gives "a,b". signedAt is cut to whole milliseconds. A "deviceToken" key wins over
// "token" even when its value is empty. The nonce is the one the client sent; handleConnect
// compares it to the challenge separately.
QByteArray GatewayWsStandIn::signedTextFor(const QJsonObject &params, const QString &nonce)
{
    const QJsonObject client = params.value(QLatin1String("client")).toObject();
    const QJsonObject device = params.value(QLatin1String("device")).toObject();
    const QJsonObject auth = params.value(QLatin1String("auth")).toObject();
    QStringList scopes;
    for (const QJsonValue &scope : params.value(QLatin1String("scopes")).toArray())
        scopes.append(scope.toString());
    const QString token = auth.contains(QLatin1String("deviceToken"))
                              ? auth.value(QLatin1String("deviceToken")).toString()
                              : auth.value(QLatin1String("token")).toString();
    const QStringList fields{QStringLiteral("v2"),
                             device.value(QLatin1String("id")).toString(),
                             client.value(QLatin1String("id")).toString(),
                             client.value(QLatin1String("mode")).toString(),
                             params.value(QLatin1String("role")).toString(),
                             scopes.join(QLatin1Char(',')),
                             QString::number(qint64(device.value(QLatin1String("signedAt")).toDouble())),
                             token,
                             nonce};
    return fields.join(QLatin1Char('|')).toUtf8();
}

// Ed25519 takes a raw 32-byte public key and one-shot DigestVerify with no digest. Context and key
// are freed on every path once the key exists.
bool GatewayWsStandIn::verifySignature(const QByteArray &publicKey, const QByteArray &message,
                                       const QByteArray &signature)
{
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(publicKey.constData()), 32);
    if (!key)
        return false;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(signature.constData()),
                                     size_t(signature.size()),
                                     reinterpret_cast<const unsigned char *>(message.constData()),
                                     size_t(message.size())) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// The record is stored and connectReceived emitted before any answer is chosen, so tests see
// connects that get no reply too. A valid signature needs three things: the echoed nonce equals
// the challenge nonce, the device id equals the hex SHA-256 of the raw public key, and the
// signature verifies. One scripted answer is used up per connect.
void GatewayWsStandIn::handleConnect(QWebSocket *socket, const QJsonObject &frame)
{
    ConnectRecord record;
    record.frame = frame;
    record.params = frame.value(QLatin1String("params")).toObject();
    record.nonce = m_nonces.value(socket);
    const QJsonObject device = record.params.value(QLatin1String("device")).toObject();
    const QString sentNonce = device.value(QLatin1String("nonce")).toString();
    record.signedText = signedTextFor(record.params, sentNonce);
    const QByteArray publicKey = fromBase64Url(device.value(QLatin1String("publicKey")).toString());
    const QString derivedId =
        QString::fromLatin1(QCryptographicHash::hash(publicKey, QCryptographicHash::Sha256).toHex());
    record.signatureValid =
        sentNonce == record.nonce && derivedId == device.value(QLatin1String("id")).toString() &&
        verifySignature(publicKey, record.signedText,
                        fromBase64Url(device.value(QLatin1String("signature")).toString()));
    m_connects.append(record);
    Q_EMIT connectReceived();

    ConnectAnswer answer = connectAnswers.isEmpty() ? defaultConnectAnswer : connectAnswers.takeFirst();
    // An invalid signature overrides only a hello-ok; scripted refusals and no-answers go out as
    // scripted.
    if (!record.signatureValid && answer.kind == ConnectAnswer::HelloOk)
        answer = ConnectAnswer::refuse(QStringLiteral("INVALID_SIGNATURE"),
                                       QStringLiteral("device signature invalid"));
    const QJsonValue id = frame.value(QLatin1String("id"));
    switch (answer.kind) {
    case ConnectAnswer::NoAnswer:
        return;
    case ConnectAnswer::HelloOk: {
        // A restart that the stand-in plays starts its time afresh, as a new gateway process.
        QJsonObject payload{{QStringLiteral("type"), QStringLiteral("hello-ok")},
                            {QStringLiteral("protocol"), 3},
                            {QStringLiteral("snapshot"),
                             QJsonObject{{QStringLiteral("uptimeMs"), double(m_listening.elapsed())}}}};
        if (!answer.deviceToken.isEmpty())
            payload.insert(QStringLiteral("auth"),
                           QJsonObject{{QStringLiteral("deviceToken"), answer.deviceToken},
                                       {QStringLiteral("role"), QStringLiteral("operator")}});
        sendJson(socket, {{QStringLiteral("type"), QStringLiteral("res")},
                          {QStringLiteral("id"), id},
                          {QStringLiteral("ok"), true},
                          {QStringLiteral("payload"), payload}});
        // Only the first successful connect after an interruption starts the recovery run. The
        // session is copied into the timer before it is cleared.
        if (!recoveryRun.isEmpty() && !m_interruptedSessionKey.isEmpty()) {
            QTimer::singleShot(recoveryDelayMs, this, [this, session = m_interruptedSessionKey]() {
                playRun(recoveryRunId, session, recoveryRun);
            });
            m_interruptedSessionKey.clear();
        }
        return;
    }
    case ConnectAnswer::Refuse: {
        QJsonObject error{{QStringLiteral("code"), answer.code}};
        if (!answer.message.isEmpty())
            error.insert(QStringLiteral("message"), answer.message);
        if (!answer.requestId.isEmpty())
            error.insert(QStringLiteral("details"),
                         QJsonObject{{QStringLiteral("requestId"), answer.requestId}});
        sendJson(socket, {{QStringLiteral("type"), QStringLiteral("res")},
                          {QStringLiteral("id"), id},
                          {QStringLiteral("ok"), false},
                          {QStringLiteral("error"), error}});
        // The refusal frame is queued before the close, with code 1008.
        if (answer.closeAfterRefusal)
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
        return;
    }
    }
}

// m_lastSessionKey lets closeAll tell which session a drop interrupts. The run id is the request's
// idempotencyKey. A refused script's steps still play to this socket. A script that neither
// refuses nor acknowledges sends no "res" at all.
void GatewayWsStandIn::handleChatSend(QWebSocket *socket, const QJsonObject &frame)
{
    const QJsonObject params = frame.value(QLatin1String("params")).toObject();
    m_chatRequests.append(params);
    m_lastSessionKey = params.value(QLatin1String("sessionKey")).toString();
    Q_EMIT chatReceived(params);
    const ChatScript script = chatScripts.isEmpty() ? defaultChatScript : chatScripts.takeFirst();
    const QString runId = params.value(QLatin1String("idempotencyKey")).toString();
    const QString sessionKey = params.value(QLatin1String("sessionKey")).toString();
    const QJsonValue id = frame.value(QLatin1String("id"));
    if (!script.refuseCode.isEmpty()) {
        QJsonObject error{{QStringLiteral("code"), script.refuseCode}};
        if (!script.refuseMessage.isEmpty())
            error.insert(QStringLiteral("message"), script.refuseMessage);
        sendJson(socket, {{QStringLiteral("type"), QStringLiteral("res")},
                          {QStringLiteral("id"), id},
                          {QStringLiteral("ok"), false},
                          {QStringLiteral("error"), error}});
    } else if (script.acknowledge) {
        sendJson(socket, {{QStringLiteral("type"), QStringLiteral("res")},
                          {QStringLiteral("id"), id},
                          {QStringLiteral("ok"), true},
                          {QStringLiteral("payload"),
                           QJsonObject{{QStringLiteral("runId"), runId},
                                       {QStringLiteral("status"), QStringLiteral("started")}}}});
    }
    // Stored as the gateway stores a "chat.send" message: NFC, without control characters other
    // than tab, LF and CR; then, as its agent's turn is built and its history shows it, every run of
    // blanks but a newline one space, the ends and each line's end trimmed, and a leading dated
    // bracket gone.
    QString stored =
        params.value(QLatin1String("message")).toString().normalized(QString::NormalizationForm_C);
    stored.removeIf([](QChar c) {
        return (c.unicode() < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c.unicode() == 0x7f;
    });
    // Newline is absent from this set, so line breaks survive. CR is in it, so "a\r\nb" becomes "a
    // \nb" here and "a\nb" after the next replacement.
    static const QRegularExpression blanks(QStringLiteral(
        "[\\t\\x{0b}\\f\\r "
        "\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}]+"));
    // Removes spaces before a newline or at the end, keeping the newline through "\1". Example: "a
    // b \nc " becomes "a b \nc " after the blanks pass, then "a b\nc".
    static const QRegularExpression lineEnds(QStringLiteral(" +(\\n|$)"));
    static const QRegularExpression datedBracket(
        QStringLiteral("^\\[[^\\]]*\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}[^\\]]*\\] *"));
    stored.replace(blanks, QStringLiteral(" ")).replace(lineEnds, QStringLiteral("\\1"));
    while (stored.startsWith(QLatin1Char(' ')) || stored.startsWith(QLatin1Char('\n')))
        stored.remove(0, 1);
    // Removes the bracket only at the very start, together with the spaces after it, for example
    // "[x YYYY-MM-DD hh:mm] hi" with digits in place of letters becomes "hi".
    stored.remove(datedBracket);
    // Only acknowledged, unrefused messages go through the queue; those runs are broadcast to
    // every socket, not only to the sender.
    if (queueWhileBusy && script.acknowledge && script.refuseCode.isEmpty()) {
        queueIfBusy(script.steps, runId, sessionKey, stored);
        return;
    }
    playSteps(socket, script.steps, runId, sessionKey, stored, true);
}

// A busy session gets a messageless "chat" final for the new run id on every socket, and the steps
// are queued; the result is true. Otherwise the session is counted busy and the run is broadcast.
// Passing the session as `occupied` makes the run call release() when it ends.
bool GatewayWsStandIn::queueIfBusy(const QList<RunStep> &steps, const QString &runId,
                                   const QString &sessionKey, const QString &message)
{
    const QString session = sessionKey.toLower();
    if (m_busy.value(session) > 0) {
        broadcastEvent(QStringLiteral("chat"), {{QStringLiteral("runId"), runId},
                                                {QStringLiteral("sessionKey"), sessionKey},
                                                {QStringLiteral("state"), QStringLiteral("final")}});
        m_queued[session].append({steps, sessionKey, message});
        return true;
    }
    ++m_busy[session];
    playSteps(nullptr, steps, runId, sessionKey, message, true, session, true);
    return false;
}

void GatewayWsStandIn::release(const QString &session)
{
    // A run from before a restart ends into a gateway that never had it.
    if (m_busy.value(session) <= 0 || --m_busy[session] > 0)
        return;
    for (const std::function<void()> &answer : m_doneWaits.take(session))
        answer();
    if (m_queued.value(session).isEmpty())
        return;
    QTimer::singleShot(queueDebounceMs, this, [this, session]() { startNextQueued(session); });
}

// Queued runs get ids "queued-1", "queued-2", and so on, counted across all sessions. Each keeps
// the session key in its original case for its events.
void GatewayWsStandIn::startNextQueued(const QString &session)
{
    // A message that came during the debounce ran at once: the queue waits for it.
    if (m_busy.value(session) > 0 || m_queued.value(session).isEmpty())
        return;
    const Queued next = m_queued[session].takeFirst();
    ++m_busy[session];
    playSteps(nullptr, next.steps, QStringLiteral("queued-%1").arg(++m_queuedRuns), next.sessionKey,
              next.message, true, session, true);
}

// Returns the last `limit` entries, 200 by default. With five stored messages and limit 2, the
// loop starts at index 3 and returns indices 3 and 4. A zero or negative limit starts at or past
// the end and returns none. The session key is echoed as sent.
void GatewayWsStandIn::handleHistory(QWebSocket *socket, const QJsonObject &frame)
{
    const QJsonObject params = frame.value(QLatin1String("params")).toObject();
    m_historyRequests.append(params);
    const QJsonValue id = frame.value(QLatin1String("id"));
    if (!historyReadable) {
        sendJson(socket, {{QStringLiteral("type"), QStringLiteral("res")},
                          {QStringLiteral("id"), id},
                          {QStringLiteral("ok"), false},
                          {QStringLiteral("error"),
                           QJsonObject{{QStringLiteral("code"), QStringLiteral("INVALID_REQUEST")},
                                       {QStringLiteral("message"), QStringLiteral("missing scope")}}}});
        return;
    }
    const QString sessionKey = params.value(QLatin1String("sessionKey")).toString();
    const QJsonArray all = transcript(sessionKey);
    const int limit = params.value(QLatin1String("limit")).toInt(200);
    QJsonArray messages;
    for (qsizetype i = std::max<qsizetype>(0, all.size() - limit); i < all.size(); ++i)
        messages.append(all.at(i));
    sendJson(socket, {{QStringLiteral("type"), QStringLiteral("res")},
                      {QStringLiteral("id"), id},
                      {QStringLiteral("ok"), true},
                      {QStringLiteral("payload"), QJsonObject{{QStringLiteral("sessionKey"), sessionKey},
                                                              {QStringLiteral("messages"), messages}}}});
}

void GatewayWsStandIn::handleAbort(QWebSocket *socket, const QJsonObject &frame)
{
    const QJsonObject params = frame.value(QLatin1String("params")).toObject();
    m_abortRequests.append(params);
    // A run under way is stopped (its events, being scripted, still play); a queued message is not.
    const QString runId = params.value(QLatin1String("runId")).toString();
    // True only for a run that has had lifecycle "start" and neither another phase nor an earlier
    // abort since. The reply is ok either way.
    const bool aborted = m_liveRuns.remove(runId);
    sendJson(socket, {{QStringLiteral("type"), QStringLiteral("res")},
                      {QStringLiteral("id"), frame.value(QLatin1String("id"))},
                      {QStringLiteral("ok"), true},
                      {QStringLiteral("payload"),
                       QJsonObject{{QStringLiteral("ok"), true},
                                   {QStringLiteral("aborted"), aborted},
                                   {QStringLiteral("runIds"), aborted ? QJsonArray{runId} : QJsonArray()}}}});
}

// The status is read when the answer is sent: "ok" if the run has ended, otherwise "timeout".
// There is no waiting for a run that has not ended. The QPointer drops the answer if the socket is
// gone by then.
void GatewayWsStandIn::handleWait(QWebSocket *socket, const QJsonObject &frame)
{
    const QJsonObject params = frame.value(QLatin1String("params")).toObject();
    const QString runId = params.value(QLatin1String("runId")).toString();
    m_waitRequests.append(runId);
    const QPointer<QWebSocket> to(socket);
    const QJsonValue id = frame.value(QLatin1String("id"));
    const auto answer = [this, to, id, runId]() {
        if (!to)
            return;
        sendJson(to, {{QStringLiteral("type"), QStringLiteral("res")},
                      {QStringLiteral("id"), id},
                      {QStringLiteral("ok"), true},
                      {QStringLiteral("payload"),
                       QJsonObject{{QStringLiteral("runId"), runId},
                                   {QStringLiteral("status"), m_endedRuns.contains(runId)
                                                                  ? QStringLiteral("ok")
                                                                  : QStringLiteral("timeout")}}}});
    };
    // As the gateway for a message it ran at once: an ended run is wholly done once its session is
    // free (its reply stored); the answer waits for that, at most timeoutMs.
    const QString session = m_runSessions.value(runId);
    const int timeoutMs = params.value(QLatin1String("timeoutMs")).toInt();
    if (timeoutMs <= 0 || !m_endedRuns.contains(runId) || m_busy.value(session) <= 0)
        return answer();
    // The session's release and the timer both call this; the shared flag lets only the first of
    // them reply.
    auto once = std::make_shared<bool>(false);
    const auto answerOnce = [answer, once]() {
        if (!std::exchange(*once, true))
            answer();
    };
    m_doneWaits[session].append(answerOnce);
    QTimer::singleShot(timeoutMs, this, answerOnce);
}

// A step's own session and run id override the run's. The answer is stored once per run, whichever
// comes first: the last agent text at lifecycle "end", or a final that carries text. A later
// final, or a second "end", adds nothing.
void GatewayWsStandIn::writeTranscript(const RunStep &step, const QString &runId, const QString &sessionKey,
                                       const QString &message)
{
    const QString session = step.sessionKey.isEmpty() ? sessionKey : step.sessionKey;
    const QString run = step.runId.isEmpty() ? runId : step.runId;
    if (!session.isEmpty())
        m_runSessions.insert(run, session.toLower());
    // As the gateway: the user message as the run starts, the answer when it ends (before its
    // "chat" final).
    if (step.kind == RunStep::Lifecycle)
        step.text == QLatin1String("start") ? void(m_liveRuns.insert(run)) : void(m_liveRuns.remove(run));
    if ((step.kind == RunStep::Lifecycle && step.text == QLatin1String("end")) ||
        step.kind == RunStep::ChatFinal || step.kind == RunStep::ChatError)
        m_endedRuns.insert(run);
    if (step.kind == RunStep::Said) {
        addToTranscript(session, QStringLiteral("user"), step.text.isEmpty() ? message : step.text);
    } else if (step.kind == RunStep::AgentText && !step.text.isEmpty()) {
        m_runTexts.insert(run, step.text);
    } else if (step.kind == RunStep::Lifecycle && step.text == QLatin1String("end") &&
               m_runTexts.contains(run) && !m_answeredRuns.contains(run)) {
        m_answeredRuns.insert(run);
        addToTranscript(session, QStringLiteral("assistant"), m_runTexts.take(run));
    } else if (step.kind == RunStep::ChatFinal && !step.omitMessage && !step.text.isEmpty() &&
               !m_answeredRuns.contains(run)) {
        m_answeredRuns.insert(run);
        m_runTexts.remove(run);
        addToTranscript(session, QStringLiteral("assistant"), step.text);
    }
}

// Each call schedules only the next step; its timer plays the step and calls this again with the
// rest, so delays add up from step to step. Delays 5 then 20 fire at 5 ms and 25 ms. A null socket
// that is not in broadcast mode means the socket went away, and the run ends there and still
// releases its session.
void GatewayWsStandIn::playSteps(QPointer<QWebSocket> socket, QList<RunStep> steps, QString runId,
                                 QString sessionKey, QString message, bool record, QString occupied,
                                 bool everySocket)
{
    const auto finished = [this, occupied]() {
        if (!occupied.isEmpty())
            QTimer::singleShot(busyAfterEndMs, this, [this, occupied]() { release(occupied); });
    };
    if (!socket && !everySocket)
        return finished();
    // A user message written without a pause takes no turn of the event loop: the events around it
    // keep their order.
    while (!steps.isEmpty() && steps.first().kind == RunStep::Said && steps.first().delayMs == 0) {
        const RunStep said = steps.takeFirst();
        if (record)
            writeTranscript(said, runId, sessionKey, message);
    }
    if (steps.isEmpty())
        return finished();
    const RunStep step = steps.takeFirst();
    QTimer::singleShot(
        step.delayMs, this,
        [this, socket, step, steps, runId, sessionKey, message, record, occupied, everySocket, finished]() {
            // The socket may have been deleted while the step waited.
            if (!socket && !everySocket)
                return finished();
            if (step.kind == RunStep::Close) {
                if (socket)
                    socket->close(QWebSocketProtocol::CloseCode(step.closeCode));
                return finished();
            }
            if (record)
                writeTranscript(step, runId, sessionKey, message);
            if (step.kind == RunStep::Said) {
                playSteps(socket, steps, runId, sessionKey, message, record, occupied, everySocket);
                return;
            }
            QJsonObject payload;
            QString event = QStringLiteral("agent");
            switch (step.kind) {
            case RunStep::AgentText:
                payload = {{QStringLiteral("stream"), QStringLiteral("assistant")},
                           {QStringLiteral("data"), QJsonObject{{QStringLiteral("text"), step.text}}}};
                break;
            case RunStep::Lifecycle:
                payload = {{QStringLiteral("stream"), QStringLiteral("lifecycle")},
                           {QStringLiteral("data"), QJsonObject{{QStringLiteral("phase"), step.text}}}};
                break;
            case RunStep::ChatDelta:
            case RunStep::ChatFinal:
                event = QStringLiteral("chat");
                payload = {{QStringLiteral("state"), step.kind == RunStep::ChatDelta
                                                         ? QStringLiteral("delta")
                                                         : QStringLiteral("final")}};
                if (!step.omitMessage)
                    payload.insert(QStringLiteral("message"), assistantMessage(step.text));
                break;
            case RunStep::ChatError:
                event = QStringLiteral("chat");
                payload = {{QStringLiteral("state"), QStringLiteral("error")},
                           {QStringLiteral("errorMessage"), step.text}};
                break;
            case RunStep::Event:
                event = step.text;
                payload = step.payload;
                break;
            case RunStep::Close:
            case RunStep::Said:
                break;
            }
            // omitIds drops both ids; omitSessionKey drops only the session key.
            if (!step.omitIds) {
                payload.insert(QStringLiteral("runId"), step.runId.isEmpty() ? runId : step.runId);
                if (!step.omitSessionKey)
                    payload.insert(QStringLiteral("sessionKey"),
                                   step.sessionKey.isEmpty() ? sessionKey : step.sessionKey);
            }
            if (everySocket)
                broadcastEvent(event, payload);
            else
                sendJson(socket, {{QStringLiteral("type"), QStringLiteral("event")},
                                  {QStringLiteral("event"), event},
                                  {QStringLiteral("payload"), payload}});
            playSteps(socket, steps, runId, sessionKey, message, record, occupied, everySocket);
        });
}
