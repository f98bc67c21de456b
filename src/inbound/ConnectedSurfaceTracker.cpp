/*
 * Names surface kinds and turns one surface into its JSON form. It also keeps the one shared list
 * of connected surfaces, signalling only when that list really changes.
 */
#include "inbound/ConnectedSurfaceTracker.h"

QString ConnectedSurface::kindText(Kind kind)
{
    switch (kind) {
    case Kind::Phone:
        return QStringLiteral("phone");
    case Kind::Desktop:
        return QStringLiteral("desktop");
    case Kind::Avatar:
        return QStringLiteral("avatar");
    case Kind::Carplay:
        return QStringLiteral("carplay");
    case Kind::Unknown:
        // Unknown, and any value outside the enum, falls out of the switch to "unknown".
        break;
    }
    return QStringLiteral("unknown");
}

QJsonObject ConnectedSurface::toJson() const
{
    return QJsonObject{
        {QStringLiteral("surface_id"), id},
        {QStringLiteral("kind"), kindText(kind)},
        {QStringLiteral("display_name"), displayName},
        {QStringLiteral("connected_since"), connectedAt.toUTC().toString(Qt::ISODate)},
    };
}

ConnectedSurfaceTracker &ConnectedSurfaceTracker::shared()
{
    static ConnectedSurfaceTracker *instance = new ConnectedSurfaceTracker;
    return *instance;
}

void ConnectedSurfaceTracker::setSurfaces(const QList<ConnectedSurface> &surfaces)
{
    // The defaulted operator== compares all four fields in order, so setting an equal list emits
    // nothing.
    if (surfaces == m_surfaces)
        return;
    m_surfaces = surfaces;
    Q_EMIT surfacesChanged();
}
