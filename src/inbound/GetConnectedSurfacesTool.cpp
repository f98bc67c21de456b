/*
 * Answers each call with the surfaces the source gives at that moment, as indented JSON under
 * "surfaces".
 */
#include "inbound/GetConnectedSurfacesTool.h"

#include <QJsonArray>
#include <QJsonDocument>

GetConnectedSurfacesTool::GetConnectedSurfacesTool(SurfaceSource surfaceSource)
    : AgentToolBase(
          QStringLiteral("olvara.get_connected_surfaces"),
          QStringLiteral(
              "Returns the list of Olvara surfaces currently connected to the user's relay session."),
          objectSchema(QJsonObject(), {}), false),
      m_surfaceSource(std::move(surfaceSource))
{
}

void GetConnectedSurfacesTool::call(const JSONValue &, const AgentIdentity &, Completion done)
{
    QJsonArray surfaces;
    // With no source set, the answer is {"surfaces": []}, not an error.
    if (m_surfaceSource) {
        const QList<ConnectedSurface> current = m_surfaceSource();
        for (const ConnectedSurface &surface : current)
            surfaces.append(surface.toJson());
    }
    const QJsonDocument document(QJsonObject{{QStringLiteral("surfaces"), surfaces}});
    // The indented text ends in a newline, which trimmed() removes.
    done(answer(QString::fromUtf8(document.toJson(QJsonDocument::Indented)).trimmed()));
}
