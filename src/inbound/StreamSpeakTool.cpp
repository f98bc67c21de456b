/*
 * Implements streamed speech. Each call may append a chunk to a stream kept per caller key and
 * stream id, and that chunk is relayed at once. On final, the whole accumulated text is relayed
 * and the stream is forgotten. Before any of this, streams opened maxStreamAge or more ago are
 * pruned, using the injectable clock when it is set. A stream's target surface is fixed by its
 * first call, and state is written back only after the relay accepted the message.
 */
#include "inbound/StreamSpeakTool.h"

#include "inbound/ToolArguments.h"

#include <QTextBoundaryFinder>

namespace {

JSONValue streamSpeakSchema()
{
    using Tool = AgentToolBase;
    QJsonObject finalProperty =
        Tool::property("boolean", QStringLiteral("True on the last call to close the stream."));
    // The schema default matches the value_or(false) used in call.
    finalProperty.insert(QStringLiteral("default"), false);
    return Tool::objectSchema(
        QJsonObject{
            {QStringLiteral("stream_id"),
             Tool::property("string",
                            QStringLiteral("A stable identifier for this stream. Use the same ID across all "
                                           "calls that belong together."))},
            {QStringLiteral("chunk"),
             Tool::property("string", QStringLiteral("Text chunk to append. Can be empty when final=true."))},
            {QStringLiteral("final"), finalProperty},
            {QStringLiteral("target_surface"),
             Tool::property(
                 "string",
                 QStringLiteral("Optional: 'auto' (default), 'phone', 'desktop', 'carplay', 'all'."))},
        },
        {QStringLiteral("stream_id"), QStringLiteral("chunk")});
}

// What a person counts as characters: grapheme clusters, not UTF-16 units.
qsizetype perceivedLength(const QString &text)
{
    // Counts boundaries after the start. For example, "e" plus a combining accent is two UTF-16
    // units but one cluster, and an empty text gives 0.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

} // namespace

StreamSpeakTool::StreamSpeakTool(RelaySender sendRelay)
    : AgentToolBase(
          QStringLiteral("olvara.stream_speak"),
          QStringLiteral("Stream text to the user's Olvara avatar for TTS. Call multiple times with the same "
                         "stream_id to append; set final=true on the last call to close the stream. Use "
                         "this instead of olvara.speak when you want lower latency token-by-token delivery."),
          streamSpeakSchema(), true),
      m_sendRelay(std::move(sendRelay))
{
}

void StreamSpeakTool::call(const JSONValue &arguments, const AgentIdentity &agent, Completion done)
{
    const ToolArguments args(arguments);
    const QString streamId = args.string(QStringLiteral("stream_id")).value_or(QString());
    // Checked before pruning, so a call without an id changes no state.
    if (streamId.isEmpty()) {
        done(answer(QStringLiteral("Missing stream_id."), true));
        return;
    }
    const QString chunk = args.string(QStringLiteral("chunk")).value_or(QString());
    const bool isFinal = args.boolean(QStringLiteral("final")).value_or(false);
    const QString targetSurface =
        args.string(QStringLiteral("target_surface")).value_or(QStringLiteral("auto"));

    // Pruning uses <=, so a stream opened exactly maxStreamAge ago is dropped. With the 600 s
    // default, a stream opened at 10:00:00 is removed by a call at 10:10:00, which then starts a
    // fresh stream under the same id.
    const QDateTime now = clock ? clock() : QDateTime::currentDateTimeUtc();
    const QDateTime oldest = now.addMSecs(-maxStreamAge.count());
    for (auto it = m_activeStreams.begin(); it != m_activeStreams.end();)
        it = it->openedAt <= oldest ? m_activeStreams.erase(it) : std::next(it);

    // Keyed by the caller too, so that one agent cannot append to or close another agent's stream.
    const StreamKey key{agent.apiKey, streamId};
    // A new stream starts empty with this call's surface and time. An existing stream keeps its
    // own, so target_surface on later calls has no effect.
    StreamState state = m_activeStreams.value(key, StreamState{QString(), targetSurface, now});

    // An empty chunk sends nothing; together with final, the call only closes the stream.
    if (!chunk.isEmpty()) {
        state.accumulated += chunk;
        // If the relay fails, the call returns before the insert below, so the stored stream does
        // not contain this chunk and a retry of the same chunk is not doubled.
        if (!sendOrAnswer(m_sendRelay,
                          QJsonObject{
                              {QStringLiteral("type"), QStringLiteral("agent_stream_chunk")},
                              {QStringLiteral("stream_id"), streamId},
                              {QStringLiteral("chunk"), chunk},
                              {QStringLiteral("target_surface"), state.targetSurface},
                              {QStringLiteral("agent_id"), agent.name},
                          },
                          QStringLiteral("Failed to stream chunk: "), done))
            return;
    }

    // A final call on an unknown or pruned id still sends an end message, with only this call's
    // chunk as final_text.
    if (isFinal) {
        if (!sendOrAnswer(m_sendRelay,
                          QJsonObject{
                              {QStringLiteral("type"), QStringLiteral("agent_stream_end")},
                              {QStringLiteral("stream_id"), streamId},
                              {QStringLiteral("final_text"), state.accumulated},
                              {QStringLiteral("target_surface"), state.targetSurface},
                              {QStringLiteral("agent_id"), agent.name},
                          },
                          QStringLiteral("Failed to close stream: "), done))
            return;
        m_activeStreams.remove(key);
        // The length is counted in grapheme clusters, not UTF-16 units.
        done(answer(QStringLiteral("Stream %1 closed (%2 chars).")
                        .arg(streamId, QString::number(perceivedLength(state.accumulated)))));
        return;
    }

    // Written back even when no chunk came. openedAt is never refreshed, so a stream in steady use
    // still expires maxStreamAge after its first call.
    m_activeStreams.insert(key, state);
    done(answer(QStringLiteral("Chunk appended to ") + streamId + QLatin1Char('.')));
}
