/*
 * Implements the notify tool. call() checks the arguments, silence, the agent's budget, its tier
 * and the relay link, in that order; each failed check ends with a small JSON answer. Otherwise it
 * sends an "agent_notification" message through AgentNotificationDispatcher and turns that result
 * into the tool's text answer. The budget is taken before the tier and link checks, so a
 * notification later declined or unavailable has still been counted.
 */
#include "inbound/NotifyUserTool.h"

#include "inbound/AgentNotificationDispatcher.h"
#include "inbound/AgentPermissionStore.h"
#include "inbound/NotificationBudget.h"
#include "inbound/ToolArguments.h"

#include <QJsonArray>

#include <algorithm>
#include <limits>

namespace {

// Only urgency and summary are required. The defaults listed here are advice to the client, and
// call() applies the same fallbacks itself.
JSONValue notifySchema()
{
    // A property of `type` with one more member.
    const auto with = [](const char *type, const char *key, const QJsonValue &value) {
        QJsonObject property = AgentToolBase::property(type);
        property.insert(QLatin1String(key), value);
        return property;
    };
    return AgentToolBase::objectSchema(
        QJsonObject{
            {QStringLiteral("urgency"),
             with("string", "enum",
                  QJsonArray{QStringLiteral("low"), QStringLiteral("medium"), QStringLiteral("high")})},
            {QStringLiteral("summary"),
             AgentToolBase::property("string", QStringLiteral("Short summary (max 140 chars)"))},
            {QStringLiteral("body"),
             AgentToolBase::property("string", QStringLiteral("Optional longer body (max 1000 chars)"))},
            {QStringLiteral("require_response"), with("boolean", "default", false)},
            {QStringLiteral("ring_timeout_seconds"), with("number", "default", 30)},
            {QStringLiteral("target_surface"),
             with("string", "enum",
                  QJsonArray{QStringLiteral("auto"), QStringLiteral("phone"), QStringLiteral("desktop"),
                             QStringLiteral("carplay"), QStringLiteral("all")})},
            {QStringLiteral("conversation_handoff"), with("boolean", "default", false)},
        },
        {QStringLiteral("urgency"), QStringLiteral("summary")});
}

// Refusals go to answer() without the error flag, unlike missing arguments. The agent reads result
// and note from the JSON text.
QString refusal(const QString &result, const QString &note)
{
    return AgentToolBase::compactJson(
        QJsonObject{{QStringLiteral("result"), result}, {QStringLiteral("note"), note}});
}

// An agent with no stored tier is treated as UrgentOnly, so only "high" goes through. None and
// AsyncOnly decline every urgency, "low" included.
bool tierAllows(std::optional<AgentPermissionStore::NotificationTier> tier, const QString &urgency)
{
    using Tier = AgentPermissionStore::NotificationTier;
    switch (tier.value_or(Tier::UrgentOnly)) {
    case Tier::None:
    case Tier::AsyncOnly:
        return false;
    case Tier::UrgentOnly:
        return urgency == QLatin1String("high");
    case Tier::All:
        return true;
    }
    // This is reached only for a value outside the listed tiers, which is declined.
    return false;
}

} // namespace

NotifyUserTool::NotifyUserTool(RelaySender sendRelay)
    : AgentToolBase(
          QStringLiteral("olvara.notify_user"),
          QStringLiteral(
              "Send a notification to the user. urgency='high' triggers ring-through UI; 'medium' "
              "shows a notification with sound; 'low' is a silent banner. If require_response=true, "
              "waits for the user's answer. If no surface is reachable, returns "
              "result='unavailable'."),
          notifySchema(), true),
      m_sendRelay(std::move(sendRelay))
{
}

void NotifyUserTool::call(const JSONValue &arguments, const AgentIdentity &agent, Completion done)
{
    const ToolArguments args(arguments);
    const auto urgency = args.string(QStringLiteral("urgency"));
    const auto summary = args.string(QStringLiteral("summary"));
    // Without urgency or summary, nothing else is checked and nothing is counted. This is the only
    // answer passed with the error flag.
    if (!urgency || !summary) {
        done(answer(QStringLiteral("Missing urgency or summary."), true));
        return;
    }
    // Silence is checked before the budget, so silenced calls use none of it.
    if (silenceAll()) {
        done(answer(refusal(QStringLiteral("unavailable"), QStringLiteral("silenced"))));
        return;
    }
    // The budget is keyed by the agent's apiKey. "low" passes without counting; any other urgency
    // counts in both windows, even if a later check refuses it.
    if (!NotificationBudget::shared().consume(agent.apiKey, *urgency)) {
        done(answer(refusal(QStringLiteral("unavailable"), QStringLiteral("rate limit exceeded"))));
        return;
    }
    if (!tierAllows(AgentPermissionStore::shared().notificationTier(agent.apiKey), *urgency)) {
        done(
            answer(refusal(QStringLiteral("declined"), QStringLiteral("agent tier disallows this urgency"))));
        return;
    }
    // Nothing could answer a notification sent into a closed link: say so now instead of waiting.
    if (!m_sendRelay.isConnected()) {
        done(answer(refusal(QStringLiteral("unavailable"), QStringLiteral("relay not connected"))));
        return;
    }

    // The ring time stays 30 unless wholeNumber accepts the value within the qint32 range. The
    // message carries it unclamped, negatives included.
    const bool requireResponse = args.boolean(QStringLiteral("require_response")).value_or(false);
    const qint64 ringTimeout =
        args.wholeNumber(QStringLiteral("ring_timeout_seconds"), std::numeric_limits<qint32>::min(),
                         std::numeric_limits<qint32>::max())
            .value_or(30);
    // The same messageId goes both into the message and to the dispatcher's send().
    const QString messageId = newId();
    QJsonObject message{
        {QStringLiteral("type"), QStringLiteral("agent_notification")},
        {QStringLiteral("message_id"), messageId},
        {QStringLiteral("agent_id"), agent.name},
        {QStringLiteral("urgency"), *urgency},
        {QStringLiteral("summary"), *summary},
        {QStringLiteral("timestamp"), timestamp(QDateTime::currentDateTimeUtc())},
        {QStringLiteral("require_response"), requireResponse},
        {QStringLiteral("ring_timeout_seconds"), ringTimeout},
        {QStringLiteral("target_surface"),
         args.string(QStringLiteral("target_surface")).value_or(QStringLiteral("auto"))},
        {QStringLiteral("conversation_handoff"),
         args.boolean(QStringLiteral("conversation_handoff")).value_or(false)},
    };
    // body is added only when it is given as text.
    if (const auto body = args.string(QStringLiteral("body")))
        message.insert(QStringLiteral("body"), *body);

    // Examples: a ring time of 30 without a response gives 30 s + 60 s = 90 s. A ring time of -5
    // clamps to 0 and gives 60 s; 100000 clamps to 86400 s plus 60 s. With require_response, the
    // wait is responseWait whatever the ring time.
    const std::chrono::milliseconds maxWait =
        requireResponse
            ? responseWait
            : std::chrono::seconds(std::clamp<qint64>(ringTimeout, 0, maxRingWaitSeconds)) + replyGrace;

    // Every dispatcher result becomes an answer without the error flag. A timeout is included,
    // with a note saying nothing came back.
    AgentNotificationDispatcher::shared().send(
        messageId, message, m_sendRelay, maxWait,
        [done = std::move(done)](const AgentNotificationDispatcher::NotificationResult &result) {
            // user_response and conversation_id appear only when the result carries them.
            QJsonObject reply{{QStringLiteral("result"), result.result}};
            if (result.userResponse)
                reply.insert(QStringLiteral("user_response"), *result.userResponse);
            if (result.conversationId)
                reply.insert(QStringLiteral("conversation_id"), *result.conversationId);
            if (result.timedOut)
                reply.insert(QStringLiteral("note"), QStringLiteral("no reply from relay"));
            done(answer(compactJson(reply)));
        });
}
