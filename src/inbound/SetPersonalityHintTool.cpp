/*
 * Validates a personality id and stores it in AgentPersonalityStore as the caller's hint, or
 * removes the hint for none. Both are keyed by the agent's API key. A failed settings write
 * reaches the agent as an error result. The failure line goes to a QuietLog, so a burst of failing
 * calls yields one warning per warningInterval. The tool is not sensitive.
 */
#include "inbound/SetPersonalityHintTool.h"

#include "inbound/AgentPersonalityStore.h"
#include "inbound/ToolArguments.h"
#include "platform/Logging.h"
#include "platform/Settings.h"

SetPersonalityHintTool::SetPersonalityHintTool()
    : AgentToolBase(
          QStringLiteral("olvara.set_personality_hint"),
          QStringLiteral("Suggest a personality for your responses. This is a hint only — the user has final "
                         "say. If the user has not opted into agent personality hints, or has set an "
                         "explicit override for your agent, your hint is ignored."),
          objectSchema(
              QJsonObject{{QStringLiteral("personality_id"),
                           property("string", QStringLiteral("An Olvara personality identifier (e.g. "
                                                             "'default', 'playful'). Use 'none' to "
                                                             "clear your hint."))}},
              {QStringLiteral("personality_id")}),
          false)
{
}

void SetPersonalityHintTool::call(const JSONValue &arguments, const AgentIdentity &agent, Completion done)
{
    const auto personalityId = ToolArguments(arguments).string(QStringLiteral("personality_id"));
    if (!personalityId) {
        done(answer(QStringLiteral("Missing 'personality_id'."), true));
        return;
    }
    // Length is counted in UTF-16 units, as QString::size does. It is checked before the none
    // test, so any overlong id is refused, clear or not.
    if (personalityId->size() > AgentPersonalityStore::maxPersonalityIdLength) {
        done(answer(QStringLiteral("'personality_id' is too long (at most %1 characters).")
                        .arg(AgentPersonalityStore::maxPersonalityIdLength),
                    true));
        return;
    }
    AgentPersonalityStore &store = AgentPersonalityStore::shared();
    // Stays in scope until call returns, covering both the remove and the set below. `this` is
    // captured because the QuietLog is a member.
    const Settings::FailedWritesTo quietly(
        [this](const QString &line) { m_failedWrites.log(lcPlatform(), warningInterval, line); });
    // A hint that could not be stored holds only until the bridge quits: the agent is told so.
    if (personalityId->toLower() == QLatin1String("none")) {
        // Reached for none in any letter case, since the id was lowered for the comparison: None
        // also clears rather than being stored.
        if (!store.removeHint(agent.apiKey)) {
            done(answer(QStringLiteral("Could not save the cleared hint: the bridge's settings cannot be "
                                       "written. It is cleared only until the bridge quits."),
                        true));
            return;
        }
        done(answer(QStringLiteral("Hint cleared.")));
        return;
    }
    // Any other id is stored with no check beyond its length, e.g. playful. A false from the store
    // means the write failed.
    if (!store.setHint(agent.apiKey, *personalityId)) {
        done(answer(QStringLiteral("Could not record the hint (") + *personalityId +
                        QStringLiteral("): the bridge's settings cannot be written. It holds only until "
                                       "the bridge quits."),
                    true));
        return;
    }
    // The id is echoed as the agent sent it, not lowered.
    done(answer(QStringLiteral("Hint recorded (") + *personalityId +
                QStringLiteral("). Applied only if the user has opted in.")));
}
