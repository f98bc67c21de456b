#pragma once

// Where a local OpenClaw gateway listens unless its configuration says otherwise.

#include <QString>
#include <QUrl>

namespace OpenClawGateway {

inline constexpr int defaultPort = 18789;

inline QUrl defaultEndpoint()
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(defaultPort));
}

} // namespace OpenClawGateway
