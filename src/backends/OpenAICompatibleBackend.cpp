/*
 * Sends each chat turn as an HTTP POST to a chat-completions endpoint and streams the reply's
 * server-sent events into a ChatStream. connect() and disconnect() make no network call; they only
 * publish state and answer through the event loop. streamCompletion() builds the request and then
 * gives the reply to StreamedReply with a status check, a per-chunk data callback and an end
 * callback. Those callbacks share one CompletionBody, whose SSELineReader splits the body into
 * event payloads and whose text accumulates the deltas. A turn ends at "[DONE]", at a non-empty
 * finish_reason, or when the body ends.
 */
#include "backends/OpenAICompatibleBackend.h"

#include "backends/ConfigJSON.h"
#include "net/BackendHTTP.h"
#include "net/SSELineReader.h"
#include "net/StreamedReply.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <memory>

// The API key is written only when requested and set, so a config can be saved without its secret.
QJsonObject OpenAICompatibleBackend::Config::toJson(bool includeAPIKey) const
{
    QJsonObject out{{QStringLiteral("baseURL"), baseURL.toString(QUrl::FullyEncoded)},
                    {QStringLiteral("model"), model},
                    {QStringLiteral("displayName"), displayName}};
    if (includeAPIKey && apiKey)
        out.insert(QStringLiteral("apiKey"), *apiKey);
    return out;
}

Result<OpenAICompatibleBackend::Config> OpenAICompatibleBackend::Config::fromJson(const QJsonValue &json)
{
    ConfigJSON reader(json, QStringLiteral("openAICompatible"));
    Config config;
    config.baseURL = reader.url(QStringLiteral("baseURL"));
    config.apiKey = reader.optionalString(QStringLiteral("apiKey"));
    config.model = reader.string(QStringLiteral("model"));
    config.displayName = reader.string(QStringLiteral("displayName"));
    if (const auto failure = reader.failure())
        return Result<Config>::failure(*failure);
    return Result<Config>::ok(config);
}

OpenAICompatibleBackend::OpenAICompatibleBackend(const Config &config, QObject *parent)
    : QObject(parent), m_config(config), m_backendId(makeBackendId(config)),
      m_network(new QNetworkAccessManager(this)), m_state(new BackendStatePublisher(this))
{
    m_agentCard.agentId = m_backendId;
    m_agentCard.displayName = config.displayName;
    m_agentCard.version = QStringLiteral("1.0");
    m_agentCard.source = AgentCard::CardSource::Bridge;
    m_agentCard.capabilities = {QStringLiteral("chat"), QStringLiteral("streaming")};
}

OpenAICompatibleBackend::~OpenAICompatibleBackend() = default;

QString OpenAICompatibleBackend::makeBackendId(const Config &config)
{
    const QString host = config.baseURL.host();
    return QStringLiteral("openai-compat:%1:%2")
        .arg(host.isEmpty() ? QStringLiteral("unknown") : host, config.model);
}

// A slash is added only when missing, so "/v1" and "/v1/" both become "/v1/chat/completions", and
// an empty path becomes "/chat/completions". The query and host are kept.
QUrl OpenAICompatibleBackend::chatCompletionsURL(const QUrl &baseURL)
{
    QUrl url = baseURL;
    QString path = url.path();
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url.setPath(path + QStringLiteral("chat/completions"));
    return url;
}

void OpenAICompatibleBackend::connect(std::function<void(Result<void>)> done)
{
    // The endpoint is not contacted, so the state is always "connected". `done` is queued so that
    // the caller hears back after this call returns.
    m_state->setState(BackendConnectionState::connected());
    QMetaObject::invokeMethod(
        this, [done] { done(Result<void>::ok()); }, Qt::QueuedConnection);
}

void OpenAICompatibleBackend::disconnect(std::function<void()> done)
{
    m_state->setState(BackendConnectionState::disconnected());
    QMetaObject::invokeMethod(
        this, [done] { done(); }, Qt::QueuedConnection);
}

ChatStream *OpenAICompatibleBackend::streamChat(const ChatRequest &request)
{
    auto *stream = new ChatStream;
    streamCompletion(request, stream);
    return stream;
}

// What a completion has read so far.
struct CompletionBody
{
    SSELineReader events;
    QString accumulated;
};

void OpenAICompatibleBackend::streamCompletion(const ChatRequest &request, ChatStream *stream)
{
    const QUrl url = chatCompletionsURL(m_config.baseURL);
    // A URL that is not HTTP fails the stream before any request is made.
    if (!BackendHTTP::isHttpURL(url)) {
        stream->fail(BackendError::invalidResponse(QStringLiteral("Non-HTTP response")));
        return;
    }

    QNetworkRequest httpRequest = BackendHTTP::makeRequest(url, requestTimeout);
    httpRequest.setRawHeader("Content-Type", "application/json");
    httpRequest.setRawHeader("Accept", "text/event-stream");
    // An empty key is treated like a missing one, and no Authorization header is sent.
    if (m_config.apiKey && !m_config.apiKey->isEmpty())
        httpRequest.setRawHeader("Authorization", "Bearer " + m_config.apiKey->toUtf8());

    QJsonArray messages;
    for (const LLMMessage &message : request.messages)
        messages.append(QJsonObject{{QStringLiteral("role"), message.role},
                                    {QStringLiteral("content"), message.content}});
    // Missing values default to a temperature of 0.7 and 1024 tokens. The request's stream flag is
    // passed through unchanged.
    const QJsonObject body{{QStringLiteral("model"), m_config.model},
                           {QStringLiteral("messages"), messages},
                           {QStringLiteral("temperature"), request.temperature.value_or(0.7)},
                           {QStringLiteral("max_tokens"), request.maxTokens.value_or(1024)},
                           {QStringLiteral("stream"), request.stream}};

    QNetworkReply *reply = m_network->post(httpRequest, QJsonDocument(body).toJson(QJsonDocument::Compact));
    BackendHTTP::startDeadline(reply, resourceTimeout);
    const std::shared_ptr<StreamedReply> follow = StreamedReply::follow(reply, stream);
    StreamedReply *turn = follow.get();
    // This state is shared by the three callbacks below and lives as long as the last callback
    // that holds it.
    auto read = std::make_shared<CompletionBody>();

    auto handlePayload = [turn, read](const QByteArray &payload) {
        // Once the turn has ended, later payloads are ignored, so "[DONE]" arriving after a
        // finish_reason does not finalize a second time.
        if (turn->ended())
            return;
        if (payload == "[DONE]") {
            turn->yieldFinal(read->accumulated);
            return;
        }
        const QJsonDocument document = QJsonDocument::fromJson(payload);
        if (!document.isObject())
            return;
        const QJsonValue choices = document.object().value(QStringLiteral("choices"));
        if (!choices.isArray() || choices.toArray().isEmpty())
            return;
        const QJsonArray choiceList = choices.toArray();
        // A single non-object choice drops the whole payload. Only the first choice supplies text
        // and the finish reason.
        for (const QJsonValue &choice : choiceList) {
            if (!choice.isObject())
                return;
        }
        const QJsonObject first = choiceList.first().toObject();
        const QJsonValue delta = first.value(QStringLiteral("delta"));
        if (delta.isObject()) {
            const QJsonValue content = delta.toObject().value(QStringLiteral("content"));
            if (content.isString() && !content.toString().isEmpty()) {
                read->accumulated += content.toString();
                if (ChatStream *target = turn->stream())
                    target->yieldDelta(content.toString());
            }
        }
        const QJsonValue finishReason = first.value(QStringLiteral("finish_reason"));
        // A non-empty finish_reason ends the turn with all text accumulated so far, including this
        // payload's delta.
        if (finishReason.isString() && !finishReason.toString().isEmpty())
            turn->yieldFinal(read->accumulated);
    };

    // A line beyond the bound (a server that never ends it) fails this turn only.
    auto overflowEnds = [turn, read]() -> bool {
        if (!read->events.overflowed())
            return false;
        turn->fail(BackendError::invalidResponse(QStringLiteral("Reply line longer than 16 MiB")));
        return true;
    };

    turn->start({
        QStringLiteral("Non-HTTP response"),
        [](int status) -> std::optional<Error> {
            // 429 gets its own message. Any other status outside 200–299 becomes "HTTP " plus the
            // number, for example "HTTP 500".
            if (status == 429)
                return BackendError::invalidResponse(QStringLiteral("Rate limited (HTTP 429)"));
            if (status < 200 || status > 299)
                return BackendError::invalidResponse(QStringLiteral("HTTP %1").arg(status));
            return std::nullopt;
        },
        [read, handlePayload, overflowEnds](const QByteArray &data) {
            for (const QByteArray &payload : read->events.feed(data))
                handlePayload(payload);
            // An overflow fails only this turn; the stream is not read further for text.
            overflowEnds();
        },
        [turn, read, handlePayload, overflowEnds](const QByteArray &rest,
                                                  const std::optional<Error> &broken) {
            QList<QByteArray> payloads = read->events.feed(rest);
            if (broken) {
                // The body broke off: what was read still counts, then the transport's failure.
                for (const QByteArray &payload : payloads)
                    handlePayload(payload);
                turn->fail(*broken);
                return;
            }
            // finish() flushes a last event that the body did not terminate, so it is handled like
            // the others.
            payloads += read->events.finish();
            for (const QByteArray &payload : payloads)
                handlePayload(payload);
            if (overflowEnds())
                return;
            // A body that yielded no text ends the turn without a final text. Otherwise the
            // accumulated text is yielded as final.
            if (read->accumulated.isEmpty())
                turn->finish();
            else
                turn->yieldFinal(read->accumulated);
        },
    });
}
