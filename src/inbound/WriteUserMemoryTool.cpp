/*
 * Checks the caller's key against the memory-access store and requires a non-empty fact. It then
 * hands one agent_memory_write message to the memory request dispatcher under a fresh request id,
 * waiting up to requestTimeout. Only whether the reply succeeded matters; its value is not read.
 */
#include "inbound/WriteUserMemoryTool.h"

#include "inbound/AgentMemoryAccessStore.h"
#include "inbound/MemoryRequestDispatcher.h"
#include "inbound/ToolArguments.h"

WriteUserMemoryTool::WriteUserMemoryTool(RelaySender sendRelay)
    : AgentToolBase(
          QStringLiteral("olvara.write_user_memory"),
          QStringLiteral(
              "Add a new fact about the user to their Olvara memory. Requires per-agent memory permission "
              "granted by the user."),
          objectSchema(
              QJsonObject{
                  {QStringLiteral("fact"), property("string", QStringLiteral("Single fact, 1-2 sentences"))},
                  {QStringLiteral("category"),
                   property("string",
                            QStringLiteral("Optional: 'preference', 'relationship', 'event', 'skill'"))},
              },
              {QStringLiteral("fact")}),
          true),
      m_sendRelay(std::move(sendRelay))
{
}

void WriteUserMemoryTool::call(const JSONValue &arguments, const AgentIdentity &agent, Completion done)
{
    // The permission check comes first, so an agent without access gets this answer whatever its
    // arguments are.
    if (!AgentMemoryAccessStore::shared().isAllowed(agent.apiKey)) {
        done(answer(QStringLiteral("Memory write access not granted to this agent."), true));
        return;
    }
    const ToolArguments args(arguments);
    const QString fact = args.string(QStringLiteral("fact")).value_or(QString());
    if (fact.isEmpty()) {
        done(answer(QStringLiteral("Missing fact."), true));
        return;
    }
    const QString requestId = newId();
    QJsonObject message{
        {QStringLiteral("type"), QStringLiteral("agent_memory_write")},
        {QStringLiteral("request_id"), requestId},
        {QStringLiteral("agent_id"), agent.name},
        {QStringLiteral("fact"), fact},
    };
    // category is sent only when it is a string. Any string passes, including an empty one,
    // without checking against the listed values.
    if (const auto category = args.string(QStringLiteral("category")))
        message.insert(QStringLiteral("category"), *category);
    MemoryRequestDispatcher::shared().send(
        requestId, message, m_sendRelay, requestTimeout,
        [done = std::move(done)](const Result<QJsonValue> &result) {
            if (!result.isOk()) {
                done(answer(QStringLiteral("Memory write failed: ") + result.error().description(), true));
                return;
            }
            done(answer(QStringLiteral("Fact stored.")));
        });
}
