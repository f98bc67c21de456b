// libqrencode's header is plain C; nothing of Qt's keywords is involved.
#include <qrencode.h>

#include "widgets/QRCode.h"

#include "bridge/SystemInfo.h"
#include "core/RelayHost.h"
#include "platform/Logging.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>

namespace {

std::function<std::optional<QString>()> g_addressProvider;
std::optional<QString> g_relayHost;

std::optional<QString> lanAddress()
{
    return g_addressProvider ? g_addressProvider() : localIPv4Address();
}

// The relay route's URL, by the link's own rule: a loopback relay is reached as "ws://host[:port]",
// any other as the secure origin "wss://host" (no port, no path).
QString relayURL()
{
    const QString host = g_relayHost ? *g_relayHost : RelayHost::configuredHost();
    const auto urls = RelayHost::resolve(host);
    if (!urls.isOk())
        return QStringLiteral("wss://") + host.section(QLatin1Char(':'), 0, 0);
    QUrl url = urls.value().webSocket;
    if (url.scheme() != QLatin1String("ws"))
        url.setPort(-1);
    return url.toString();
}

bool usableToken(const std::optional<QString> &token)
{
    return token && !token->isEmpty() && !token->startsWith(QStringLiteral("__OPENCLAW_REDACTED"));
}

} // namespace

void setQRLocalAddressProviderForTesting(std::function<std::optional<QString>()> provider)
{
    g_addressProvider = std::move(provider);
}

void setQRRelayHostForTesting(const std::optional<QString> &host)
{
    g_relayHost = host;
}

QString buildUnifiedQRPayload(const QString &name, const std::optional<QUrl> &gatewayURL,
                              const std::optional<QString> &gatewayToken,
                              const std::optional<QString> &pairingCode,
                              const std::optional<QString> &bridgeId)
{
    // QJsonObject keeps its keys sorted and QJsonDocument::Compact writes no spaces: the wire form.
    QJsonObject payload{
        {QStringLiteral("type"), QStringLiteral("olvara")},
        {QStringLiteral("version"), 1},
        {QStringLiteral("name"), name},
    };
    if (gatewayURL && usableToken(gatewayToken)) {
        QString host = gatewayURL->host();
        if (host.isEmpty())
            host = QStringLiteral("127.0.0.1");
        if (host == QStringLiteral("127.0.0.1") || host == QStringLiteral("localhost")) {
            if (const auto lan = lanAddress())
                host = *lan;
        }
        const int port = gatewayURL->port(18789);
        payload.insert(QStringLiteral("gateway"),
                       QJsonObject{{QStringLiteral("url"), QStringLiteral("ws://%1:%2").arg(host).arg(port)},
                                   {QStringLiteral("token"), *gatewayToken}});
    }
    if (bridgeId) {
        QJsonObject relay{{QStringLiteral("url"), relayURL()}, {QStringLiteral("bridgeId"), *bridgeId}};
        if (pairingCode)
            relay.insert(QStringLiteral("code"), *pairingCode);
        payload.insert(QStringLiteral("relay"), relay);
    }
    const QByteArray data = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    if (data.isEmpty()) {
        qCWarning(lcQR, "Failed to build unified QR payload");
        return QStringLiteral("{}");
    }
    qCInfo(lcQR, "Built unified QR payload (%ld bytes)", long(data.size()));
    return QString::fromUtf8(data);
}

std::optional<QImage> generateQRCode(const QString &text, int size)
{
    if (size <= 0)
        return std::nullopt;
    const QByteArray bytes = text.toUtf8();
    QRcode *code = QRcode_encodeData(
        int(bytes.size()), reinterpret_cast<const unsigned char *>(bytes.constData()), 0, QR_ECLEVEL_M);
    if (!code)
        return std::nullopt;
    // A quiet zone of four modules, as scanners expect.
    constexpr int quiet = 4;
    const int modules = code->width + 2 * quiet;
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    const qreal scale = qreal(size) / modules;
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            if (code->data[y * code->width + x] & 1) {
                // Module edges snap to whole pixels, so neighbouring modules meet without seams.
                const int x0 = qRound((x + quiet) * scale), x1 = qRound((x + quiet + 1) * scale);
                const int y0 = qRound((y + quiet) * scale), y1 = qRound((y + quiet + 1) * scale);
                painter.drawRect(x0, y0, x1 - x0, y1 - y0);
            }
        }
    }
    painter.end();
    QRcode_free(code);
    return image;
}
