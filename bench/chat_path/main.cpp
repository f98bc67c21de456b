// Chat path benchmark, in the process: a scripted backend hands N chunks to the chat turn, which
// sends them through the bridge manager to a relay stand-in on loopback; the same frames also go
// through a bare loopback WebSocket in the same run. Prints chunks per second (burst) and the latency
// per chunk (paced: one chunk in flight), median and 99th percentile, for both roads and as ratios.
// This leaves out the backend's own transport; `e2e` measures that too (EndToEnd.cpp).
//
//   bench_chat_path [chunks=1000] [rounds=5]
//   bench_chat_path e2e [chunks=500] [rounds=5] [spacing µs=2000]
//   bench_chat_path gateway [chats=100] [queued ahead=0] [pieces=20] (Gateway.cpp)

#include "bridge/BridgeManager.h"
#include "core/AgentBackend.h"
#include "core/BackendRegistry.h"
#include "core/RelayWebSocket.h"
#include "support/bridge/BridgeTestEnvironment.h"
#include "support/relay/RelayStandin.h"

#include "Common.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using namespace bench;

// Every timestamp on both roads comes from this one monotonic clock, which main starts before any
// set-up, so a send time and a receive time taken on different roads or rounds can be subtracted
// directly.
QElapsedTimer clockStart;
qint64 nowNs()
{
    return clockStart.nsecsElapsed();
}

// Hands each chat turn's stream to the driver, which yields the chunks.
class BenchBackend : public AgentBackend
{
public:
    // Called inside streamChat with the new stream before it is returned to the chat turn. Each
    // measurement installs its own driver here; when it is empty, the stream comes back with
    // nothing yielded.
    std::function<void(ChatStream *)> onStream;

    QString backendId() const override { return QStringLiteral("bench"); }
    QString displayName() const override { return QStringLiteral("Bench"); }
    AgentCard agentCard() const override { return {}; }
    BackendStatePublisher *statePublisher() override { return &m_state; }
    // Reports success at once, so registering and starting the bridge never waits on this backend.
    void connect(std::function<void(Result<void>)> done) override { done(Result<void>::ok()); }
    void disconnect(std::function<void()> done) override
    {
        if (done)
            done();
    }
    // In burst, the driver yields every chunk and finishes the stream before this returns; in
    // paced, it yields only the first chunk here.
    ChatStream *streamChat(const ChatRequest &) override
    {
        auto *stream = new ChatStream;
        if (onStream)
            onStream(stream);
        return stream;
    }

private:
    BackendStatePublisher m_state;
};

// chunksPerSecond is overwritten by each burst, while latenciesUs only grows, because paced
// appends to it round after round.
struct Road
{
    double chunksPerSecond = 0;
    std::vector<double> latenciesUs;
};

class BridgeRoad
{
public:
    // Order matters: the relay must listen before its host goes into the settings, and the token
    // and check delay must be in place before start(). Returns false if the bridge has not
    // connected within 10 s.
    bool setUp()
    {
        if (!relay.listen())
            return false;
        relay.addBridgeToken(QStringLiteral("bench-token"));
        env.settings().setValue(QStringLiteral("relayHost"), relay.host());
        env.settings().setValue(QStringLiteral("openClawEndpoint"), QStringLiteral("http://127.0.0.1:1"));
        BackendRegistry::shared().registerBackend(backend);
        manager = std::make_unique<BridgeManager>();
        manager->relayWebSocket()->connectedCheckDelay = std::chrono::milliseconds(20);
        env.setBridgeToken(QStringLiteral("bench-token"));
        manager->start();
        return waitUntil([this] { return manager->connectionState().isConnected(); }, 10000);
    }

    // The clock starts at the first yield, not at sendChatMessage, so the round trip of the "go"
    // message is left out; e.g. 1000 chunks ending 0.05 s after that give 20000 chunks/s.
    bool burst(int chunks, Road &road)
    {
        int received = 0;
        bool ended = false;
        qint64 start = 0;
        backend->onStream = [&](ChatStream *stream) {
            start = nowNs();
            for (int i = 0; i < chunks; ++i)
                stream->yieldDelta(piece(i));
            stream->finish();
        };
        // Both handlers capture locals by reference, so they are disconnected before returning;
        // otherwise a later turn would write into a dead frame.
        auto chunkConnection = QObject::connect(&relay, &RelayStandin::chatStreamChunk, [&] { ++received; });
        auto endConnection = QObject::connect(&relay, &RelayStandin::chatStreamEnd, [&] { ended = true; });
        relay.sendChatMessage(QStringLiteral("go"));
        // Gives up after waitUntil's default 60 s; the rate is still computed, but the call then
        // reports failure.
        const bool ok = waitUntil([&] { return ended; });
        const qint64 elapsed = nowNs() - start;
        QObject::disconnect(chunkConnection);
        QObject::disconnect(endConnection);
        road.chunksPerSecond = double(received) / (double(elapsed) / 1e9);
        return ok && received == chunks;
    }

    // Keeps one chunk in flight: the next chunk is yielded only when the relay reports the
    // previous one, so each latency is a full bridge crossing with no queueing behind other
    // chunks.
    bool paced(int chunks, Road &road)
    {
        const size_t before = road.latenciesUs.size();
        // QPointer, so if the stream is destroyed mid-turn yieldNext stops yielding instead of
        // touching freed memory; the wait then times out.
        QPointer<ChatStream> current;
        int next = 0;
        qint64 sentAt = 0;
        bool ended = false;
        auto yieldNext = [&] {
            if (!current)
                return;
            // The relay's report of the last chunk lands here and finishes the stream, which is
            // what ends the turn; with chunks 0, the stream finishes on the first call.
            if (next == chunks) {
                current->finish();
                return;
            }
            sentAt = nowNs();
            current->yieldDelta(piece(next++));
        };
        backend->onStream = [&](ChatStream *stream) {
            current = stream;
            yieldNext();
        };
        // sentAt holds only the latest yield, which is correct only because a single chunk is ever
        // outstanding.
        auto chunkConnection = QObject::connect(&relay, &RelayStandin::chatStreamChunk, [&] {
            road.latenciesUs.push_back(double(nowNs() - sentAt) / 1000.0);
            yieldNext();
        });
        auto endConnection = QObject::connect(&relay, &RelayStandin::chatStreamEnd, [&] { ended = true; });
        relay.sendChatMessage(QStringLiteral("go"));
        const bool ok = waitUntil([&] { return ended; });
        QObject::disconnect(chunkConnection);
        QObject::disconnect(endConnection);
        // Succeeds only if exactly `chunks` latencies were added in this call, as counted from
        // `before`, since the vector carries earlier rounds.
        return ok && road.latenciesUs.size() == before + size_t(chunks);
    }

    BridgeTestEnvironment env;
    RelayStandin relay;
    std::shared_ptr<BenchBackend> backend = std::make_shared<BenchBackend>();
    std::unique_ptr<BridgeManager> manager;
};

// A bare loopback WebSocket: the client sends the frames, the server parses each as JSON (as the
// relay stand-in does).
class DirectRoad
{
public:
    // Only one client connects, so `peer` is the server side of that client; set-up waits until
    // both ends exist.
    bool setUp()
    {
        if (!server.listen(QHostAddress::LocalHost, 0))
            return false;
        QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
            peer = server.nextPendingConnection();
            QObject::connect(peer, &QWebSocket::textMessageReceived, [this](const QString &text) {
                const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
                if (frame.value(QStringLiteral("type")).toString() == QLatin1String("chat_stream_chunk") &&
                    onReceived)
                    onReceived();
            });
        });
        client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort())));
        return waitUntil([this] { return peer && client.state() == QAbstractSocket::ConnectedState; }, 10000);
    }

    bool burst(const QList<QString> &frames, Road &road)
    {
        int received = 0;
        onReceived = [&] { ++received; };
        const qint64 start = nowNs();
        for (const QString &frame : frames)
            client.sendTextMessage(frame);
        // The rate covers queueing the frames, sending them and parsing them on the server side,
        // all on this thread's event loop.
        const bool ok = waitUntil([&] { return received == int(frames.size()); });
        road.chunksPerSecond = double(received) / (double(nowNs() - start) / 1e9);
        return ok;
    }

    bool paced(const QList<QString> &frames, Road &road)
    {
        // Computed before any send. With no frames it already equals the size, and the wait
        // returns at once.
        const size_t expected = road.latenciesUs.size() + size_t(frames.size());
        int next = 0;
        qint64 sentAt = 0;
        auto sendNext = [&] {
            if (next < frames.size()) {
                sentAt = nowNs();
                client.sendTextMessage(frames.at(next++));
            }
        };
        // Replacing onReceived here detaches the burst counter, whose captured local is gone.
        onReceived = [&] {
            road.latenciesUs.push_back(double(nowNs() - sentAt) / 1000.0);
            sendNext();
        };
        sendNext();
        return waitUntil([&] { return road.latenciesUs.size() == expected; });
    }

    QWebSocketServer server{QStringLiteral("direct"), QWebSocketServer::NonSecureMode};
    QWebSocket client;
    QWebSocket *peer = nullptr;
    std::function<void()> onReceived;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    clockStart.start();
    const QStringList args = app.arguments();
    // For e2e and gateway, args[1] is a word and toInt yields 0, but those branches return before
    // chunks or rounds is used.
    const int chunks = args.size() > 1 ? args.at(1).toInt() : 1000;
    const int rounds = args.size() > 2 ? args.at(2).toInt() : 5;
    // The bridge logs every turn; only the figures matter here.
    QLoggingCategory::setFilterRules(
        QStringLiteral("chat.olvara.bridge.*=false\nchat.olvara.bridge.*.critical=true"));
    // The sub-benchmark gets the arguments after its name, so its own first argument is at index
    // 0.
    if (args.size() > 1 && args.at(1) == QLatin1String("e2e"))
        return runEndToEnd(args.mid(2));
    if (args.size() > 1 && args.at(1) == QLatin1String("gateway"))
        return runGateway(args.mid(2));

    BridgeRoad bridge;
    DirectRoad direct;
    if (!bridge.setUp() || !direct.setUp()) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    // Built once and reused in every round, so the direct road sends the very JSON the bridge
    // would build without paying to build it.
    const QList<QString> frames = chunkFrames(chunks);

    // Warm-up of both roads.
    Road warm;
    // Warm-up results and return values are discarded; at most 100 chunks each.
    bridge.burst(std::min(chunks, 100), warm);
    direct.burst(frames.mid(0, std::min(chunks, 100)), warm);

    std::vector<double> bridgeRates, directRates;
    Road bridgePaced, directPaced;
    for (int round = 0; round < rounds; ++round) {
        Road b, d;
        if (!bridge.burst(chunks, b) || !direct.burst(frames, d) || !bridge.paced(chunks, bridgePaced) ||
            !direct.paced(frames, directPaced)) {
            std::fprintf(stderr, "round %d did not complete\n", round);
            return 1;
        }
        bridgeRates.push_back(b.chunksPerSecond);
        directRates.push_back(d.chunksPerSecond);
    }

    // stats picks the middle after sorting; with 5 rounds that is index size_t(0.5*4+0.5)=2. For
    // p99 over 5000 latencies it is size_t(0.99*4999+0.5)=4949.
    const double bridgeRate = stats(bridgeRates).median;
    const double directRate = stats(directRates).median;
    const Stats bl = stats(bridgePaced.latenciesUs);
    const Stats dl = stats(directPaced.latenciesUs);
    std::printf("chat path: %d chunks x %d rounds (burst for throughput, one in flight for latency)\n",
                chunks, rounds);
    std::printf("%-28s %14s %14s %10s\n", "", "bridge", "direct WS", "ratio");
    // A ratio above 1 means the bridge is faster in rate but slower in latency; latency ratios
    // below 1 favour the bridge.
    std::printf("%-28s %14.0f %14.0f %10.2f\n", "chunks/s (median round)", bridgeRate, directRate,
                bridgeRate / directRate);
    std::printf("%-28s %14.1f %14.1f %10.2f\n", "latency/chunk median (us)", bl.median, dl.median,
                bl.median / dl.median);
    std::printf("%-28s %14.1f %14.1f %10.2f\n", "latency/chunk p99 (us)", bl.p99, dl.p99, bl.p99 / dl.p99);
    std::printf("added latency per chunk: median %.1f us, p99 %.1f us\n", bl.median - dl.median,
                bl.p99 - dl.p99);
    return 0;
}
