/*
 * Routes both frame kinds from one socket to a single text handler: text frames pass straight
 * through, binary frames are decoded as UTF-8, and a binary frame with invalid UTF-8 is silently
 * dropped.
 */
#include "core/WebSocketText.h"

#include <QStringDecoder>
#include <QWebSocket>

void WebSocketText::onText(QWebSocket *socket, QObject *context,
                           const std::function<void(const QString &)> &handle)
{
    QObject::connect(socket, &QWebSocket::textMessageReceived, context, handle);
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, context, [handle](const QByteArray &data) {
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder.decode(data);
        if (!decoder.hasError())
            handle(text);
    });
}
