/*
 * Takes one relay chat message to a single closing reply. run() builds the conversation, picks the
 * person's last text and decides kiosk mode and the agent id, then route() chooses the gateway
 * WebSocket fast path (gated by the host's acquire/release) or a registry backend. Either road may
 * wait: for the gateway to finish restarting, for the host to hand over the WebSocket, or for a
 * backend to finish starting. Answer pieces go out through the host as they arrive. Every road
 * ends in end(), whose m_ended flag makes late callbacks do nothing, so exactly one closing
 * message is sent before the turn deletes itself.
 */
#include "bridge/ChatTurn.h"

#include "core/BackendRegistry.h"
#include "core/BridgeError.h"
#include "inbound/UserPresenceMonitor.h"
#include "openclaw/OpenClawClient.h"
#include "openclaw/OpenClawWebSocket.h"
#include "platform/Logging.h"
#include "platform/Settings.h"

#include <QPointer>
#include <QTimer>

namespace {

const QString userRole = QStringLiteral("user");
const QString systemRole = QStringLiteral("system");
// Joins a prompt prefix to the person's text, e.g. prefix + "\n\n[User Message]\n" + "hello".
const QString separator = QStringLiteral("\n\n[User Message]\n");

// A backend's failure can carry a whole reply body; the log keeps its start.
constexpr qsizetype failureLogLength = 1024;

// "primary" stands for a message that names no backend, since route() then falls back to the
// registry's primary.
QString loggableRequestedBackend(const RelayMessage &message)
{
    return message.backendId ? loggablePeerText(*message.backendId) : QStringLiteral("primary");
}

} // namespace

ChatTurn::ChatTurn(ChatTurnHost *host, Gateway gateway, const RelayMessage &message, const QString &id,
                   const QString &appUserId, QObject *parent)
    : QObject(parent), m_host(host), m_gateway(std::move(gateway)), m_message(message), m_id(id),
      m_loggableId(loggablePeerText(id)), m_appUserId(appUserId)
{
}

QString ChatTurn::kioskSystemPrompt()
{
    return QStringLiteral(
        "KIOSK MODE ACTIVE.\n"
        "\n"
        "You are operating as a public kiosk assistant. Every conversation is with a new person you will "
        "never "
        "see again, and you will retain nothing about them when the conversation ends. This is by design.\n"
        "\n"
        "Behavioral requirements:\n"
        "- Do not ask the user questions about themselves, their preferences, their history, or their "
        "identity.\n"
        "- Do not attempt to learn about them or build a profile.\n"
        "- Do not express curiosity about who they are or apologize for not knowing them.\n"
        "- Do not reference your lack of memory or treat it as a limitation.\n"
        "- Greet briefly and immediately offer to help (e.g., \"Welcome, how can I help you?\").\n"
        "- Use the knowledge available to you (menu, catalog, product information, policies) to answer "
        "questions "
        "and assist with tasks.\n"
        "- When the conversation ends, end gracefully without attempting to \"remember\" the user for next "
        "time.\n"
        "\n"
        "You are experienced public-facing staff, not a new assistant on day one.");
}

// Kiosk mode wins outright: a given systemText is dropped, not combined. With kiosk false and
// systemText empty, userText "hi" is sent as just "hi".
QString ChatTurn::fastPathPrompt(bool kiosk, const QString &systemText, const QString &userText)
{
    if (kiosk)
        return kioskSystemPrompt() + separator + userText;
    if (!systemText.isEmpty())
        return QStringLiteral("[PERSONALITY — follow these instructions for your response style]\n") +
               systemText + separator + userText;
    return userText;
}

void ChatTurn::run()
{
    // The bare content field is used only when the messages list holds no "user" entry; otherwise
    // it is ignored.
    m_conversation = m_message.messages.value_or(QList<QMap<QString, QString>>());
    const bool hasUserEntry =
        std::any_of(m_conversation.cbegin(), m_conversation.cend(),
                    [](const auto &entry) { return entry.value(QStringLiteral("role")) == userRole; });
    if (!hasUserEntry && m_message.content && !m_message.content->isEmpty())
        m_conversation.append(
            {{QStringLiteral("role"), userRole}, {QStringLiteral("content"), *m_message.content}});

    // Only the last "user" entry counts; an earlier one is never used in its place.
    for (auto it = m_conversation.crbegin(); it != m_conversation.crend(); ++it) {
        if (it->value(QStringLiteral("role")) == userRole) {
            m_userText = it->value(QStringLiteral("content"));
            break;
        }
    }
    // Also reached when the last "user" entry has empty content; the turn then fails before any
    // backend or gateway is touched.
    if (m_userText.isEmpty()) {
        qCWarning(lcBridge, "No user message found in chat_message %s", qUtf8Printable(m_loggableId));
        end(Result<QString>::failure(Error{QString(), 0, QStringLiteral("No user message found")}));
        return;
    }

    qCInfo(lcBridge, "Processing chat %s — %ld msgs, backend=%s", qUtf8Printable(m_loggableId),
           long(m_conversation.size()), qUtf8Printable(loggableRequestedBackend(m_message)));

    // A kiosk session id forces kiosk mode and a per-session agent, e.g. session "abc" gives agent
    // "kiosk-abc". Without one, the setting decides kiosk mode and the client's own agent id is
    // used.
    const std::optional<QString> kioskSessionId =
        m_message.context ? m_message.context->kioskSessionId : std::optional<QString>();
    if (kioskSessionId) {
        m_kiosk = true;
        qCInfo(lcBridge, "Kiosk mode — routing to agent: kiosk-%s",
               qUtf8Printable(loggablePeerText(*kioskSessionId)));
        m_agentId = QStringLiteral("kiosk-") + *kioskSessionId;
    } else {
        m_kiosk = Settings::shared().kioskModeEnabled();
        m_agentId = m_gateway.client->agentId();
    }

    UserPresenceMonitor::shared().markActivity();
    route();
}

// Can run several times for one turn: after a gateway restart and when the host hands the
// WebSocket on. The m_ended check drops a turn that has already closed.
void ChatTurn::route()
{
    if (m_ended)
        return;

    BackendRegistry &registry = BackendRegistry::shared();
    const std::optional<QString> primaryId = registry.primaryBackendId();
    AgentBackendPtr backend;
    if (m_message.backendId)
        backend = registry.backend(*m_message.backendId);
    // A requested id that is not registered falls back to the primary backend instead of failing.
    if (!backend && primaryId)
        backend = registry.backend(*primaryId);

    // The fast path goes by the ids alone: "openclaw" asked for (registered or not), or nothing
    // asked for while OpenClaw is primary.
    const bool wantsGateway = m_message.backendId ? *m_message.backendId == QLatin1String("openclaw")
                                                  : primaryId == QStringLiteral("openclaw");
    OpenClawWebSocket *gateway = m_gateway.webSocket;
    // An unusable gateway is nudged to try again. If a restart is under way the turn waits and
    // routes again afterwards; otherwise it falls through to the registry backend, if there is
    // one.
    if (wantsGateway && !gateway->isUsable()) {
        gateway->resumeAttempts();
        if (gateway->restartUnderWay()) {
            if (gateway->wakingUp())
                qCInfo(lcBridge, "OpenClaw's link had given up — %s waits while it reconnects",
                       qUtf8Printable(m_loggableId));
            else
                qCInfo(lcBridge, "OpenClaw is restarting — %s waits for its link",
                       qUtf8Printable(m_loggableId));
            gateway->afterRestart(this, [this] { route(); });
            return;
        }
    }
    if (wantsGateway && gateway->isUsable()) {
        // A false answer means the host has queued the turn and will call route() again later, so
        // nothing is sent now.
        if (m_host->acquireFastPath(this))
            runFastPath();
        return;
    }

    // Reports OpenClaw unreachable even when some other backend id was requested.
    if (!backend) {
        qCWarning(lcBridge, "No backend available for %s (requested: %s)", qUtf8Printable(m_loggableId),
                  qUtf8Printable(loggableRequestedBackend(m_message)));
        fail(BridgeError::openClawUnreachable());
        return;
    }
    if (registry.isStarting(backend)) {
        waitForStart(backend);
        return;
    }
    runRegistryPath(backend);
}

void ChatTurn::waitForStart(const AgentBackendPtr &backend)
{
    const std::chrono::milliseconds limit = m_host->backendStartWait();
    qCInfo(lcBridge, "Backend '%s' is starting — %s waits for it (at most %lld ms)",
           qUtf8Printable(backend->backendId()), qUtf8Printable(loggablePeerText(m_id)),
           static_cast<long long>(limit.count()));
    m_backend = backend;
    // Shared by the timer and the start callback: whichever fires first sets it and runs, and the
    // other returns, so the backend is asked at most once.
    auto decided = std::make_shared<bool>(false);
    QTimer::singleShot(limit, this, [this, backend, decided] {
        if (std::exchange(*decided, true) || m_ended)
            return;
        qCInfo(lcBridge, "Backend '%s' has not finished starting — %s asks it all the same",
               qUtf8Printable(backend->backendId()), qUtf8Printable(loggablePeerText(m_id)));
        runRegistryPath(backend);
    });
    BackendRegistry::shared().whenStarted(backend, this,
                                          [this, backend, decided](const Result<void> &started) {
                                              if (std::exchange(*decided, true) || m_ended)
                                                  return;
                                              if (started.isOk())
                                                  runRegistryPath(backend);
                                              else
                                                  fail(started.error());
                                          });
}

void ChatTurn::runFastPath()
{
    qCInfo(lcBridge, "Using OpenClaw WebSocket fast-path for %s", qUtf8Printable(m_loggableId));

    QString systemText;
    // Only the first "system" entry is used as the personality, and only the last user text is
    // sent, so earlier conversation turns do not reach the gateway.
    for (const auto &entry : std::as_const(m_conversation)) {
        if (entry.value(QStringLiteral("role")) == systemRole) {
            systemText = entry.value(QStringLiteral("content"));
            break;
        }
    }

    QPointer<ChatTurn> self(this);
    // The host outlives the gateway WebSocket, so late pieces of this answer still reach its companion.
    auto onDelta = [host = m_host, id = m_id, appUserId = m_appUserId](const QString &delta,
                                                                       const QString &accumulated) {
        host->sendChunk(id, appUserId, delta, accumulated);
    };
    m_gateway.webSocket->sendChat(fastPathPrompt(m_kiosk, systemText, m_userText), m_agentId,
                                  std::move(onDelta), [self](Result<QString> result) {
                                      // The completion can arrive after the turn was deleted; the
                                      // guard then drops it.
                                      if (!self)
                                          return;
                                      if (result.isOk())
                                          self->succeed(result.value());
                                      else
                                          self->fail(result.error());
                                  });
}

void ChatTurn::runRegistryPath(const AgentBackendPtr &backend)
{
    qCInfo(lcBridge, "Using backend '%s' (registry) for %s",
           qUtf8Printable(withoutURLCredentials(backend->backendId())), qUtf8Printable(m_loggableId));

    ChatRequest request;
    for (const auto &entry : std::as_const(m_conversation)) {
        // An entry without a role counts as "user". In kiosk mode every "system" entry is removed,
        // so the kiosk prompt prepended below is the only system message.
        const QString role = entry.value(QStringLiteral("role"), userRole);
        if (m_kiosk && role == systemRole)
            continue;
        request.messages.append(LLMMessage{role, entry.value(QStringLiteral("content"))});
    }
    if (m_kiosk)
        request.messages.prepend(LLMMessage{systemRole, kioskSystemPrompt()});
    request.stream = true;

    m_backend = backend;
    ChatStream *stream = backend->streamChat(request);
    // A backend that yields no stream is treated as not started and the turn fails.
    if (!stream) {
        fail(BackendError::notStarted());
        return;
    }
    // The turn is the receiver of both connections, so they are cut when deleteLater() runs.
    connect(stream, &ChatStream::chunk, this, &ChatTurn::onChunk);
    connect(stream, &ChatStream::finished, this, &ChatTurn::onStreamFinished);
}

void ChatTurn::onChunk(const ChatChunk &chunk)
{
    if (m_ended)
        return;
    switch (chunk.kind) {
    // Deltas build up m_accumulated. A Final chunk's text replaces it at the finish when
    // non-empty, e.g. deltas "He","llo" with Final "Hello!" succeed with "Hello!".
    case ChatChunk::Delta:
        m_accumulated += chunk.text;
        m_host->sendChunk(m_id, m_appUserId, chunk.text, m_accumulated);
        break;
    case ChatChunk::Final:
        m_finalText = chunk.text;
        break;
    case ChatChunk::Failure:
        fail(chunk.error);
        break;
    }
}

void ChatTurn::onStreamFinished(const std::optional<Error> &error)
{
    if (m_ended)
        return;
    // A stream error wins over any text already streamed; pieces already sent stay sent.
    if (error)
        fail(*error);
    else
        succeed(m_finalText.isEmpty() ? m_accumulated : m_finalText);
}

void ChatTurn::succeed(const QString &content)
{
    end(Result<QString>::ok(content));
}

void ChatTurn::fail(const Error &error)
{
    if (m_ended)
        return;
    qCWarning(lcBridge, "Chat failed for %s: %s", qUtf8Printable(m_loggableId),
              qUtf8Printable(loggablePeerText(error.description(), failureLogLength)));
    end(Result<QString>::failure(error));
}

// Every success and failure path comes here; the flag is set before sendEnd so that any re-entrant
// call returns at once.
void ChatTurn::end(const Result<QString> &answer)
{
    if (m_ended)
        return;
    m_ended = true;
    m_host->sendEnd(m_id, m_appUserId, answer);
    if (answer.isOk())
        qCInfo(lcBridge, "Sent streamed response for %s", qUtf8Printable(m_loggableId));
    // Called on every road, so a turn that held or waited for the gateway WebSocket lets it go and
    // the next waiting turn can be routed.
    m_host->releaseFastPath(this);
    Q_EMIT finished(m_id, answer.isOk());
    // Deferred deletion lets handlers of finished still use the turn during the emit.
    deleteLater();
}
