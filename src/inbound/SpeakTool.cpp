/*
 * Builds the speak tool's argument schema, and on each call requires a non-empty text. It then
 * resolves a personality from the caller's key and the active default, and sends one agent_speak
 * message through the relay sender. Only text is required. target_surface falls back to "auto" and
 * is echoed in the success answer.
 */
#include "inbound/SpeakTool.h"

#include "inbound/AgentPersonalityStore.h"
#include "inbound/ToolArguments.h"
#include "platform/Settings.h"
#include "platform/StoredNames.h"

namespace {

JSONValue speakSchema()
{
    // Only text is listed as required. The surface values are a description for the caller and are
    // not checked here.
    return AgentToolBase::objectSchema(
        QJsonObject{
            {QStringLiteral("text"),
             AgentToolBase::property(
                 "string",
                 QStringLiteral("The text to speak (plain text; emotion tags like <happy> optional)."))},
            {QStringLiteral("target_surface"),
             AgentToolBase::property(
                 "string",
                 QStringLiteral("Optional: 'auto' (default), 'phone', 'desktop', 'carplay', or 'all'."))},
        },
        {QStringLiteral("text")});
}

} // namespace

SpeakTool::SpeakTool(RelaySender sendRelay)
    : AgentToolBase(QStringLiteral("olvara.speak"),
                    QStringLiteral(
                        "Speak text through the user's Olvara avatar. Optionally target a specific surface."),
                    speakSchema(), true),
      m_sendRelay(std::move(sendRelay))
{
}

void SpeakTool::call(const JSONValue &arguments, const AgentIdentity &agent, Completion done)
{
    const ToolArguments args(arguments);
    const QString text = args.string(QStringLiteral("text")).value_or(QString());
    // A missing member, a member of another JSON type and an empty string all end here as an error
    // answer, with nothing sent.
    if (text.isEmpty()) {
        done(answer(QStringLiteral("Missing or empty 'text' argument."), true));
        return;
    }
    // No check against the listed surfaces is made: any string goes to the relay as given.
    const QString targetSurface =
        args.string(QStringLiteral("target_surface")).value_or(QStringLiteral("auto"));

    const QString defaultPersonality = Settings::shared().activePersonalityId();
    // The agent's key and the active default go in; whatever comes back is sent as personality_id.
    const QString personality = AgentPersonalityStore::shared().resolve(agent.apiKey, defaultPersonality);

    const QJsonObject message{
        {QStringLiteral("type"), QStringLiteral("agent_speak")},
        {QStringLiteral("text"), text},
        {QStringLiteral("target_surface"), targetSurface},
        {QStringLiteral("agent_id"), agent.name},
        {QStringLiteral("personality_id"), personality},
        {QStringLiteral("timestamp"), timestamp(QDateTime::currentDateTimeUtc())},
    };
    // On false the call stops, and done is not called again here: it went to sendOrAnswer with the
    // "Failed to speak: " prefix.
    if (!sendOrAnswer(m_sendRelay, message, QStringLiteral("Failed to speak: "), done))
        return;
    done(answer(QStringLiteral("Spoken to ") + targetSurface + QLatin1Char('.')));
}
