// The gateway link's chat path: the link against the gateway's WebSocket stand-in in the same
// process, one chat after another, each answered at once in a growing reply, or sent only after
// `ahead` other clients' runs on its session have ended (the link holds it meanwhile). Run it twice under
// Callgrind with different numbers of chats: the difference, over the difference in chats, is the
// instructions per chat without the set-up. With a port, the link talks to a stand-in already listening there
// (tools/gateway-standin, in a process of its own, so that only the link's instructions count) and any answer
// counts.
//
//   bench_chat_path gateway [chats=100] [ahead=0] [pieces=20] [port]

#include "openclaw/OpenClawDeviceIdentity.h"
#include "openclaw/OpenClawWebSocket.h"
#include "support/bridge/BridgeTestEnvironment.h"
#include "support/gateway_ws/GatewayWsStandIn.h"

#include "Common.h"

#include <cstdio>

namespace {

using Step = GatewayWsStandIn::RunStep;
using Script = GatewayWsStandIn::ChatScript;

Step on(Step step, const QString &runId)
{
    step.runId = runId;
    return step;
}

QList<Step> reply(const QString &runId, const QString &said, const QStringList &texts)
{
    QList<Step> steps{on(Step::said(said), runId), on(Step::lifecycle(QStringLiteral("start")), runId)};
    for (const QString &text : texts)
        steps << on(Step::agentText(text), runId) << on(Step::chatDelta(text), runId);
    steps << on(Step::lifecycle(QStringLiteral("end")), runId) << on(Step::chatFinal(texts.last()), runId);
    return steps;
}

// Other clients' runs, one after another, under way on the session as the chat is sent.
QList<Step> othersRuns(int chat, int ahead)
{
    QList<Step> steps;
    for (int i = 0; i < ahead; ++i)
        steps << reply(QStringLiteral("run-%1-%2").arg(chat).arg(i),
                       QStringLiteral("other %1 %2").arg(chat).arg(i), {QStringLiteral("Other answer")});
    return steps;
}

} // namespace

int bench::runGateway(const QStringList &args)
{
    const int chats = args.size() > 0 ? args.at(0).toInt() : 100;
    const int ahead = args.size() > 1 ? args.at(1).toInt() : 0;
    const int pieces = args.size() > 2 ? args.at(2).toInt() : 20;
    const int externalPort = args.size() > 3 ? args.at(3).toInt() : 0;
    BridgeTestEnvironment env;
    GatewayWsStandIn gateway;
    if (!externalPort && !gateway.listen()) {
        std::fprintf(stderr, "the stand-in does not listen\n");
        return 1;
    }
    QStringList texts;
    QString text;
    for (int i = 0; i < pieces; ++i)
        texts << (text += bench::piece(i));
    gateway.defaultChatScript = Script::growingReply(texts);
    OpenClawWebSocket link(OpenClawDeviceIdentity::fromRawPrivateKey(QByteArray(32, char(0x42))));
    link.connect(externalPort ? QUrl(QStringLiteral("http://127.0.0.1:%1").arg(externalPort))
                              : gateway.httpEndpoint(),
                 QStringLiteral("gw-token"));
    if (!bench::waitUntil([&] { return link.isUsable(); }, 10000)) {
        std::fprintf(stderr, "the link did not sign in\n");
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    int answered = 0;
    for (int chat = 0; chat < chats; ++chat) {
        if (ahead > 0 && !externalPort) {
            const QString first = QStringLiteral("run-%1-0").arg(chat);
            gateway.playRun(first, QStringLiteral("agent:mobile:main"),
                            QList<Step>{on(Step::lifecycle(QStringLiteral("start")), first)} +
                                othersRuns(chat, ahead));
            // Until the link has seen the run start.
            bench::waitUntil([] { return false; }, 20);
        }
        bool done = false;
        link.sendChat(
            QStringLiteral("MSG %1").arg(chat), QStringLiteral("mobile"), {}, [&](Result<QString> result) {
                done = true;
                answered += result.isOk() && (externalPort || result.value() == texts.last()) ? 1 : 0;
            });
        if (!bench::waitAsleep([&] { return done; }, 30000)) {
            std::fprintf(stderr, "chat %d did not end\n", chat);
            return 1;
        }
    }
    std::printf("gateway: %d chats (%d other runs before each, %d pieces): %d answered, %.1f ms per chat\n",
                chats, ahead, pieces, answered, double(clock.elapsed()) / chats);
    return answered == chats ? 0 : 1;
}
