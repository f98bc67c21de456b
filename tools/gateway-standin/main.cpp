// A stand-in for the OpenClaw gateway's HTTP interface on 127.0.0.1: health on "/v1/models" and
// streamed chat completions that echo the last user message word by word.

#include "GatewayHttpStandIn.h"
#include "openclaw/OpenClawGateway.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("gateway-standin"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A stand-in for the OpenClaw gateway's HTTP interface on 127.0.0.1, for running the bridge on one\n"
        "machine without a gateway. Chat completions stream back \"You said: <the last user message>\"."));
    parser.addHelpOption();
    const QString defaultPort = QString::number(OpenClawGateway::defaultPort);
    parser.addOption({QStringLiteral("port"),
                      QStringLiteral("Port on 127.0.0.1 (default %1).").arg(defaultPort),
                      QStringLiteral("port"), defaultPort});
    parser.addOption({QStringLiteral("delay-ms"),
                      QStringLiteral("Pause between streamed words (default 40)."), QStringLiteral("ms"),
                      QStringLiteral("40")});
    parser.process(app);

    bool ok = false;
    const uint port = parser.value(QStringLiteral("port")).toUInt(&ok);
    if (!ok || port > 65535) {
        QTextStream(stderr) << "gateway-standin: --port must be a number from 0 to 65535\n";
        return 2;
    }
    const int delay = qBound(0, parser.value(QStringLiteral("delay-ms")).toInt(), 10000);

    GatewayHttpStandIn gateway;
    QObject::connect(
        &gateway, &GatewayHttpStandIn::requestReceived, &gateway,
        [&gateway, delay](const GatewayHttpStandIn::Request &request) {
            if (request.path != QStringLiteral("/v1/chat/completions"))
                return;
            QString said;
            const QJsonArray messages = request.json().value(QStringLiteral("messages")).toArray();
            for (const auto &m : messages) {
                if (m.toObject().value(QStringLiteral("role")).toString() == QStringLiteral("user"))
                    said = m.toObject().value(QStringLiteral("content")).toString();
            }
            QStringList words;
            const QStringList parts = (QStringLiteral("You said: ") + said).split(QLatin1Char(' '));
            for (qsizetype i = 0; i < parts.size(); ++i)
                words << (i ? QStringLiteral(" ") : QString()) + parts.at(i);
            auto reply = GatewayHttpStandIn::streamReply(words);
            reply.pieceDelayMs = delay;
            if (!request.json().value(QStringLiteral("stream")).toBool())
                reply = GatewayHttpStandIn::completionReply({words.join(QString())});
            gateway.enqueueChatReply(reply);
        });
    if (!gateway.listen(QHostAddress::LocalHost, quint16(port))) {
        QTextStream(stderr) << "gateway-standin: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    QTextStream(stdout) << "[gateway] Listening on 127.0.0.1:" << gateway.port() << Qt::endl;
    return app.exec();
}
