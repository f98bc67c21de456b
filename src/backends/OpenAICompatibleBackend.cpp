#include "backends/OpenAICompatibleBackend.h"

#include "backends/BackendHTTP.h"
#include "backends/ConfigJSON.h"
#include "backends/LineSplitter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

#include <memory>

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

// The state of one turn's reply: lines as they arrive, the text so far, and whether it has ended.
struct CompletionTurn
{
    LineSplitter lines;
    QString accumulated;
    bool statusChecked = false;
    bool ended = false;
};

void OpenAICompatibleBackend::streamCompletion(const ChatRequest &request, ChatStream *stream)
{
    const QUrl url = chatCompletionsURL(m_config.baseURL);
    if (!BackendHTTP::isHttpURL(url)) {
        stream->fail(BackendError::invalidResponse(QStringLiteral("Non-HTTP response")));
        return;
    }

    QNetworkRequest httpRequest = BackendHTTP::makeRequest(url, requestTimeoutMs);
    httpRequest.setRawHeader("Content-Type", "application/json");
    httpRequest.setRawHeader("Accept", "text/event-stream");
    if (m_config.apiKey && !m_config.apiKey->isEmpty())
        httpRequest.setRawHeader("Authorization", "Bearer " + m_config.apiKey->toUtf8());

    QJsonArray messages;
    for (const LLMMessage &message : request.messages)
        messages.append(QJsonObject{{QStringLiteral("role"), message.role},
                                    {QStringLiteral("content"), message.content}});
    const QJsonObject body{{QStringLiteral("model"), m_config.model},
                           {QStringLiteral("messages"), messages},
                           {QStringLiteral("temperature"), request.temperature.value_or(0.7)},
                           {QStringLiteral("max_tokens"), request.maxTokens.value_or(1024)},
                           {QStringLiteral("stream"), request.stream}};

    QNetworkReply *reply = m_network->post(httpRequest, QJsonDocument(body).toJson(QJsonDocument::Compact));
    BackendHTTP::startDeadline(reply, resourceTimeoutMs);
    auto turn = std::make_shared<CompletionTurn>();
    QPointer<ChatStream> target(stream);

    // Ends the turn once: later signals of the reply are dropped and the transfer is stopped.
    auto end = [reply, turn, target](const std::function<void(ChatStream *)> &finishStream) {
        if (turn->ended)
            return;
        turn->ended = true;
        if (target)
            finishStream(target);
        BackendHTTP::discard(reply);
    };

    // Status is tested before any of the body is read.
    auto statusIsGood = [reply, turn, end]() -> bool {
        if (turn->statusChecked)
            return true;
        const auto status = BackendHTTP::httpStatus(reply);
        if (!status) {
            if (reply->isFinished() && reply->error() != QNetworkReply::NoError) {
                const Error failure = BackendHTTP::networkError(reply);
                end([failure](ChatStream *s) { s->fail(failure); });
            } else if (reply->isFinished()) {
                end([](ChatStream *s) {
                    s->fail(BackendError::invalidResponse(QStringLiteral("Non-HTTP response")));
                });
            }
            return false;
        }
        turn->statusChecked = true;
        if (*status == 429) {
            end([](ChatStream *s) {
                s->fail(BackendError::invalidResponse(QStringLiteral("Rate limited (HTTP 429)")));
            });
            return false;
        }
        if (*status < 200 || *status > 299) {
            const int code = *status;
            end([code](ChatStream *s) {
                s->fail(BackendError::invalidResponse(QStringLiteral("HTTP %1").arg(code)));
            });
            return false;
        }
        return true;
    };

    auto handleLine = [turn, target, end](const QByteArray &line) {
        if (turn->ended || !line.startsWith("data: "))
            return;
        const QByteArray payload = line.mid(6);
        if (payload == "[DONE]") {
            const QString text = turn->accumulated;
            end([text](ChatStream *s) { s->yieldFinal(text); });
            return;
        }
        const QJsonDocument document = QJsonDocument::fromJson(payload);
        if (!document.isObject())
            return;
        const QJsonValue choices = document.object().value(QStringLiteral("choices"));
        if (!choices.isArray() || choices.toArray().isEmpty())
            return;
        const QJsonArray choiceList = choices.toArray();
        for (const QJsonValue &choice : choiceList) {
            if (!choice.isObject())
                return;
        }
        const QJsonObject first = choiceList.first().toObject();
        const QJsonValue delta = first.value(QStringLiteral("delta"));
        if (delta.isObject()) {
            const QJsonValue content = delta.toObject().value(QStringLiteral("content"));
            if (content.isString() && !content.toString().isEmpty()) {
                turn->accumulated += content.toString();
                if (target)
                    target->yieldDelta(content.toString());
            }
        }
        const QJsonValue finishReason = first.value(QStringLiteral("finish_reason"));
        if (finishReason.isString() && !finishReason.toString().isEmpty()) {
            const QString text = turn->accumulated;
            end([text](ChatStream *s) { s->yieldFinal(text); });
        }
    };

    // A line beyond the bound (a server that never ends it) fails this turn only.
    auto overflowEnds = [turn, end]() -> bool {
        if (!turn->lines.overflowed())
            return false;
        end([](ChatStream *s) {
            s->fail(BackendError::invalidResponse(QStringLiteral("Reply line longer than 16 MiB")));
        });
        return true;
    };

    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, turn, statusIsGood, handleLine, overflowEnds] {
        if (turn->ended || !statusIsGood())
            return;
        const QList<QByteArray> lines = turn->lines.feed(BackendHTTP::readAvailable(reply));
        for (const QByteArray &line : lines)
            handleLine(line);
        overflowEnds();
    });

    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, turn, statusIsGood, handleLine, end, overflowEnds] {
        if (turn->ended || !statusIsGood())
            return;
        QList<QByteArray> lines = turn->lines.feed(BackendHTTP::readAvailable(reply));
        if (reply->error() != QNetworkReply::NoError) {
            // The body broke off: what was read still counts, then the transport's failure.
            for (const QByteArray &line : lines)
                handleLine(line);
            const Error failure = BackendHTTP::networkError(reply);
            end([failure](ChatStream *s) { s->fail(failure); });
            return;
        }
        lines += turn->lines.finish();
        for (const QByteArray &line : lines)
            handleLine(line);
        if (overflowEnds())
            return;
        const QString text = turn->accumulated;
        end([text](ChatStream *s) {
            if (text.isEmpty())
                s->finish();
            else
                s->yieldFinal(text);
        });
    });

    // A backend destroyed mid-turn takes its replies with it: the stream still ends.
    QObject::connect(reply, &QObject::destroyed, stream, [turn, target] {
        if (!turn->ended && target) {
            turn->ended = true;
            target->fail(BackendError::cancelled());
        }
    });
}
