// The chat path end to end. An OpenAI-compatible server on threads of its own streams a chat
// completion over loopback HTTP (chunked server-sent events, one chunk every `spacing`); the bridge
// (its OpenAI-compatible backend, the chat turn and the relay link, on the main thread as in the
// program) forwards each chunk to a relay stand-in on a thread of its own. A chunk's latency runs
// from the server's write to the relay's reading of its frame. Beside it, the bare road: a plain
// thread reads the same stream with blocking reads and writes each chunk's frame, as the bridge
// builds it, straight to a WebSocket server on the relay's thread. What the bridge adds is the
// difference; its CPU per chunk is that of every thread but the server's, the relay's and the bare
// road's.

#include "backends/OpenAICompatibleBackend.h"
#include "bridge/BridgeManager.h"
#include "core/BackendRegistry.h"
#include "core/RelayWebSocket.h"
#include "support/bridge/BridgeTestEnvironment.h"
#include "support/relay/RelayStandin.h"

#include "Common.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

qint64 now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The threads that stand for the peers: their CPU is not the bridge's.
std::mutex helpersMutex;
std::set<pid_t> helpers;

void countAsHelper()
{
    const std::lock_guard<std::mutex> lock(helpersMutex);
    helpers.insert(::gettid());
}

// CPU nanoseconds of this process's threads that are not helpers.
qint64 bridgeCpuNs()
{
    qint64 total = 0;
    const std::lock_guard<std::mutex> lock(helpersMutex);
    const QStringList tasks =
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        if (helpers.count(task.toInt()))
            continue;
        QFile file(QStringLiteral("/proc/self/task/%1/schedstat").arg(task));
        if (file.open(QIODevice::ReadOnly))
            total += file.readAll().split(' ').value(0).toLongLong();
    }
    return total;
}

// When each chunk of one turn was written and read.
class Timeline
{
public:
    void reset(int chunks)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.assign(size_t(chunks), -1);
        m_received.assign(size_t(chunks), -1);
    }
    void markSent(int i, qint64 at) { mark(m_sent, i, at); }
    void markReceived(int i, qint64 at) { mark(m_received, i, at); }
    int received()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return int(std::count_if(m_received.cbegin(), m_received.cend(), [](qint64 t) { return t >= 0; }));
    }
    void collect(std::vector<double> &latenciesUs)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_sent.size(); ++i) {
            if (m_sent[i] >= 0 && m_received[i] >= 0)
                latenciesUs.push_back(double(m_received[i] - m_sent[i]) / 1000.0);
        }
    }

private:
    void mark(std::vector<qint64> &times, int i, qint64 at)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (i >= 0 && size_t(i) < times.size())
            times[size_t(i)] = at;
    }
    std::mutex m_mutex;
    std::vector<qint64> m_sent, m_received;
};

bool writeAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Reads into `buffer` until it holds `marker`; false at the end of the stream.
bool readUntil(int fd, std::string &buffer, const char *marker)
{
    char chunk[4096];
    while (buffer.find(marker) == std::string::npos) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer.append(chunk, size_t(n));
    }
    return true;
}

int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One HTTP/1.1 chunk of the body, as a streaming server writes it: size line, data, CR LF at once.
std::string httpChunk(const std::string &data)
{
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

std::string completionEvent(const std::string &delta, const char *finishReason)
{
    return "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":"
           "\"bench\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" +
           delta + "\"},\"finish_reason\":" + finishReason + "}]}\n\n";
}

// The OpenAI-compatible server: a thread accepts, a thread per connection answers each request
// (keep-alive) with the configured number of chunks, one per `spacing`.
class CompletionServer
{
public:
    ~CompletionServer()
    {
        m_stop = true;
        if (m_acceptor.joinable())
            m_acceptor.join();
        ::close(m_fd);
    }

    bool listen()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return false;
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
        return true;
    }

    quint16 port() const { return m_port; }

    void configure(int chunks, std::chrono::microseconds spacing, Timeline *timeline)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_chunks = chunks;
        m_spacing = spacing;
        m_timeline = timeline;
    }

private:
    void acceptLoop()
    {
        countAsHelper();
        while (!m_stop) {
            pollfd ready = {m_fd, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            const int connection = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0)
                std::thread([this, connection] { serve(connection); }).detach();
        }
    }

    void serve(int fd)
    {
        countAsHelper();
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string buffer;
        while (readUntil(fd, buffer, "\r\n\r\n")) {
            const size_t end = buffer.find("\r\n\r\n") + 4;
            QByteArray head = QByteArray::fromStdString(buffer.substr(0, end)).toLower();
            buffer.erase(0, end);
            const qsizetype at = head.indexOf("content-length:");
            const size_t length =
                at < 0 ? 0
                       : size_t(head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong());
            char chunk[4096];
            while (buffer.size() < length) {
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0)
                    break;
                buffer.append(chunk, size_t(n));
            }
            buffer.erase(0, std::min(length, buffer.size()));
            if (!stream(fd))
                break;
        }
        ::close(fd);
    }

    bool stream(int fd)
    {
        int chunks = 0;
        std::chrono::microseconds spacing{};
        Timeline *timeline = nullptr;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            chunks = m_chunks;
            spacing = m_spacing;
            timeline = m_timeline;
        }
        if (!writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n"))
            return false;
        Clock::time_point next = Clock::now();
        for (int i = 0; i < chunks; ++i) {
            next += spacing;
            std::this_thread::sleep_until(next);
            const std::string bytes = httpChunk(completionEvent(piece(i).toStdString(), "null"));
            timeline->markSent(i, now());
            if (!writeAll(fd, bytes))
                return false;
        }
        return writeAll(fd, httpChunk(completionEvent("", "\"stop\"")) + httpChunk("data: [DONE]\n\n") +
                                "0\r\n\r\n");
    }

    int m_fd = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::mutex m_mutex;
    int m_chunks = 0;
    std::chrono::microseconds m_spacing{};
    Timeline *m_timeline = nullptr;
};

// The relay's side on a thread of its own: the relay stand-in the bridge links to, and a bare
// WebSocket server for the bare road. Both read a chunk's frame as JSON before it counts.
class RelaySide
{
public:
    RelaySide()
    {
        m_context.moveToThread(&m_thread);
        m_thread.start();
        inThread([this] {
            countAsHelper();
            relay = new RelayStandin;
            relay->listen();
            relay->addBridgeToken(QStringLiteral("bench-token"));
            QObject::connect(relay, &RelayStandin::chatStreamChunk, relay,
                             [this](const QString &, const QString &delta, const QString &) {
                                 timeline.load()->markReceived(pieceIndex(delta), now());
                             });
            QObject::connect(relay, &RelayStandin::chatStreamEnd, relay, [this] { ended = true; });
            bare = new QWebSocketServer(QStringLiteral("bare"), QWebSocketServer::NonSecureMode);
            bare->listen(QHostAddress::LocalHost, 0);
            QObject::connect(bare, &QWebSocketServer::newConnection, bare, [this] {
                while (QWebSocket *peer = bare->nextPendingConnection()) {
                    QObject::connect(peer, &QWebSocket::disconnected, peer, &QObject::deleteLater);
                    QObject::connect(
                        peer, &QWebSocket::textMessageReceived, peer, [this](const QString &text) {
                            const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
                            timeline.load()->markReceived(
                                pieceIndex(frame.value(QStringLiteral("delta")).toString()), now());
                        });
                }
            });
        });
    }

    ~RelaySide()
    {
        inThread([this] {
            delete relay;
            delete bare;
        });
        m_thread.quit();
        m_thread.wait();
    }

    void inThread(const std::function<void()> &work)
    {
        QMetaObject::invokeMethod(&m_context, work, Qt::BlockingQueuedConnection);
    }

    RelayStandin *relay = nullptr;
    QWebSocketServer *bare = nullptr;
    std::atomic<Timeline *> timeline{nullptr};
    std::atomic<bool> ended{false};

private:
    QThread m_thread;
    QObject m_context;
};

// A WebSocket text frame from a client: masked (with a zero key, which leaves the bytes as they are).
std::string clientFrame(const QByteArray &payload)
{
    std::string frame(1, char(0x81));
    const size_t n = size_t(payload.size());
    if (n < 126) {
        frame.push_back(char(0x80 | n));
    } else if (n < 65536) {
        frame.push_back(char(0x80 | 126));
        frame.push_back(char(n >> 8));
        frame.push_back(char(n & 0xff));
    } else {
        frame.push_back(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(char((quint64(n) >> shift) & 0xff));
    }
    frame.append(4, '\0');
    frame.append(payload.constData(), n);
    return frame;
}

// The bare road for one turn: blocking reads of the completion, each chunk's frame written at once.
bool bareTurn(quint16 serverPort, quint16 relayPort, const QList<QString> &frames)
{
    const int ws = connectTo(relayPort);
    const int http = connectTo(serverPort);
    if (ws < 0 || http < 0)
        return false;
    std::string buffer;
    const std::string handshake =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    bool ok =
        writeAll(ws, handshake) && readUntil(ws, buffer, "\r\n\r\n") &&
        writeAll(http,
                 "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
    buffer.clear();
    size_t scanned = 0;
    const std::string marker = "\"content\":\"tok";
    while (ok && buffer.find("[DONE]") == std::string::npos) {
        char chunk[4096];
        const ssize_t n = ::read(http, chunk, sizeof chunk);
        if (n <= 0) {
            ok = false;
            break;
        }
        buffer.append(chunk, size_t(n));
        size_t at = 0;
        while ((at = buffer.find(marker, scanned)) != std::string::npos &&
               at + marker.size() + 4 <= buffer.size()) {
            const int index = std::stoi(buffer.substr(at + marker.size(), 4));
            scanned = at + marker.size() + 4;
            if (index >= 0 && index < frames.size())
                ok = writeAll(ws, clientFrame(frames.at(index).toUtf8()));
        }
    }
    ::close(http);
    ::close(ws);
    return ok;
}

struct Measure
{
    std::vector<double> latenciesUs;
    qint64 bridgeCpuNs = 0;
    int chunks = 0;
};

} // namespace

int runEndToEnd(const QStringList &args)
{
    const int chunks = args.size() > 0 ? args.at(0).toInt() : 500;
    const int rounds = args.size() > 1 ? args.at(1).toInt() : 5;
    const std::chrono::microseconds spacing(args.size() > 2 ? args.at(2).toInt() : 2000);

    CompletionServer server;
    RelaySide relaySide;
    if (!server.listen())
        return 1;

    // The bridge, paired with the relay stand-in, the OpenAI-compatible backend its primary one.
    BridgeTestEnvironment env;
    env.settings().setValue(QStringLiteral("relayHost"), relaySide.relay->host());
    env.settings().setValue(QStringLiteral("openClawEndpoint"), QStringLiteral("http://127.0.0.1:1"));
    OpenAICompatibleBackend::Config config;
    config.baseURL = QUrl(QStringLiteral("http://127.0.0.1:%1/v1").arg(server.port()));
    config.model = QStringLiteral("bench");
    config.displayName = QStringLiteral("Bench");
    const auto backend = std::make_shared<OpenAICompatibleBackend>(config);
    BackendRegistry::shared().registerBackend(backend);
    BridgeManager manager;
    manager.relayWebSocket()->connectedCheckDelay = std::chrono::milliseconds(20);
    env.setBridgeToken(QStringLiteral("bench-token"));
    manager.start();
    if (!waitUntil([&] { return manager.connectionState().isConnected(); }, 10000)) {
        std::fprintf(stderr, "the bridge did not connect to the relay stand-in\n");
        return 1;
    }

    Timeline timeline;
    relaySide.timeline = &timeline;
    // One turn through the bridge, the main thread in its event loop as in the program.
    const auto bridgeTurn = [&](int count, Measure &measure) {
        timeline.reset(count);
        server.configure(count, spacing, &timeline);
        relaySide.ended = false;
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (relaySide.ended)
                loop.quit();
        });
        poll.start(50);
        QTimer::singleShot(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(60) + count * spacing),
            &loop, &QEventLoop::quit);
        const qint64 cpu = bridgeCpuNs();
        relaySide.inThread(
            [&] { relaySide.relay->sendChatMessage(QStringLiteral("go"), backend->backendId()); });
        loop.exec();
        measure.bridgeCpuNs += bridgeCpuNs() - cpu;
        measure.chunks += count;
        timeline.collect(measure.latenciesUs);
        return relaySide.ended && timeline.received() == count;
    };
    const QList<QString> frames = chunkFrames(chunks);
    const auto bare = [&](int count, Measure &measure) {
        timeline.reset(count);
        server.configure(count, spacing, &timeline);
        bool ok = false;
        std::thread road([&] {
            countAsHelper();
            ok = bareTurn(server.port(), relaySide.bare->serverPort(), frames.mid(0, count));
        });
        road.join();
        // The last frame may still be on its way to the relay's thread.
        waitUntil([&] { return timeline.received() == count; }, 5000);
        measure.chunks += count;
        timeline.collect(measure.latenciesUs);
        return ok && timeline.received() == count;
    };

    Measure warm, bridgeRoad, bareRoad;
    if (!bridgeTurn(std::min(chunks, 50), warm) || !bare(std::min(chunks, 50), warm)) {
        std::fprintf(stderr, "the warm-up turn did not complete\n");
        return 1;
    }
    for (int round = 0; round < rounds; ++round) {
        if (!bridgeTurn(chunks, bridgeRoad) || !bare(chunks, bareRoad)) {
            std::fprintf(stderr, "round %d did not complete\n", round);
            return 1;
        }
    }

    const Stats through = stats(bridgeRoad.latenciesUs);
    const Stats direct = stats(bareRoad.latenciesUs);
    std::printf("chat path end to end: %d chunks x %d rounds, one every %lld us; from the server's write "
                "to the relay's read of the frame\n",
                chunks, rounds, static_cast<long long>(spacing.count()));
    std::printf("%-28s %12s %12s\n", "", "median (us)", "p99 (us)");
    std::printf("%-28s %12.1f %12.1f\n", "through the bridge", through.median, through.p99);
    std::printf("%-28s %12.1f %12.1f\n", "bare road", direct.median, direct.p99);
    std::printf("the bridge adds per chunk: median %.1f us, p99 %.1f us; its CPU %.1f us per chunk\n",
                through.median - direct.median, through.p99 - direct.p99,
                double(bridgeRoad.bridgeCpuNs) / 1000.0 / double(std::max(1, bridgeRoad.chunks)));
    return 0;
}

} // namespace bench
