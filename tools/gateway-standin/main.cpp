// A stand-in for the OpenClaw gateway's HTTP interface on 127.0.0.1: health on "/v1/models" and
// streamed chat completions that echo the last user message word by word. With --habits it also
// speaks the gateway's WebSocket protocol on the same port, with the real gateway's habits around
// each chat: another client's run on the same session streaming across the send, the message queued
// and answered in a later run, a heartbeat run on another session, a retry that starts the text
// again, and late events without "sessionKey".

#include "GatewayHttpStandIn.h"
#include "support/gateway_ws/GatewayWsStandIn.h"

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
    parser.addOption({QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (default 18789)."),
                      QStringLiteral("port"), QStringLiteral("18789")});
    parser.addOption({QStringLiteral("delay-ms"),
                      QStringLiteral("Pause between streamed words (default 40)."), QStringLiteral("ms"),
                      QStringLiteral("40")});
    parser.addOption({QStringLiteral("habits"),
                      QStringLiteral("Also serve the WebSocket protocol, with the real gateway's habits.")});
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
    GatewayWsStandIn webSocket;
    if (parser.isSet(QStringLiteral("habits"))) {
        if (!webSocket.listen()) {
            QTextStream(stderr) << "gateway-standin: cannot listen for the WebSocket protocol\n";
            return 1;
        }
        gateway.forwardWebSocketsTo(webSocket.port());
        using Step = GatewayWsStandIn::RunStep;
        int chats = 0;
        QObject::connect(
            &webSocket, &GatewayWsStandIn::chatReceived, &webSocket,
            [&webSocket, &chats](const QJsonObject &params) {
                const QString session = params.value(QStringLiteral("sessionKey")).toString();
                const QString other = QStringLiteral("other-client-%1").arg(++chats);
                // Another client's chat is under way on the same session.
                webSocket.playRun(other, session,
                                  {Step::lifecycle(QStringLiteral("start")),
                                   Step::agentText(QStringLiteral("Another client's answer"))});
                const QString answer =
                    QStringLiteral("You said: ") + params.value(QStringLiteral("message")).toString();
                const auto ofRun = [](Step step, const QString &runId, bool withSession = true) {
                    step.runId = runId;
                    step.omitSessionKey = !withSession;
                    return step;
                };
                const QString mine = QStringLiteral("answer-%1").arg(chats);
                GatewayWsStandIn::ChatScript script;
                script.steps = {
                    Step::chatFinalWithoutMessage(20),
                    ofRun(Step::agentText(QStringLiteral("Another client's answer, whole"), 20), other),
                    ofRun(Step::lifecycle(QStringLiteral("end")), other, false),
                    ofRun(Step::lifecycle(QStringLiteral("start"), 20), QStringLiteral("heartbeat"))};
                script.steps.last().sessionKey = QStringLiteral("agent:main:main");
                script.steps.append(ofRun(Step::lifecycle(QStringLiteral("start"), 20), mine));
                // Half the answer, a retry from the start, then all of it.
                script.steps.append(ofRun(Step::agentText(answer.left(answer.size() / 2), 40), mine));
                script.steps.append(ofRun(Step::agentText(answer.left(3), 40), mine));
                script.steps.append(ofRun(Step::agentText(answer, 40), mine));
                script.steps.append(ofRun(Step::lifecycle(QStringLiteral("end"), 20), mine, false));
                script.steps.append(ofRun(Step::chatFinal(answer), mine, false));
                webSocket.chatScripts = {script};
            });
    }
    if (!gateway.listen(QHostAddress::LocalHost, quint16(port))) {
        QTextStream(stderr) << "gateway-standin: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    QTextStream(stdout) << "[gateway] Listening on 127.0.0.1:" << gateway.port() << Qt::endl;
    return app.exec();
}
