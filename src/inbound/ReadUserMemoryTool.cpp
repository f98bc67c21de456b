/*
 * Checks the caller's memory-access grant and its query, then sends one agent_memory_read request
 * to the relay through MemoryRequestDispatcher under a fresh request id. The dispatcher's callback
 * owns `done` and turns the reply or its failure into the agent's answer. resultText shapes
 * whatever JSON value comes back into text. requestTimeout travels with the request to the
 * dispatcher.
 */
#include "inbound/ReadUserMemoryTool.h"

#include "inbound/AgentMemoryAccessStore.h"
#include "inbound/MemoryRequestDispatcher.h"
#include "inbound/ToolArguments.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <limits>

ReadUserMemoryTool::ReadUserMemoryTool(RelaySender sendRelay)
    : AgentToolBase(
          QStringLiteral("olvara.read_user_memory"),
          QStringLiteral(
              "Read facts about the user from their Olvara memory that match a query. Only available to "
              "agents the user has explicitly granted memory access."),
          objectSchema(
              QJsonObject{
                  {QStringLiteral("query"),
                   property("string", QStringLiteral("Free-text query to semantic-search the memory"))},
                  {QStringLiteral("max_results"),
                   QJsonObject{{QStringLiteral("type"), QStringLiteral("number")},
                               {QStringLiteral("default"), 10}}},
              },
              {QStringLiteral("query")}),
          true),
      m_sendRelay(std::move(sendRelay))
{
}

// Scalars are rendered too. A number keeps 17 significant digits so a double survives the round
// trip, e.g. 0.1 becomes 0.10000000000000001. Null or undefined become an empty list.
QString ReadUserMemoryTool::resultText(const QJsonValue &value)
{
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isString()) {
        // The relay carries its answer as text; facts that arrive as JSON are passed on as JSON.
        const QString text = value.toString();
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
        // Text that parses is sent again in compact form, without its whitespace. Text that does
        // not parse, e.g. likes tea, is returned unchanged.
        if (error.error == QJsonParseError::NoError && !document.isNull())
            return QString::fromUtf8(document.toJson(QJsonDocument::Compact));
        return text;
    }
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 17);
    return QStringLiteral("[]");
}

void ReadUserMemoryTool::call(const JSONValue &arguments, const AgentIdentity &agent, Completion done)
{
    // Checked before any argument, so an agent without the grant gets this answer even for a
    // malformed call. The grant is looked up by the agent's API key, not its name.
    if (!AgentMemoryAccessStore::shared().isAllowed(agent.apiKey)) {
        done(answer(
            QStringLiteral(
                "Memory access not granted to this agent. Enable in Olvara Desktop -> Connected Agents."),
            true));
        return;
    }
    const ToolArguments args(arguments);
    const auto query = args.string(QStringLiteral("query"));
    if (!query) {
        done(answer(QStringLiteral("Missing query."), true));
        return;
    }
    // The bounds span all of qint64, so nothing is clamped here: 0 or -5 reach the relay as they
    // are. Without a usable number, 10 is sent, matching the schema's default.
    const qint64 maxResults =
        args.truncatedNumber(QStringLiteral("max_results"), std::numeric_limits<qint64>::min(),
                             std::numeric_limits<qint64>::max())
            .value_or(10);
    // The request id is what ties the relay's later reply back to this call in the dispatcher.
    const QString requestId = newId();
    const QJsonObject message{
        {QStringLiteral("type"), QStringLiteral("agent_memory_read")},
        {QStringLiteral("request_id"), requestId},
        {QStringLiteral("agent_id"), agent.name},
        {QStringLiteral("query"), *query},
        {QStringLiteral("max_results"), maxResults},
    };
    MemoryRequestDispatcher::shared().send(
        requestId, message, m_sendRelay, requestTimeout,
        [done = std::move(done)](const Result<QJsonValue> &result) {
            if (!result.isOk()) {
                done(answer(QStringLiteral("Memory read failed: ") + result.error().description(), true));
                return;
            }
            done(answer(resultText(result.value())));
        });
}
