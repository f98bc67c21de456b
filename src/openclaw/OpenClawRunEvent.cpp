/*
 * Reads the fields of one gateway "agent" or "chat" event once, at construction, so that every
 * reader of it gets the same run id, lower-case session, stream, state, lifecycle phase and text.
 */
#include "openclaw/OpenClawRunEvent.h"

namespace {

QString eventText(const QString &stream, const QJsonObject &payload, const QJsonObject &data)
{
    if (stream == QLatin1String("assistant"))
        return data.value(QLatin1String("text")).toString();
    if (stream == QLatin1String("lifecycle"))
        return {};
    // Outside those two streams, the first string among payload.text, data.text, data.content and
    // data.delta wins, and a candidate of another type is passed over.
    for (const QJsonValue &candidate :
         {payload.value(QLatin1String("text")), data.value(QLatin1String("text")),
          data.value(QLatin1String("content")), data.value(QLatin1String("delta"))}) {
        if (candidate.isString())
            return candidate.toString();
    }
    return {};
}

} // namespace

OpenClawRunEvent::OpenClawRunEvent(const QString &name, const QJsonObject &payload)
    : name(name), chat(name == QLatin1String("chat")), payload(payload),
      runId(payload.value(QLatin1String("runId")).toString()),
      sessionKey(payload.value(QLatin1String("sessionKey")).toString()), session(sessionKey.toLower()),
      stream(payload.value(QLatin1String("stream")).toString())
{
    // Only "chat" events get a state; an "agent" event keeps it empty.
    if (chat)
        state = payload.value(QLatin1String("state")).toString();
    const QJsonObject data = payload.value(QLatin1String("data")).toObject();
    if (stream == QLatin1String("lifecycle"))
        phase = data.value(QLatin1String("phase")).toString();
    text = eventText(stream, payload, data);
}
