/*
 * Runs the MCP backend over HTTP, where each JSON-RPC message is its own POST. connect() ends any
 * held session, then sends "initialize", posts the initialized notification, and takes the chat
 * tool from the config or from "tools/list". streamChat() can only work after that, because
 * callChatTool() needs m_discoveredChatTool. Every request reads and advances m_nextRequestId.
 * m_sessionId is learned from the first reply that carries "Mcp-Session-Id", is sent on each later
 * POST, and is dropped by endSession(). Replies are read whole for set-up calls and incrementally
 * for chat calls, and both kinds share the same 16 MiB bound.
 */
#include "backends/MCPHTTPBackend.h"

#include "backends/ConfigJSON.h"
#include "net/BackendHTTP.h"
#include "net/SSELineReader.h"
#include "net/StreamedReply.h"
#include "platform/Logging.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringDecoder>

#include <memory>

QJsonObject MCPHTTPBackend::Config::toJson(bool includeAPIKey) const
{
    QJsonObject out{{QStringLiteral("endpoint"), endpoint.toString(QUrl::FullyEncoded)},
                    {QStringLiteral("customHeaders"), ConfigJSON::fromMap(customHeaders)},
                    {QStringLiteral("displayName"), displayName}};
    // The key is written only when it is present and includeAPIKey is true, so toJson(false)
    // leaves out a key that is set.
    if (includeAPIKey && apiKey)
        out.insert(QStringLiteral("apiKey"), *apiKey);
    if (chatToolName)
        out.insert(QStringLiteral("chatToolName"), *chatToolName);
    return out;
}

Result<MCPHTTPBackend::Config> MCPHTTPBackend::Config::fromJson(const QJsonValue &json)
{
    ConfigJSON reader(json, QStringLiteral("mcpHTTP"));
    Config config;
    config.endpoint = reader.url(QStringLiteral("endpoint"));
    config.apiKey = reader.optionalString(QStringLiteral("apiKey"));
    config.customHeaders = reader.stringMap(QStringLiteral("customHeaders"));
    config.displayName = reader.string(QStringLiteral("displayName"));
    config.chatToolName = reader.optionalString(QStringLiteral("chatToolName"));
    // failure() is checked once, after all five fields have been read.
    if (const auto failure = reader.failure())
        return Result<Config>::failure(*failure);
    return Result<Config>::ok(config);
}

MCPHTTPBackend::MCPHTTPBackend(const Config &config, QObject *parent)
    : QObject(parent), m_config(config), m_backendId(makeBackendId(config)),
      m_state(new BackendStatePublisher(this)), m_network(new QNetworkAccessManager(this))
{
    // The card is built once from the config, and its version is fixed at "1.0" no matter what the
    // server reports.
    m_agentCard.agentId = m_backendId;
    m_agentCard.displayName = config.displayName;
    m_agentCard.version = QStringLiteral("1.0");
    m_agentCard.source = AgentCard::CardSource::Bridge;
    m_agentCard.capabilities = {QStringLiteral("chat"), QStringLiteral("streaming")};
}

MCPHTTPBackend::~MCPHTTPBackend() = default;

QString MCPHTTPBackend::makeBackendId(const Config &config)
{
    return QStringLiteral("mcp-http:") + config.endpoint.toString();
}

static Error tooLargeError()
{
    // Shared by the whole-reply path in sendRequest() and the streamed path in callChatTool(), so
    // both overflows report the same text.
    return BackendError::invalidResponse(QStringLiteral("Reply larger than 16 MiB"));
}

QNetworkRequest MCPHTTPBackend::makeRequest() const
{
    // Later headers replace earlier ones of the same name, whatever its case.
    QList<QPair<QString, QString>> headers;
    // A replaced header keeps its place in the list but takes the new name's spelling. For
    // example, a custom "accept: application/json" replaces the default Accept.
    auto set = [&headers](const QString &name, const QString &value) {
        for (auto &header : headers) {
            if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
                header = {name, value};
                return;
            }
        }
        headers.append({name, value});
    };
    set(QStringLiteral("Accept"), QStringLiteral("application/json, text/event-stream"));
    set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    // The order decides what wins: the defaults first, then Authorization, then custom headers,
    // then the session id. Custom headers can override Accept or Authorization but not
    // Mcp-Session-Id.
    if (m_config.apiKey)
        set(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + *m_config.apiKey);
    for (auto it = m_config.customHeaders.begin(); it != m_config.customHeaders.end(); ++it)
        set(it.key(), it.value());
    if (m_sessionId)
        set(QStringLiteral("Mcp-Session-Id"), *m_sessionId);

    QNetworkRequest request = BackendHTTP::makeRequest(m_config.endpoint, requestTimeout);
    // These raw headers are set on top of whatever BackendHTTP::makeRequest already put on the
    // request.
    for (const auto &header : headers)
        request.setRawHeader(header.first.toUtf8(), header.second.toUtf8());
    return request;
}

// The response to request `id` in a whole reply body, read by its content type.
static Result<JSONRPCResponse> readReplyBody(const QByteArray &contentType, const QByteArray &body, qint64 id)
{
    // A prefix match, so "application/json; charset=utf-8" also counts. A JSON body is not checked
    // against `id`.
    if (contentType.startsWith("application/json"))
        return JSONRPCResponse::decode(body);
    if (contentType.startsWith("text/event-stream")) {
        // A body that is not UTF-8 holds no event.
        QStringDecoder decoder(QStringDecoder::Utf8);
        // The decoded text is thrown away. This call is made only so that hasError() can tell
        // whether the body is valid UTF-8.
        decoder(body);
        const QList<QByteArray> payloads =
            decoder.hasError() ? QList<QByteArray>() : SSELineReader::readAll(body);
        // The first payload that decodes and carries `id` wins. Notifications, answers to other
        // ids and undecodable events are skipped.
        for (const QByteArray &payload : payloads) {
            const auto response = JSONRPCResponse::decode(payload);
            if (response.isOk() && response.value().id == JSONRPCId(id))
                return response;
        }
        return Result<JSONRPCResponse>::failure(
            BackendError::invalidResponse(QStringLiteral("SSE contained no matching response")));
    }
    // A reply with no Content-Type reaches this branch with an empty type after the colon.
    return Result<JSONRPCResponse>::failure(BackendError::invalidResponse(
        QStringLiteral("Unknown content type: ") + QString::fromUtf8(contentType)));
}

void MCPHTTPBackend::sendRequest(const QString &method, const std::optional<JSONValue> &params,
                                 ResponseHandler done)
{
    // The id is used up even when the endpoint turns out not to be HTTP.
    const qint64 id = m_nextRequestId++;
    if (!BackendHTTP::isHttpURL(m_config.endpoint)) {
        // Queued, so `done` never runs before sendRequest() has returned to its caller.
        QMetaObject::invokeMethod(
            this,
            [done] {
                done(Result<JSONRPCResponse>::failure(
                    BackendError::invalidResponse(QStringLiteral("No HTTP response"))));
            },
            Qt::QueuedConnection);
        return;
    }
    QNetworkReply *reply =
        m_network->post(makeRequest(), MCPClientMessages::request(id, method, params).encode());
    BackendHTTP::startDeadline(reply, resourceTimeout);
    // The reply is read whole at its end: a server that never stops must not fill memory meanwhile.
    auto tooLarge = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::readyRead, this, [reply, tooLarge] {
        if (!*tooLarge && reply->bytesAvailable() > maxReplySize) {
            *tooLarge = true;
            // Aborting leads to `finished`, where the flag is checked first, so the abort's own
            // network error is never reported.
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, this, [this, reply, id, done, tooLarge] {
        reply->deleteLater();
        if (*tooLarge) {
            done(Result<JSONRPCResponse>::failure(tooLargeError()));
            return;
        }
        const auto status = BackendHTTP::httpStatus(reply);
        // No status at all means a transport failure, or a reply that ended without HTTP.
        if (!status) {
            done(Result<JSONRPCResponse>::failure(
                reply->error() != QNetworkReply::NoError
                    ? BackendHTTP::networkError(reply)
                    : BackendError::invalidResponse(QStringLiteral("No HTTP response"))));
            return;
        }
        // Taken before the status is looked at: an error reply can carry the session too.
        const QByteArray session = reply->rawHeader("Mcp-Session-Id");
        // Only the first session id is kept. A different id in a later reply is ignored until
        // endSession() clears the stored one.
        if (!m_sessionId && reply->hasRawHeader("Mcp-Session-Id"))
            m_sessionId = QString::fromUtf8(session);
        // A status outside 2xx fails with "HTTP <status>", for example "HTTP 404". It is checked
        // before reply->error(), so the status is what gets reported.
        if (*status < 200 || *status > 299) {
            done(Result<JSONRPCResponse>::failure(
                BackendError::invalidResponse(QStringLiteral("HTTP %1").arg(*status))));
            return;
        }
        if (reply->error() != QNetworkReply::NoError) {
            done(Result<JSONRPCResponse>::failure(BackendHTTP::networkError(reply)));
            return;
        }
        // Reached only with a 2xx status and no network error, so the whole body is read at once.
        done(readReplyBody(reply->rawHeader("Content-Type"), BackendHTTP::readAvailable(reply), id));
    });
}

void MCPHTTPBackend::postNotification(const JSONRPCNotification &notification, std::function<void()> done)
{
    // With a non-HTTP endpoint nothing is sent, but `done` still runs later, so set-up goes on.
    if (!BackendHTTP::isHttpURL(m_config.endpoint)) {
        QMetaObject::invokeMethod(this, done, Qt::QueuedConnection);
        return;
    }
    QNetworkReply *reply = m_network->post(makeRequest(), notification.encode());
    BackendHTTP::startDeadline(reply, resourceTimeout);
    // Its reply and any failure are of no interest.
    QObject::connect(reply, &QNetworkReply::finished, this, [reply, done] {
        reply->deleteLater();
        done();
    });
}

void MCPHTTPBackend::connect(std::function<void(Result<void>)> done)
{
    // Ending the old session clears m_sessionId, which lets the new "initialize" reply set a fresh
    // one.
    if (m_sessionId) {
        // A session still held is ended before a new one starts, so that the server can let it go.
        endSession([this, done] { setUpSession(done); });
        return;
    }
    setUpSession(done);
}

void MCPHTTPBackend::setUpSession(std::function<void(Result<void>)> done)
{
    // Each connect() goes through `connecting` again, even after an earlier error.
    m_state->setState(BackendConnectionState::connecting());
    const JSONValue params = MCPClientMessages::toJSONValue(MCPClientMessages::initializeParams().toJson());
    sendRequest(
        QStringLiteral("initialize"), params, [this, done](const Result<JSONRPCResponse> &initialized) {
            if (!initialized.isOk()) {
                setupFailed(initialized.error(), done);
                return;
            }
            // A reply that decoded but holds a JSON-RPC error has no result, so it fails here with
            // "Initialize returned no result".
            if (!initialized.value().result) {
                setupFailed(BackendError::invalidResponse(QStringLiteral("Initialize returned no result")),
                            done);
                return;
            }
            // The notification's outcome is not checked, so chat-tool discovery goes on whether or
            // not the POST succeeded.
            postNotification(MCPClientMessages::initializedNotification(),
                             [this, done] { discoverChatTool(done); });
        });
}

void MCPHTTPBackend::discoverChatTool(std::function<void(Result<void>)> done)
{
    auto established = [this, done] {
        m_state->setState(BackendConnectionState::connected());
        qCInfo(lcMCPHTTP, "MCP HTTP session established, chat tool: %s",
               qUtf8Printable(MCPClientMessages::loggableChatTool(m_discoveredChatTool)));
        done(Result<void>::ok());
    };
    // A configured tool name skips "tools/list", so the server is never asked whether that tool
    // exists.
    if (m_config.chatToolName) {
        m_discoveredChatTool = m_config.chatToolName;
        established();
        return;
    }
    sendRequest(QStringLiteral("tools/list"), std::nullopt,
                [this, done, established](const Result<JSONRPCResponse> &listed) {
                    if (!listed.isOk()) {
                        setupFailed(listed.error(), done);
                        return;
                    }
                    const auto chosen = MCPClientMessages::chatToolFromToolsList(
                        listed.value(), QStringLiteral("tools/list not decodable"));
                    if (!chosen.isOk()) {
                        setupFailed(chosen.error(), done);
                        return;
                    }
                    m_discoveredChatTool = chosen.value();
                    established();
                });
}

void MCPHTTPBackend::setupFailed(const Error &error, std::function<void(Result<void>)> done)
{
    // Unlike over stdio nothing is torn down: the state stays `error`, a session id stays known.
    m_state->setState(BackendConnectionState::error(error.description()));
    done(Result<void>::failure(error));
}

void MCPHTTPBackend::disconnect(std::function<void()> done)
{
    // The state becomes `disconnected` only after the DELETE has finished or been skipped.
    endSession([this, done] {
        m_state->setState(BackendConnectionState::disconnected());
        done();
    });
}

void MCPHTTPBackend::endSession(std::function<void()> done)
{
    // With no session, or a non-HTTP endpoint, no DELETE is sent. The session id is still cleared,
    // and `done` is queued.
    if (!m_sessionId || !BackendHTTP::isHttpURL(m_config.endpoint)) {
        m_sessionId.reset();
        QMetaObject::invokeMethod(this, done, Qt::QueuedConnection);
        return;
    }
    // The DELETE carries only the session id and Authorization. Custom headers and Accept are not
    // sent.
    QNetworkRequest request = BackendHTTP::makeRequest(m_config.endpoint, requestTimeout);
    request.setRawHeader("Mcp-Session-Id", m_sessionId->toUtf8());
    if (m_config.apiKey)
        request.setRawHeader("Authorization", "Bearer " + m_config.apiKey->toUtf8());
    QNetworkReply *reply = m_network->deleteResource(request);
    BackendHTTP::startDeadline(reply, resourceTimeout);
    QObject::connect(reply, &QNetworkReply::finished, this, [this, reply, done] {
        reply->deleteLater();
        // The session is dropped whatever the DELETE's status or error was.
        m_sessionId.reset();
        done();
    });
}

ChatStream *MCPHTTPBackend::streamChat(const ChatRequest &request)
{
    auto *stream = new ChatStream;
    // callChatTool() may already have failed the stream before it is returned to the caller.
    callChatTool(request, stream);
    return stream;
}

// What a tool call's reply has read so far: events, or one JSON body.
struct MCPChatBody
{
    SSELineReader events;
    QByteArray jsonBody;
    // Set when the status arrives, which is before any data. It chooses whether later chunks are
    // added to jsonBody or fed to `events`.
    bool isJSON = false;
};

void MCPHTTPBackend::callChatTool(const ChatRequest &request, ChatStream *stream)
{
    // No chat tool means connect() has not succeeded, so the turn fails at once.
    if (!m_discoveredChatTool) {
        stream->fail(BackendError::notStarted());
        return;
    }
    const MCPToolCallParams params = MCPClientMessages::chatCallParams(*m_discoveredChatTool, request);
    // The id is used up before the endpoint check, just as in sendRequest().
    const qint64 id = m_nextRequestId++;
    if (!BackendHTTP::isHttpURL(m_config.endpoint)) {
        // The same text StreamedReply is given for a reply without a status, so both cases look
        // alike to the caller.
        stream->fail(BackendError::invalidResponse(QStringLiteral("HTTP 0")));
        return;
    }
    // Both reply forms are accepted: conforming servers refuse a POST that does not accept JSON.
    QNetworkReply *reply = m_network->post(
        makeRequest(), MCPClientMessages::request(id, QStringLiteral("tools/call"),
                                                  MCPClientMessages::toJSONValue(params.toJson()))
                           .encode());
    BackendHTTP::startDeadline(reply, resourceTimeout);
    const std::shared_ptr<StreamedReply> follow = StreamedReply::follow(reply, stream);
    StreamedReply *turn = follow.get();
    auto read = std::make_shared<MCPChatBody>();

    // One decoded response: an error ends the turn whatever its id; our id with a result answers it.
    auto handleResponse = [turn, id](const JSONRPCResponse &response) {
        // Once the turn has ended, later responses, such as a second event, are ignored.
        if (turn->ended())
            return;
        // An error response ends the turn even when its id is not this call's id.
        if (response.error) {
            turn->fail(response.error->toError());
            return;
        }
        // Responses to other ids, and responses with neither error nor result, are skipped without
        // ending the turn.
        if (response.id != JSONRPCId(id) || !response.result)
            return;
        const auto result = MCPToolCallResult::fromJson(response.result->toJson());
        if (!result.isOk()) {
            turn->fail(result.error());
            return;
        }
        // For example, the content [{text:"Hi "}, {type:"image"}, {text:"there"}] yields "Hi
        // there".
        turn->yieldFinal(result.value().joinedText());
    };

    auto handleEvents = [handleResponse](const QList<QByteArray> &payloads) {
        for (const QByteArray &payload : payloads) {
            const auto response = JSONRPCResponse::decode(payload);
            // Event payloads that fail to decode are skipped silently.
            if (response.isOk())
                handleResponse(response.value());
        }
    };

    // A body or line beyond the bound fails this turn only.
    auto boundedOrEnded = [turn, read]() -> bool {
        // Returns true only when this call has just failed the turn. It returns false both when
        // the reply is within bounds and when the turn had already ended.
        if (turn->ended() || (read->jsonBody.size() <= maxReplySize && !read->events.overflowed()))
            return false;
        turn->fail(tooLargeError());
        return true;
    };

    turn->start({
        QStringLiteral("HTTP 0"),
        [reply, read](int status) -> std::optional<Error> {
            // Besides checking the status, this callback decides how the body is read: any type
            // other than application/json is treated as an event stream.
            if (status < 200 || status > 299)
                return BackendError::invalidResponse(QStringLiteral("HTTP %1").arg(status));
            read->isJSON = reply->rawHeader("Content-Type").startsWith("application/json");
            return std::nullopt;
        },
        [read, handleEvents, boundedOrEnded](const QByteArray &data) {
            if (read->isJSON)
                read->jsonBody += data;
            else
                handleEvents(read->events.feed(data));
            // The bound is checked after every chunk, so an endless reply is stopped while it is
            // still arriving, not only at its end.
            boundedOrEnded();
        },
        [turn, read, handleEvents, handleResponse, boundedOrEnded](const QByteArray &rest,
                                                                   const std::optional<Error> &broken) {
            // A transport error that arrives at the end fails the turn, and any data read up to
            // then is not decoded.
            if (broken) {
                turn->fail(*broken);
                return;
            }
            if (read->isJSON) {
                read->jsonBody += rest;
                if (boundedOrEnded())
                    return;
                // A JSON body that does not decode does not fail the turn here; the turn simply
                // reaches finish() without an answer.
                const auto response = JSONRPCResponse::decode(read->jsonBody);
                if (response.isOk())
                    handleResponse(response.value());
            } else {
                // finish() flushes a last event that has no line break after it, so it is handled
                // together with the rest.
                handleEvents(read->events.feed(rest) + read->events.finish());
                if (boundedOrEnded())
                    return;
            }
            turn->finish();
        },
    });
}
