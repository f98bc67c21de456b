/*
 * Implements the JSON round trip of chat messages and agent cards, the error values backends
 * report, the queued chat stream and the state publisher. Every fromJson returns nothing as soon
 * as a required member, at any depth, is missing or mistyped, so a card with one bad parameter is
 * rejected whole. ChatStream turns producer calls into queued signals and deletes itself after
 * finished. BackendStatePublisher keeps the last state and replays it to each new subscriber.
 */
#include "core/AgentBackend.h"

#include <QJsonArray>
#include <QMetaObject>
#include <QPointer>

// --- LLMMessage -----------------------------------------------------------------------------

QJsonObject LLMMessage::toJson() const
{
    return {{QStringLiteral("role"), role}, {QStringLiteral("content"), content}};
}

std::optional<LLMMessage> LLMMessage::fromJson(const QJsonValue &json)
{
    // toObject() is taken before the isObject() test; for a non-object it gives an empty object,
    // and the test rejects it anyway.
    const auto o = json.toObject();
    if (!json.isObject() || !o.value(QStringLiteral("role")).isString() ||
        !o.value(QStringLiteral("content")).isString())
        return std::nullopt;
    return LLMMessage{o.value(QStringLiteral("role")).toString(),
                      o.value(QStringLiteral("content")).toString()};
}

// --- BackendError ---------------------------------------------------------------------------

::Error BackendError::endpointUnreachable(const QString &detail)
{
    // Each factory puts a fixed prefix before the detail, so endpointUnreachable("connection
    // refused") reads "Endpoint unreachable: connection refused".
    return {domain, EndpointUnreachable, QStringLiteral("Endpoint unreachable: ") + detail};
}

::Error BackendError::invalidResponse(const QString &detail)
{
    return {domain, InvalidResponse, QStringLiteral("Invalid response: ") + detail};
}

::Error BackendError::transportError(const ::Error &underlying)
{
    // Only the underlying description is kept; the underlying error's domain and code are dropped.
    return transportError(underlying.description());
}

::Error BackendError::transportError(const QString &underlyingDescription)
{
    return {domain, TransportError, QStringLiteral("Transport error: ") + underlyingDescription};
}

::Error BackendError::notStarted()
{
    return {domain, NotStarted, QStringLiteral("Backend has not been started")};
}

::Error BackendError::cancelled()
{
    return {domain, Cancelled, QStringLiteral("Request cancelled")};
}

// --- AgentCard and its parts ----------------------------------------------------------------

namespace {

// Optional members: missing or null is absent; any other wrong type fails the whole value.
template <class T, class Read>
bool readOptional(const QJsonObject &o, const QString &key, std::optional<T> &out, Read read)
{
    const auto v = o.value(key);
    // For example, "required": null counts as absent, while "required": "yes" makes read return
    // false and fails the whole value.
    if (v.isUndefined() || v.isNull())
        return true;
    return read(v, out);
}

bool readStringList(const QJsonValue &v, QStringList &out)
{
    if (!v.isArray())
        return false;
    // The list is cleared first. A wrong item partway through leaves it partly filled, and every
    // caller discards it when false is returned.
    out.clear();
    for (const auto &item : v.toArray()) {
        if (!item.isString())
            return false;
        out.append(item.toString());
    }
    return true;
}

} // namespace

QJsonObject ActionParam::toJson() const
{
    // "type" is always written, and optional members only when set, so an absent value round-trips
    // as absent rather than as null.
    QJsonObject o{{QStringLiteral("type"), type}};
    if (description)
        o.insert(QStringLiteral("description"), *description);
    if (required)
        o.insert(QStringLiteral("required"), *required);
    if (options)
        o.insert(QStringLiteral("options"), QJsonArray::fromStringList(*options));
    return o;
}

std::optional<ActionParam> ActionParam::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    const auto o = json.toObject();
    if (!o.value(QStringLiteral("type")).isString())
        return std::nullopt;
    ActionParam p;
    p.type = o.value(QStringLiteral("type")).toString();
    // && short-circuits, so the first bad member stops the remaining reads.
    const bool ok = readOptional(o, QStringLiteral("description"), p.description,
                                 [](const QJsonValue &v, std::optional<QString> &out) {
                                     if (!v.isString())
                                         return false;
                                     out = v.toString();
                                     return true;
                                 }) &&
                    readOptional(o, QStringLiteral("required"), p.required,
                                 [](const QJsonValue &v, std::optional<bool> &out) {
                                     if (!v.isBool())
                                         return false;
                                     out = v.toBool();
                                     return true;
                                 }) &&
                    readOptional(o, QStringLiteral("options"), p.options,
                                 [](const QJsonValue &v, std::optional<QStringList> &out) {
                                     QStringList list;
                                     if (!readStringList(v, list))
                                         return false;
                                     out = list;
                                     return true;
                                 });
    if (!ok)
        return std::nullopt;
    return p;
}

QJsonObject AgentAction::toJson() const
{
    QJsonObject o{{QStringLiteral("id"), id}, {QStringLiteral("description"), description}};
    // Set params, even an empty map, are written as an object keyed by parameter name, while unset
    // params are left out.
    if (params) {
        QJsonObject p;
        for (auto it = params->cbegin(); it != params->cend(); ++it)
            p.insert(it.key(), it.value().toJson());
        o.insert(QStringLiteral("params"), p);
    }
    return o;
}

std::optional<AgentAction> AgentAction::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    const auto o = json.toObject();
    if (!o.value(QStringLiteral("id")).isString() || !o.value(QStringLiteral("description")).isString())
        return std::nullopt;
    AgentAction a;
    a.id = o.value(QStringLiteral("id")).toString();
    a.description = o.value(QStringLiteral("description")).toString();
    const bool ok = readOptional(o, QStringLiteral("params"), a.params,
                                 [](const QJsonValue &v, std::optional<QMap<QString, ActionParam>> &out) {
                                     if (!v.isObject())
                                         return false;
                                     QMap<QString, ActionParam> map;
                                     const auto po = v.toObject();
                                     for (auto it = po.begin(); it != po.end(); ++it) {
                                         const auto param = ActionParam::fromJson(it.value());
                                         // One unreadable parameter fails the whole action.
                                         if (!param)
                                             return false;
                                         map.insert(it.key(), *param);
                                     }
                                     out = map;
                                     return true;
                                 });
    if (!ok)
        return std::nullopt;
    return a;
}

QJsonObject AgentCard::toJson() const
{
    // The source enum is written as "bridge" or "external", the same two words fromJson accepts.
    QJsonObject o{
        {QStringLiteral("agentId"), agentId},
        {QStringLiteral("displayName"), displayName},
        {QStringLiteral("version"), version},
        {QStringLiteral("source"),
         source == CardSource::Bridge ? QStringLiteral("bridge") : QStringLiteral("external")},
        {QStringLiteral("capabilities"), QJsonArray::fromStringList(capabilities)},
    };
    if (actions) {
        QJsonArray list;
        for (const auto &a : *actions)
            list.append(a.toJson());
        o.insert(QStringLiteral("actions"), list);
    }
    return o;
}

std::optional<AgentCard> AgentCard::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    const auto o = json.toObject();
    // These four members must all be strings before anything is read; "source" must also be one of
    // the two known words.
    for (const auto *key : {"agentId", "displayName", "version", "source"}) {
        if (!o.value(QLatin1String(key)).isString())
            return std::nullopt;
    }
    AgentCard card;
    card.agentId = o.value(QStringLiteral("agentId")).toString();
    card.displayName = o.value(QStringLiteral("displayName")).toString();
    card.version = o.value(QStringLiteral("version")).toString();
    const auto source = o.value(QStringLiteral("source")).toString();
    if (source == QStringLiteral("bridge"))
        card.source = CardSource::Bridge;
    else if (source == QStringLiteral("external"))
        card.source = CardSource::External;
    else
        return std::nullopt;
    // capabilities is required, unlike actions: when it is missing, readStringList receives an
    // undefined value, which is not an array, and the card fails.
    if (!readStringList(o.value(QStringLiteral("capabilities")), card.capabilities))
        return std::nullopt;
    const bool ok = readOptional(o, QStringLiteral("actions"), card.actions,
                                 [](const QJsonValue &v, std::optional<QList<AgentAction>> &out) {
                                     if (!v.isArray())
                                         return false;
                                     QList<AgentAction> list;
                                     for (const auto &item : v.toArray()) {
                                         const auto action = AgentAction::fromJson(item);
                                         if (!action)
                                             return false;
                                         list.append(*action);
                                     }
                                     out = list;
                                     return true;
                                 });
    if (!ok)
        return std::nullopt;
    return card;
}

// --- ChatStream -----------------------------------------------------------------------------

ChatStream::ChatStream(QObject *parent) : QObject(parent) {}

void ChatStream::yieldDelta(const QString &text)
{
    // Once the stream has ended, further yields are dropped.
    if (m_finished)
        return;
    // The emission is queued in call order, so every chunk yielded before the end reaches
    // consumers before finished.
    QMetaObject::invokeMethod(
        this, [this, text] { Q_EMIT chunk(ChatChunk::delta(text)); }, Qt::QueuedConnection);
}

void ChatStream::yieldFinal(const QString &text)
{
    if (m_finished)
        return;
    QMetaObject::invokeMethod(
        this, [this, text] { Q_EMIT chunk(ChatChunk::final_(text)); }, Qt::QueuedConnection);
    // Both the Final chunk and finished are queued, so consumers receive Final and then finished
    // with no error.
    end(std::nullopt);
}

void ChatStream::finish()
{
    end(std::nullopt);
}

void ChatStream::fail(const ::Error &error)
{
    end(error);
}

void ChatStream::end(const std::optional<::Error> &error)
{
    if (m_finished)
        return;
    // The flag is set at once while the signal is still queued, so isFinished() is true before any
    // consumer hears of the end.
    m_finished = true;
    QMetaObject::invokeMethod(
        this,
        [this, error] {
            Q_EMIT finished(error);
            // Deletion is queued after finished has been emitted, so handlers of finished can
            // still touch the stream.
            deleteLater();
        },
        Qt::QueuedConnection);
}

// --- BackendStatePublisher ------------------------------------------------------------------

BackendStatePublisher::BackendStatePublisher(QObject *parent) : QObject(parent)
{
    // Registering the metatype lets the state travel through queued connections.
    qRegisterMetaType<BackendConnectionState>();
}

void BackendStatePublisher::setState(const BackendConnectionState &state)
{
    // The equality operator compares messages only for Error. Two Connected states always count as
    // equal and emit nothing, while error("a") followed by error("b") emits.
    if (m_state == state && m_state.kind == state.kind)
        return;
    m_state = state;
    Q_EMIT stateChanged(m_state);
}

QMetaObject::Connection
BackendStatePublisher::subscribe(QObject *context,
                                 std::function<void(const BackendConnectionState &)> handler)
{
    // The handler receives the current state in the caller's frame, before the connection exists,
    // and then each later change.
    handler(m_state);
    // With context as receiver, the connection ends when context is destroyed; the returned handle
    // lets callers disconnect earlier.
    return QObject::connect(this, &BackendStatePublisher::stateChanged, context, handler);
}
