// A stand-in for the OpenClaw gateway on 127.0.0.1: its liveness probe "/health", "/v1/models",
// streamed chat completions that echo the last user message word by word, and its WebSocket protocol
// on the same port, where each chat is answered the same way in a run of its own. With --habits the
// WebSocket shows the real gateway's habits around
// each chat: another client's run on the same session streaming across the send, the message queued
// and answered in a later run, a heartbeat run on another session, a retry that starts the text
// again, and late events without "sessionKey" (the first chat finds the session idle). With --queued-ahead N,
// N other clients' messages are queued on the session before the bridge's and answered first, each in a
// follow-up run of its own; with --queued-during-run, another client's message is queued while the bridge's
// run is under way and the bridge's next message is queued behind it; with --other-runs-at-once, the
// bridge's message is queued while another client's run ends, and another client's message sent just
// after runs at once, before the bridge's follow-up run; with --collect, other clients' queued messages
// are answered together in one run, and so is the bridge's every third message; with --early-queued-run, the
// run answering a queued message starts before its empty final; with --same-text-ahead, another client
// queues the same text just before each of the bridge's messages after the first, and is answered first.
// Each session keeps its transcript for "chat.history", its user turns as the gateway shows them.

#include "GatewayHttpStandIn.h"
#include "openclaw/OpenClawGateway.h"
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
        "A stand-in for the OpenClaw gateway on 127.0.0.1 (its HTTP interface and its WebSocket protocol),\n"
        "for running the bridge on one machine without a gateway. Chats stream back \"You said: <the last\n"
        "user message>\" word by word."));
    parser.addHelpOption();
    const QString defaultPort = QString::number(OpenClawGateway::defaultPort);
    parser.addOption({QStringLiteral("port"),
                      QStringLiteral("Port on 127.0.0.1 (default %1).").arg(defaultPort),
                      QStringLiteral("port"), defaultPort});
    parser.addOption({QStringLiteral("delay-ms"),
                      QStringLiteral("Pause between streamed words (default 40)."), QStringLiteral("ms"),
                      QStringLiteral("40")});
    parser.addOption(
        {QStringLiteral("habits"), QStringLiteral("Chats on the WebSocket with the real gateway's habits.")});
    parser.addOption({QStringLiteral("queued-ahead"),
                      QStringLiteral("With --habits: other clients' messages queued ahead of each chat."),
                      QStringLiteral("count"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("queued-during-run"),
                      QStringLiteral("With --habits: every other chat runs at once while another client's "
                                     "message is queued, and the next one is queued behind it.")});
    parser.addOption(
        {QStringLiteral("other-runs-at-once"),
         QStringLiteral("With --habits: each chat after the first is queued, and another client's "
                        "message runs at once before the chat's follow-up run.")});
    parser.addOption({QStringLiteral("early-queued-run"),
                      QStringLiteral("With --habits: each chat after the first is queued behind nothing, and "
                                     "the run that answers it starts before its empty final.")});
    parser.addOption(
        {QStringLiteral("same-text-ahead"),
         QStringLiteral("With --habits: another client queues the same text just before each chat "
                        "after the first, and is answered first.")});
    parser.addOption({QStringLiteral("collect"),
                      QStringLiteral("With --habits: queued messages are answered together in one run (the "
                                     "gateway's \"collect\" queue mode).")});
    parser.process(app);

    bool ok = false;
    const uint port = parser.value(QStringLiteral("port")).toUInt(&ok);
    if (!ok || port > 65535) {
        QTextStream(stderr) << "gateway-standin: --port must be a number from 0 to 65535\n";
        return 2;
    }
    const int delay = qBound(0, parser.value(QStringLiteral("delay-ms")).toInt(), 10000);

    // "You said: <said>" in words, each with the space before it.
    const auto echo = [](const QString &said) {
        QStringList words;
        const QStringList parts = (QStringLiteral("You said: ") + said).split(QLatin1Char(' '));
        for (qsizetype i = 0; i < parts.size(); ++i)
            words << (i ? QStringLiteral(" ") : QString()) + parts.at(i);
        return words;
    };
    GatewayHttpStandIn gateway;
    QObject::connect(
        &gateway, &GatewayHttpStandIn::requestReceived, &gateway,
        [&gateway, delay, echo](const GatewayHttpStandIn::Request &request) {
            if (request.path != QStringLiteral("/v1/chat/completions"))
                return;
            QString said;
            const QJsonArray messages = request.json().value(QStringLiteral("messages")).toArray();
            for (const auto &m : messages) {
                if (m.toObject().value(QStringLiteral("role")).toString() == QStringLiteral("user"))
                    said = m.toObject().value(QStringLiteral("content")).toString();
            }
            const QStringList words = echo(said);
            auto reply = GatewayHttpStandIn::streamReply(words);
            reply.pieceDelayMs = delay;
            if (!request.json().value(QStringLiteral("stream")).toBool())
                reply = GatewayHttpStandIn::completionReply({words.join(QString())});
            gateway.enqueueChatReply(reply);
        });
    GatewayWsStandIn webSocket;
    if (!webSocket.listen()) {
        QTextStream(stderr) << "gateway-standin: cannot listen for the WebSocket protocol\n";
        return 1;
    }
    gateway.forwardWebSocketsTo(webSocket.port());
    if (!parser.isSet(QStringLiteral("habits"))) {
        // Plain: every chat runs at once on an idle session, its answer growing word by word.
        QObject::connect(
            &webSocket, &GatewayWsStandIn::chatReceived, &webSocket,
            [&webSocket, delay, echo](const QJsonObject &params) {
                QStringList grown;
                for (const QString &word : echo(params.value(QStringLiteral("message")).toString()))
                    grown << (grown.isEmpty() ? QString() : grown.last()) + word;
                webSocket.chatScripts = {GatewayWsStandIn::ChatScript::growingReply(grown, delay)};
            });
    } else {
        using Step = GatewayWsStandIn::RunStep;
        // Outlives this block: the handler below runs from the event loop.
        auto chats = std::make_shared<int>(0);
        const int queuedAhead = qBound(0, parser.value(QStringLiteral("queued-ahead")).toInt(), 10);
        const bool queuedDuringRun = parser.isSet(QStringLiteral("queued-during-run"));
        const bool otherRunsAtOnce = parser.isSet(QStringLiteral("other-runs-at-once"));
        const bool collect = parser.isSet(QStringLiteral("collect"));
        const bool earlyQueuedRun = parser.isSet(QStringLiteral("early-queued-run"));
        const bool sameTextAhead = parser.isSet(QStringLiteral("same-text-ahead"));
        const auto ofRun = [](Step step, const QString &runId, bool withSession = true) {
            step.runId = runId;
            step.omitSessionKey = !withSession;
            return step;
        };
        // A whole run answering `said` (the user turn the transcript shows) with `answer`, as the
        // gateway's follow-up of a queued message, or a message run at once under its own key.
        const auto runFor = [ofRun](const QString &runId, const QString &said, const QString &answer) {
            return QList<Step>{ofRun(Step::said(said), runId),
                               ofRun(Step::lifecycle(QStringLiteral("start"), 20), runId),
                               ofRun(Step::agentText(answer, 20), runId),
                               ofRun(Step::lifecycle(QStringLiteral("end"), 20), runId),
                               ofRun(Step::chatFinal(answer), runId)};
        };
        const auto followUp = [runFor](const QString &runId, const QString &message) {
            return runFor(runId, message, QStringLiteral("Answer for ") + message);
        };
        // Several queued messages run as one turn, under the heading the gateway gives them.
        const auto collected = [runFor](const QString &runId, const QStringList &messages) {
            QString said = QStringLiteral("[Queued messages while agent was busy]");
            for (qsizetype i = 0; i < messages.size(); ++i)
                said += QStringLiteral("\n\n---\nQueued #%1\n%2").arg(i + 1).arg(messages.at(i));
            return runFor(runId, said,
                          QStringLiteral("Answer for ") + messages.join(QStringLiteral(" and ")));
        };
        QObject::connect(
            &webSocket, &GatewayWsStandIn::chatReceived, &webSocket,
            [&webSocket, chats, queuedAhead, queuedDuringRun, otherRunsAtOnce, collect, earlyQueuedRun,
             sameTextAhead, ofRun, followUp, runFor, collected](const QJsonObject &params) {
                const QString session = params.value(QStringLiteral("sessionKey")).toString();
                const QString message = params.value(QStringLiteral("message")).toString();
                const int chat = ++*chats;
                if (chat > 1 && earlyQueuedRun) {
                    webSocket.chatScripts = {GatewayWsStandIn::ChatScript::queuedRunStartsFirst(
                        QStringLiteral("Answer for ") + message, QStringLiteral("followup-%1").arg(chat))};
                    return;
                }
                if (chat > 1 && sameTextAhead) {
                    // Another client's run is under way, and another client has just queued the same
                    // text: its run comes first, with an answer that is not the bridge's.
                    const QString busy = QStringLiteral("busy-%1").arg(chat);
                    webSocket.playRun(busy, session,
                                      {Step::said(QStringLiteral("MSG#b%1").arg(chat)),
                                       Step::lifecycle(QStringLiteral("start")),
                                       Step::agentText(QStringLiteral("Answer for MSG#b%1").arg(chat))});
                    webSocket.playRun(QStringLiteral("key-same-%1").arg(chat), session,
                                      {Step::chatFinalWithoutMessage()});
                    GatewayWsStandIn::ChatScript script;
                    script.steps = {
                        Step::chatFinalWithoutMessage(20),
                        ofRun(Step::lifecycle(QStringLiteral("end"), 20), busy),
                        ofRun(Step::chatFinal(QStringLiteral("Answer for MSG#b%1").arg(chat)), busy)};
                    // An empty user turn is the request's own text, as the gateway shows it.
                    script.steps << runFor(QStringLiteral("stranger-%1").arg(chat), QString(),
                                           QStringLiteral("The stranger's answer"))
                                 << runFor(QStringLiteral("followup-%1").arg(chat), QString(),
                                           QStringLiteral("Answer for ") + message);
                    webSocket.chatScripts = {script};
                    return;
                }
                if (chat > 1 && otherRunsAtOnce) {
                    // Another client's run is closing when the message arrives: it is queued behind
                    // nothing, and another client's message sent just after runs at once.
                    const QString closing = QStringLiteral("o%1-run").arg(chat);
                    webSocket.playRun(closing, session,
                                      {Step::said(QStringLiteral("MSG#o%1").arg(chat)),
                                       Step::lifecycle(QStringLiteral("start")),
                                       Step::agentText(QStringLiteral("Answer for MSG#o%1").arg(chat))});
                    GatewayWsStandIn::ChatScript script;
                    script.steps = {
                        ofRun(Step::lifecycle(QStringLiteral("end"), 5), closing),
                        ofRun(Step::chatFinal(QStringLiteral("Answer for MSG#o%1").arg(chat)), closing),
                        Step::chatFinalWithoutMessage(20)};
                    script.steps << followUp(QStringLiteral("key-o%1").arg(chat + 100),
                                             QStringLiteral("MSG#o%1").arg(chat + 100))
                                 << followUp(QStringLiteral("followup-%1").arg(chat), message);
                    webSocket.chatScripts = {script};
                    return;
                }
                if (chat > 1 && collect) {
                    GatewayWsStandIn::ChatScript script;
                    if (chat % 3 == 0) {
                        // Asked again at once, while the gateway still closes the last run: queued
                        // alone, and another client's message runs at once just after its follow-up.
                        script.steps = {Step::chatFinalWithoutMessage(20)};
                        script.steps << followUp(QStringLiteral("followup-%1").arg(chat), message)
                                     << followUp(QStringLiteral("key-o%1").arg(chat),
                                                 QStringLiteral("MSG#o%1").arg(chat));
                        webSocket.chatScripts = {script};
                        return;
                    }
                    // Another client's run is under way; other messages wait behind it.
                    const QString busy = QStringLiteral("busy-%1").arg(chat);
                    webSocket.playRun(busy, session,
                                      {Step::said(QStringLiteral("MSG#b%1").arg(chat)),
                                       Step::lifecycle(QStringLiteral("start")),
                                       Step::agentText(QStringLiteral("Answer for MSG#b%1").arg(chat))});
                    const QList<Step> busyEnds{
                        ofRun(Step::lifecycle(QStringLiteral("end"), 20), busy),
                        ofRun(Step::chatFinal(QStringLiteral("Answer for MSG#b%1").arg(chat)), busy)};
                    const auto queueOther = [&webSocket, &session](const QString &name) {
                        webSocket.playRun(QStringLiteral("key-") + name, session,
                                          {Step::chatFinalWithoutMessage(10)});
                        return QStringLiteral("MSG#") + name;
                    };
                    if (chat % 3 == 2) {
                        // Two other clients' messages run as one; then the bridge's runs at once.
                        const QStringList others{queueOther(QStringLiteral("o%1a").arg(chat)),
                                                 queueOther(QStringLiteral("o%1b").arg(chat))};
                        script.steps << busyEnds
                                     << collected(QStringLiteral("collected-%1").arg(chat), others)
                                     << runFor(QString(), message, QStringLiteral("Answer for ") + message);
                    } else {
                        // Queued with another client's message: both are answered in one run.
                        const QString other = queueOther(QStringLiteral("o%1").arg(chat));
                        script.steps = {Step::chatFinalWithoutMessage(20)};
                        script.steps << busyEnds
                                     << collected(QStringLiteral("collected-%1").arg(chat), {other, message});
                    }
                    webSocket.chatScripts = {script};
                    return;
                }
                if (queuedDuringRun) {
                    GatewayWsStandIn::ChatScript script;
                    if (chat % 2 == 1) {
                        // Runs at once; another client's message is queued meanwhile.
                        script.steps = {
                            Step::said(),
                            Step::lifecycle(QStringLiteral("start")),
                            Step::agentText(QStringLiteral("Answer for ") + message, 40),
                            ofRun(Step::chatFinalWithoutMessage(40), QStringLiteral("other-%1").arg(chat)),
                            Step::lifecycle(QStringLiteral("end"), 40),
                            Step::chatFinal(QStringLiteral("Answer for ") + message)};
                    } else {
                        // Queued behind that message, which is answered first.
                        script.steps = {Step::chatFinalWithoutMessage(20)};
                        script.steps << followUp(QStringLiteral("followup-other-%1").arg(chat - 1),
                                                 QStringLiteral("another client's message"))
                                     << followUp(QStringLiteral("followup-%1").arg(chat), message);
                    }
                    webSocket.chatScripts = {script};
                    return;
                }
                if (chat == 1) {
                    // The session is idle at first: the link learns that nothing waits in it.
                    webSocket.chatScripts = {GatewayWsStandIn::ChatScript::growingReply(
                        {QStringLiteral("You said: ") + message}, 20)};
                    return;
                }
                const QString other = QStringLiteral("other-client-%1").arg(chat);
                // Another client's chat is under way on the same session.
                webSocket.playRun(other, session,
                                  {Step::said(QStringLiteral("Another client's message")),
                                   Step::lifecycle(QStringLiteral("start")),
                                   Step::agentText(QStringLiteral("Another client's answer"))});
                // Other clients' messages queued behind that run, before the bridge's.
                for (int i = 1; i <= queuedAhead; ++i)
                    webSocket.playRun(QStringLiteral("other-message-%1-%2").arg(chat).arg(i), session,
                                      {Step::chatFinalWithoutMessage()});
                const QString answer = QStringLiteral("You said: ") + message;
                const QString mine = QStringLiteral("answer-%1").arg(chat);
                GatewayWsStandIn::ChatScript script;
                script.steps = {
                    Step::chatFinalWithoutMessage(20),
                    ofRun(Step::agentText(QStringLiteral("Another client's answer, whole"), 20), other),
                    ofRun(Step::lifecycle(QStringLiteral("end")), other, false),
                    ofRun(Step::lifecycle(QStringLiteral("start"), 20), QStringLiteral("heartbeat"))};
                script.steps.last().sessionKey = QStringLiteral("agent:main:main");
                for (int i = 1; i <= queuedAhead; ++i)
                    script.steps << followUp(QStringLiteral("followup-%1-%2").arg(chat).arg(i),
                                             QStringLiteral("another client's message %1").arg(i));
                script.steps.append(ofRun(Step::said(), mine));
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
