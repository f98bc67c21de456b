/*
 * Talks to the gateway's HTTP interface: a health probe on /v1/models and chat completions on
 * /v1/chat/completions, answered whole or streamed as server-sent events. baseRequest builds every
 * request: the path goes under the endpoint's own path, with a transfer timeout, same-origin
 * redirects and a bearer token. chatRequest then adds the JSON body and agent header. A whole
 * answer is decoded by ChatResponse::fromJson and its first choice's content is the result. A
 * streamed one is read by SSEStreamReader, which adds up the content deltas. Refused connections,
 * other transport failures, non-200 statuses and bodies that cannot be decoded each become a
 * distinct failed Result.
 */
#include "openclaw/OpenClawClient.h"

#include "core/BridgeError.h"
#include "net/SSELineReader.h"
#include "platform/Logging.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>

#include <memory>

namespace {

// Domain of every decoding error; they all carry code 1.
const QString kDecodingDomain = QStringLiteral("OpenClawClient.ChatResponse");

Error decodingError(const QString &detail)
{
    return Error{kDecodingDomain, 1, QStringLiteral("Invalid chat completion: %1").arg(detail)};
}

// Empty when the reply carries no HTTP status, as when no response arrived at all.
std::optional<int> httpStatus(QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return std::nullopt;
    return status.toInt();
}

// Qt reports an HTTP status other than 2xx as a reply error too; those are answers, not failures
// of the transfer.
bool isTransportFailure(QNetworkReply *reply)
{
    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::NoError)
        return false;
    if (!httpStatus(reply))
        return true;
    // Qt maps HTTP error statuses to its content errors (201–299) and server errors (401–499), so
    // those are answers with a status. Any other error, such as a protocol error, fails the
    // transfer even when a status is known. Example: a 404 gives ContentNotFoundError (203), so
    // this returns false and the caller handles the status.
    const int code = int(error);
    const bool statusError = (code >= 201 && code <= 299) || (code >= 401 && code <= 499);
    return !statusError;
}

Error transportError(QNetworkReply *reply)
{
    return Error{QStringLiteral("QNetworkReply"), int(reply->error()), reply->errorString()};
}

QString bodyText(const QByteArray &body)
{
    // A body that is not valid UTF-8 yields "Unknown error" rather than mangled text in the
    // message.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(body);
    if (decoder.hasError())
        return QStringLiteral("Unknown error");
    return text;
}

// Nothing listens at the gateway's address: said as the health probe says it.
std::optional<Error> refusal(QNetworkReply *reply, const QUrl &endpoint)
{
    if (reply->error() != QNetworkReply::ConnectionRefusedError)
        return std::nullopt;
    // The password is removed so the message never shows a secret from the URL.
    return BridgeError::apiError(
        OpenClawClient::notReachableMessage(endpoint.toString(QUrl::RemovePassword)));
}

Error statusError(int status, const QByteArray &body)
{
    return BridgeError::apiError(QStringLiteral("OpenClaw error (%1): %2").arg(status).arg(bodyText(body)));
}

// Reader of one streamed call: hands the "data: " payloads on as their lines complete; completes
// exactly once, on "[DONE]" or at the end of the transfer.
class SSEStreamReader : public QObject
{
public:
    // Parented to the reply, so it is deleted together with the reply once complete calls
    // deleteLater.
    SSEStreamReader(QNetworkReply *reply, const QUrl &endpoint, OpenClawClient::DeltaCallback onDelta,
                    OpenClawClient::ChatCallback onCompletion)
        : QObject(reply), m_reply(reply), m_endpoint(endpoint), m_onDelta(std::move(onDelta)),
          m_onCompletion(std::move(onCompletion))
    {
        QObject::connect(reply, &QNetworkReply::metaDataChanged, this, [this] { recordStatus(); });
        QObject::connect(reply, &QNetworkReply::readyRead, this, [this] { receive(); });
        QObject::connect(reply, &QNetworkReply::finished, this, [this] { finish(); });
    }

private:
    // Refreshed each time: after a followed redirect the final response's status counts.
    void recordStatus()
    {
        if (const std::optional<int> status = httpStatus(m_reply))
            m_httpStatusCode = status;
    }

    // Until a status is known the bytes are read as an answer. Only a status other than 200 turns
    // them aside into m_errorBody.
    bool statusIsOk() const { return !m_httpStatusCode || *m_httpStatusCode == 200; }

    void receive()
    {
        recordStatus();
        read(m_reply->readAll());
        // A gateway that never ends its line (or its error body) fails this call, not the bridge.
        if (!m_didComplete && (m_events.overflowed() || m_errorBody.size() > LineSplitter::maxLineSize))
            complete(Result<QString>::failure(
                         BridgeError::networkError(QStringLiteral("reply line longer than 16 MiB"))),
                     true);
    }

    // An answer's bytes go to the event reader; an error status's body is kept for its message.
    void read(const QByteArray &bytes)
    {
        if (!statusIsOk()) {
            m_errorBody += bytes;
            return;
        }
        // feed returns only the payloads whose lines are complete; a partial line waits for the
        // next bytes.
        const QList<QByteArray> payloads = m_events.feed(bytes);
        for (const QByteArray &payload : payloads) {
            // After "[DONE]" has completed the call, the remaining payloads of the same read are
            // dropped.
            if (m_didComplete)
                return;
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString text = decoder.decode(payload);
            if (!decoder.hasError())
                processPayload(text);
        }
    }

    void processPayload(const QString &payload)
    {
        // Completes with the text gathered so far and aborts the transfer, so no later bytes reach
        // the reader.
        if (payload == QLatin1String("[DONE]")) {
            complete(Result<QString>::ok(m_accumulated), true);
            return;
        }
        const QJsonDocument doc = QJsonDocument::fromJson(payload.toUtf8());
        if (!doc.isObject())
            return;
        const QJsonValue choices = doc.object().value(QLatin1String("choices"));
        if (!choices.isArray())
            return;
        const QJsonArray list = choices.toArray();
        // A single choice that is not an object makes the whole payload ignored, and only the
        // first choice's delta counts. Example: contents "Hi" then " there" give onDelta("Hi",
        // "Hi") and then onDelta(" there", "Hi there").
        for (const QJsonValue &choice : list) {
            if (!choice.isObject())
                return;
        }
        if (list.isEmpty())
            return;
        const QJsonValue delta = list.first().toObject().value(QLatin1String("delta"));
        if (!delta.isObject())
            return;
        const QJsonValue content = delta.toObject().value(QLatin1String("content"));
        // A chunk without content, or with empty content, gives no delta.
        if (!content.isString() || content.toString().isEmpty())
            return;
        m_accumulated += content.toString();
        if (m_onDelta)
            m_onDelta(content.toString(), m_accumulated);
    }

    void finish()
    {
        // Guards against a finished signal arriving after "[DONE]" or an overflow has already
        // completed the call.
        if (m_didComplete)
            return;
        recordStatus();
        // Whatever is still unread is taken before the outcome is decided.
        const QByteArray rest = m_reply->isOpen() ? m_reply->readAll() : QByteArray();
        // A transport failure wins over any partial answer: the call fails even though deltas may
        // already have been handed on.
        if (isTransportFailure(m_reply)) {
            const std::optional<Error> refused = refusal(m_reply, m_endpoint);
            complete(Result<QString>::failure(refused ? *refused
                                                      : BridgeError::networkError(m_reply->errorString())),
                     false);
            return;
        }
        // An unfinished last line is dropped: the gateway ends every event with a line break.
        read(rest);
        if (m_didComplete)
            return;
        // No recorded status counts as ok. Otherwise the status is known, so dereferencing it is
        // valid. Example: status 500 with body "boom" fails with "OpenClaw error (500): boom".
        if (statusIsOk())
            complete(Result<QString>::ok(m_accumulated), false);
        else
            complete(Result<QString>::failure(statusError(*m_httpStatusCode, m_errorBody)), false);
    }

    void complete(Result<QString> result, bool cancelTransfer)
    {
        // Set first, so reads still running in read() stop at their next payload.
        m_didComplete = true;
        QNetworkReply *reply = m_reply;
        // The reply (and this reader with it) goes once the event loop has left its signals.
        QObject::disconnect(reply, nullptr, this, nullptr);
        if (cancelTransfer && reply->isRunning())
            reply->abort();
        reply->deleteLater();
        // Moved into a local, so the reader keeps no copy of the callback once it has run.
        auto onCompletion = std::move(m_onCompletion);
        onCompletion(std::move(result));
    }

    QNetworkReply *m_reply;
    QUrl m_endpoint;
    OpenClawClient::DeltaCallback m_onDelta;
    OpenClawClient::ChatCallback m_onCompletion;
    SSELineReader m_events;
    QByteArray m_errorBody;
    QString m_accumulated;
    bool m_didComplete = false;
    std::optional<int> m_httpStatusCode;
};

} // namespace

// Fails on a parse error, a non-object document or a "choices" that is not a list. An empty list
// decodes fine here; sendChat is what rejects it.
Result<OpenClawClient::ChatResponse> OpenClawClient::ChatResponse::fromJson(const QByteArray &body)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return Result<ChatResponse>::failure(decodingError(parseError.errorString()));
    if (!doc.isObject())
        return Result<ChatResponse>::failure(decodingError(QStringLiteral("not an object")));
    const QJsonValue choices = doc.object().value(QLatin1String("choices"));
    if (!choices.isArray())
        return Result<ChatResponse>::failure(
            decodingError(QStringLiteral("\"choices\" is missing or not a list")));

    ChatResponse response;
    const QJsonArray list = choices.toArray();
    for (const QJsonValue &item : list) {
        // The lookups run before the type checks. toObject on a non-object gives an empty object,
        // so its values come back undefined and fail the check below. One bad choice fails the
        // whole response.
        const QJsonValue message = item.toObject().value(QLatin1String("message"));
        const QJsonValue role = message.toObject().value(QLatin1String("role"));
        const QJsonValue content = message.toObject().value(QLatin1String("content"));
        if (!item.isObject() || !message.isObject() || !role.isString() || !content.isString())
            return Result<ChatResponse>::failure(decodingError(
                QStringLiteral("a choice lacks a message with string \"role\" and \"content\"")));
        response.choices.append(Choice{Choice::Message{role.toString(), content.toString()}});
    }
    return Result<ChatResponse>::ok(response);
}

// Writes only each choice's role and content, in the shape that fromJson accepts.
QByteArray OpenClawClient::ChatResponse::toJson() const
{
    QJsonArray list;
    for (const Choice &choice : choices) {
        list.append(QJsonObject{
            {QStringLiteral("message"), QJsonObject{{QStringLiteral("role"), choice.message.role},
                                                    {QStringLiteral("content"), choice.message.content}}}});
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("choices"), list}}).toJson(QJsonDocument::Compact);
}

OpenClawClient::OpenClawClient(const QUrl &endpointURL, const QString &gatewayToken, QObject *parent)
    : QObject(parent), m_endpointURL(endpointURL), m_gatewayToken(gatewayToken),
      m_network(new QNetworkAccessManager(this))
{
}

OpenClawClient::~OpenClawClient() = default;

// Example: agent "mobile" gives model "openclaw", and agent "work" gives "openclaw/work".
QString OpenClawClient::modelName(const QString &agentId)
{
    if (agentId == QLatin1String("mobile"))
        return QStringLiteral("openclaw");
    return QStringLiteral("openclaw/") + agentId;
}

QNetworkRequest OpenClawClient::baseRequest(const QString &path, std::chrono::milliseconds timeout) const
{
    // Trailing slashes are stripped so the joined path has no "//". Example: endpoint path "/gw/"
    // with "/v1/models" gives "/gw/v1/models".
    QUrl url = m_endpointURL;
    QString base = url.path();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    url.setPath(base + path);

    QNetworkRequest request(url);
    // Qt aborts the transfer when no bytes move for this long, so a long stream that keeps sending
    // stays alive.
    request.setTransferTimeout(int(timeout.count()));
    // A redirect must never carry the gateway token to another origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    // With an empty token no Authorization header is sent at all.
    if (!m_gatewayToken.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + m_gatewayToken.toUtf8());
    return request;
}

QNetworkRequest OpenClawClient::chatRequest(const QList<Message> &messages, bool stream,
                                            QByteArray *body) const
{
    QJsonArray list;
    // Each message's keys and values are copied as they are into one JSON object of the "messages"
    // list.
    for (const Message &message : messages) {
        QJsonObject object;
        for (auto it = message.cbegin(); it != message.cend(); ++it)
            object.insert(it.key(), it.value());
        list.append(object);
    }
    // The agent id picks the model name and is also sent in the x-openclaw-agent-id header.
    const QJsonObject payload{{QStringLiteral("messages"), list},
                              {QStringLiteral("model"), modelName(m_agentId)},
                              {QStringLiteral("stream"), stream}};
    *body = QJsonDocument(payload).toJson(QJsonDocument::Compact);

    QNetworkRequest request = baseRequest(QStringLiteral("/v1/chat/completions"), chatTimeout);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("x-openclaw-agent-id", m_agentId.toUtf8());
    return request;
}

void OpenClawClient::checkHealth(HealthCallback done)
{
    // Only Healthy counts as true; an interface that is switched off, a bad status and no answer
    // all report false.
    probeHealth([done = std::move(done)](Health health) { done(health == Health::Healthy); });
}

void OpenClawClient::probeHealth(ProbeCallback done)
{
    QNetworkReply *reply = m_network->get(baseRequest(QStringLiteral("/v1/models"), healthTimeout));
    // The client may be gone when the probe finishes; the flag is written only through self, which
    // is then null.
    QPointer<OpenClawClient> self(this);
    QObject::connect(reply, &QNetworkReply::finished, this, [self, reply, done = std::move(done)] {
        reply->deleteLater();
        const std::optional<int> status = httpStatus(reply);
        // No status at all means NoAnswer; any status other than 200 means NotHealthy.
        Health health = status ? Health::NotHealthy : Health::NoAnswer;
        if (status && *status == 200) {
            // With its chat completions switched off the gateway still answers 200, with its web
            // page: only the model list (a JSON object) shows a working HTTP interface.
            health =
                QJsonDocument::fromJson(reply->readAll()).isObject() ? Health::Healthy : Health::InterfaceOff;
        }
        if (health == Health::Healthy)
            qCDebug(lcOpenClaw, "Health probe: healthy");
        else if (health == Health::InterfaceOff)
            qCDebug(lcOpenClaw, "Health probe: gateway running, HTTP interface off (/v1/models answered %s)",
                    qUtf8Printable(
                        loggablePeerText(reply->header(QNetworkRequest::ContentTypeHeader).toString())));
        else if (status)
            qCDebug(lcOpenClaw, "Health probe: not healthy (status %ld)", long(*status));
        else
            qCDebug(lcOpenClaw, "Health probe: not healthy (%s)",
                    qUtf8Printable(loggablePeerText(reply->errorString())));
        // Without an answer nothing is known about the interface (a busy gateway answers late),
        // unless nothing listens at all: then nothing is switched off either.
        if (self && (health != Health::NoAnswer || reply->error() == QNetworkReply::ConnectionRefusedError))
            self->m_httpInterfaceOff = health == Health::InterfaceOff;
        done(health);
    });
}

void OpenClawClient::sendChat(const QList<Message> &messages, ChatCallback done)
{
    QByteArray body;
    const QNetworkRequest request = chatRequest(messages, false, &body);
    QNetworkReply *reply = m_network->post(request, body);
    QObject::connect(
        reply, &QNetworkReply::finished, this, [reply, endpoint = m_endpointURL, done = std::move(done)] {
            // The reply is deleted only after this handler returns, so it can still be read below.
            reply->deleteLater();
            if (isTransportFailure(reply)) {
                // A refused connection becomes the not-reachable message; any other transport
                // failure keeps Qt's error code and text.
                done(Result<QString>::failure(refusal(reply, endpoint).value_or(transportError(reply))));
                return;
            }
            const std::optional<int> status = httpStatus(reply);
            if (!status) {
                done(Result<QString>::failure(
                    BridgeError::networkError(QStringLiteral("Invalid response from OpenClaw"))));
                return;
            }
            const QByteArray data = reply->readAll();
            // The body text goes into both the log and the error message, with only the log passed
            // through loggablePeerText.
            if (*status != 200) {
                const QString text = bodyText(data);
                qCWarning(lcOpenClaw, "OpenClaw returned %ld: %s", long(*status),
                          qUtf8Printable(loggablePeerText(text)));
                done(Result<QString>::failure(statusError(*status, data)));
                return;
            }
            const Result<ChatResponse> response = ChatResponse::fromJson(data);
            if (!response.isOk()) {
                done(Result<QString>::failure(response.error()));
                return;
            }
            if (response.value().choices.isEmpty()) {
                done(Result<QString>::failure(
                    BridgeError::apiError(QStringLiteral("Empty response from OpenClaw"))));
                return;
            }
            // Only the first choice's content is the answer. An empty string is passed on as a
            // success here; only the streamed path turns an empty answer into an error.
            done(Result<QString>::ok(response.value().choices.first().message.content));
        });
}

QString OpenClawClient::notReachableMessage(const QString &url)
{
    return QStringLiteral("OpenClaw is not reachable at %1: nothing answers there").arg(url);
}

QString OpenClawClient::emptyReplyMessage()
{
    return QStringLiteral("OpenClaw returned an empty reply");
}

void OpenClawClient::sendChatStreaming(const QList<Message> &messages, DeltaCallback onDelta,
                                       ChatCallback done)
{
    QByteArray body;
    const QNetworkRequest request = chatRequest(messages, true, &body);
    QNetworkReply *reply = m_network->post(request, body);
    // A failed agent run still streams 200 with nothing but a stop chunk: that is no answer.
    new SSEStreamReader(reply, m_endpointURL, std::move(onDelta),
                        [done = std::move(done)](Result<QString> result) {
                            if (result.isOk() && result.value().isEmpty()) {
                                qCDebug(lcOpenClaw, "OpenClaw streamed no content");
                                done(Result<QString>::failure(BridgeError::apiError(emptyReplyMessage())));
                                return;
                            }
                            done(std::move(result));
                        });
}
