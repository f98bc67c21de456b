#pragma once

// The companion surfaces (phone, desktop, avatar, car) connected to the person's relay session, as an
// observable list read by the surfaces tool.

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

struct ConnectedSurface
{
    enum class Kind { Phone, Desktop, Avatar, Carplay, Unknown };

    QString id;
    Kind kind = Kind::Unknown;
    QString displayName;
    QDateTime connectedAt;

    static QString kindText(Kind kind); // "phone", "desktop", "avatar", "carplay", "unknown"
    // {"surface_id", "kind", "display_name", "connected_since"}
    QJsonObject toJson() const;
    bool operator==(const ConnectedSurface &other) const = default;
};

class ConnectedSurfaceTracker : public QObject
{
    Q_OBJECT
public:
    static ConnectedSurfaceTracker &shared();

    QList<ConnectedSurface> surfaces() const { return m_surfaces; }
    void setSurfaces(const QList<ConnectedSurface> &surfaces);

Q_SIGNALS:
    void surfacesChanged();

private:
    ConnectedSurfaceTracker() = default;

    QList<ConnectedSurface> m_surfaces;
};
