// libqrencode's header is plain C; nothing of Qt's keywords is involved.
#include <qrencode.h>

#include "widgets/QRCode.h"

#include <QPainter>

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
