/*
 * Validates the message arguments and refuses when external agents are silenced or the caller's
 * notification tier is None. Otherwise it hands one agent_initiated_message to the relay. The
 * message carries a fresh id and a UTC timestamp. No reply from the relay is awaited.
 */
#include "inbound/SendMessageTool.h"

#include "inbound/AgentPermissionStore.h"
#include "inbound/ToolArguments.h"

SendMessageTool::SendMessageTool(RelaySender sendRelay)
    : AgentToolBase(
          QStringLiteral("olvara.send_message"),
          QStringLiteral(
              "Send an async text message to the user (no ring attempt). Use this when your "
              "olvara.notify_user call returned result='unavailable' and you want to follow up with a longer "
              "message the user can read when they're free."),
          objectSchema(
              QJsonObject{
                  {QStringLiteral("body"), property("string", QStringLiteral("Full message text"))},
                  {QStringLiteral("thread_id"),
                   property("string", QStringLiteral("Optional: continue an existing thread"))},
              },
              {QStringLiteral("body")}),
          true),
      m_sendRelay(std::move(sendRelay))
{
}

void SendMessageTool::call(const JSONValue &arguments, const AgentIdentity &agent, Completion done)
{
    const ToolArguments args(arguments);
    // A missing body and an empty string are refused alike: value_or turns absence into the empty
    // string.
    const QString body = args.string(QStringLiteral("body")).value_or(QString());
    if (body.isEmpty()) {
        done(answer(QStringLiteral("Missing body."), true));
        return;
    }
    const auto threadId = args.string(QStringLiteral("thread_id"));
    // Argument errors are reported before the silence and tier checks, so a malformed call gets
    // the same answer whether or not messaging is allowed.
    if (silenceAll()) {
        done(answer(QStringLiteral("User has silenced external agents."), true));
        return;
    }
    if (AgentPermissionStore::shared().notificationTier(agent.apiKey) ==
        AgentPermissionStore::NotificationTier::None) {
        done(answer(QStringLiteral("Agent tier disallows messaging."), true));
        return;
    }

    QJsonObject message{
        {QStringLiteral("type"), QStringLiteral("agent_initiated_message")},
        {QStringLiteral("message_id"), newId()},
        {QStringLiteral("agent_id"), agent.name},
        {QStringLiteral("body"), body},
        {QStringLiteral("timestamp"), timestamp(QDateTime::currentDateTimeUtc())},
    };
    if (threadId)
        message.insert(QStringLiteral("thread_id"), *threadId);
    // Answered Message sent. only when sendOrAnswer reports success; a false return ends the call
    // here with no further answer.
    if (!sendOrAnswer(m_sendRelay, message, QStringLiteral("Failed to send: "), done))
        return;
    done(answer(QStringLiteral("Message sent.")));
}
