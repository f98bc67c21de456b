/*
 * Builds the advertised schema for the tool. For each call it checks kind and content, then
 * resolves the artifact id and refuses an id owned by another agent. Otherwise it sends one
 * artifact_create message to the relay. m_owners maps each successfully shown id to the key of the
 * agent that showed it. It is held in memory by this tool object.
 */
#include "inbound/ShowArtifactTool.h"

#include "inbound/ToolArguments.h"

#include <QJsonArray>

namespace {

JSONValue artifactSchema()
{
    // Every property is described as a string; kind also lists its four allowed values.
    const auto property = [](const char *description) {
        return AgentToolBase::property("string", QString::fromUtf8(description));
    };
    QJsonObject kind = property("The artifact type.");
    kind.insert(QStringLiteral("enum"), QJsonArray{QStringLiteral("text"), QStringLiteral("markdown"),
                                                   QStringLiteral("code"), QStringLiteral("table")});
    return AgentToolBase::objectSchema(
        QJsonObject{
            {QStringLiteral("kind"), kind},
            {QStringLiteral("title"), property("Optional title shown at the top of the artifact.")},
            {QStringLiteral("content"),
             property("The artifact body. For 'table', expect CSV. For 'code', plain source.")},
            {QStringLiteral("language"),
             property("For 'code' kind: language identifier like 'swift', 'python', 'javascript'.")},
            {QStringLiteral("artifact_id"),
             property("Optional: provide an existing ID to update rather than create.")},
        },
        {QStringLiteral("kind"), QStringLiteral("content")});
}

} // namespace

ShowArtifactTool::ShowArtifactTool(RelaySender sendRelay)
    : AgentToolBase(
          QStringLiteral("olvara.show_artifact"),
          QStringLiteral("Render an artifact (text, code, markdown, or table) in the user's Olvara Desktop "
                         "Workspace panel. Returns an artifact ID the agent can reference later."),
          artifactSchema(), true),
      m_sendRelay(std::move(sendRelay))
{
}

void ShowArtifactTool::call(const JSONValue &arguments, const AgentIdentity &agent, Completion done)
{
    const ToolArguments args(arguments);
    const auto kind = args.string(QStringLiteral("kind"));
    const auto content = args.string(QStringLiteral("content"));
    if (!kind || !content) {
        done(answer(QStringLiteral("Missing required arguments 'kind' or 'content'."), true));
        return;
    }
    const auto title = args.string(QStringLiteral("title"));
    const auto language = args.string(QStringLiteral("language"));
    // value_or evaluates newId() even when the agent supplied an id. Without one, each call makes
    // a new artifact under a fresh id.
    const QString artifactId = args.string(QStringLiteral("artifact_id")).value_or(newId());

    // An artifact belongs to the agent that first showed it.
    const auto owner = m_owners.constFind(artifactId);
    // An unknown id, fresh or chosen by the agent, passes and is claimed by this caller once sent.
    // The owner's own key passes, which is how it updates an artifact.
    if (owner != m_owners.constEnd() && owner.value() != agent.apiKey) {
        done(answer(QStringLiteral("Artifact %1 belongs to another agent.").arg(artifactId), true));
        return;
    }

    QJsonObject message{
        {QStringLiteral("type"), QStringLiteral("artifact_create")},
        {QStringLiteral("artifact_id"), artifactId},
        {QStringLiteral("kind"), *kind},
        {QStringLiteral("content"), *content},
        {QStringLiteral("agent_id"), agent.name},
    };
    if (title)
        message.insert(QStringLiteral("title"), *title);
    if (language)
        message.insert(QStringLiteral("language"), *language);

    // The owner is recorded only after the relay took the message, so a failed send leaves an
    // unknown id unclaimed.
    if (!sendOrAnswer(m_sendRelay, message, QStringLiteral("Failed to show artifact: "), done))
        return;
    // For an update by the owner this re-inserts the same key, since any other key was refused
    // above.
    m_owners.insert(artifactId, agent.apiKey);
    done(answer(QStringLiteral("Artifact shown with id ") + artifactId + QLatin1Char('.')));
}
