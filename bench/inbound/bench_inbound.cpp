// Requests per second, latency (median, 99th percentile) and the serving thread's CPU time per request
// (user + system, from getrusage) of "tools/list" and "tools/call" on the inbound endpoint, with 1 and
// with 50 concurrent loopback clients, each beside a bare loopback TCP request/answer server of the
// same sizes in the same run. The servers run on the main thread's event loop, as the endpoint does
// in the app; the clients are plain blocking sockets on threads of their own, one connection per
// request. Last, the time to parse a 64 KiB head of thousands of distinct header names.
//
// Usage: bench_inbound [requests-per-client-for-1] [requests-per-client-for-50]

#include "inbound/AgentPermissionStore.h"
#include "inbound/HTTPFrame.h"
#include "inbound/MCPAPIKeyManager.h"
#include "inbound/MCPEndpoint.h"
#include "inbound/MCPToolRegistry.h"
#include "inbound/OlvaraMCPDispatcher.h"
#include "platform/MemorySecretStore.h"
#include "platform/Settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Ten tools shaped like the real ones (names, a description, a small object schema).
class ListedTool : public OlvaraMCPTool
{
public:
    explicit ListedTool(QString name) : m_name(std::move(name)) {}
    QString name() const override { return m_name; }
    QString description() const override
    {
        return QStringLiteral("Lets the agent reach the person through the companion apps (%1).").arg(m_name);
    }
    JSONValue inputSchema() const override
    {
        return JSONValue::object(
            {{QStringLiteral("type"), JSONValue::string(QStringLiteral("object"))},
             {QStringLiteral("properties"),
              JSONValue::object(
                  {{QStringLiteral("text"),
                    JSONValue::object(
                        {{QStringLiteral("type"), JSONValue::string(QStringLiteral("string"))},
                         {QStringLiteral("description"), JSONValue::string(QStringLiteral("What to say"))}})},
                   {QStringLiteral("urgency"),
                    JSONValue::object(
                        {{QStringLiteral("type"), JSONValue::string(QStringLiteral("string"))}})}})},
             {QStringLiteral("required"), JSONValue::array({JSONValue::string(QStringLiteral("text"))})}});
    }
    bool isSensitive() const override { return false; }
    void call(const JSONValue &, const AgentIdentity &, Completion done) override
    {
        done(Result<MCPToolCallResponse>::ok(MCPToolCallResponse::text(QStringLiteral("ok"))));
    }

private:
    QString m_name;
};

// The bare comparison: read the request's known number of bytes, answer with a fixed reply of the
// same size as the endpoint's, close.
class BareServer : public QTcpServer
{
public:
    qsizetype requestSize = 0;
    QByteArray answer;

protected:
    void incomingConnection(qintptr fd) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(fd);
        auto received = std::make_shared<qsizetype>(0);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, received] {
            *received += socket->readAll().size();
            if (*received >= requestSize) {
                socket->write(answer);
                socket->disconnectFromHost();
            }
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
};

struct Stats
{
    double requestsPerSecond = 0;
    double medianMicros = 0;
    double p99Micros = 0;
    double cpuMicrosPerRequest = 0; // the serving (main) thread, user + system
    int failures = 0;
};

double threadCpuMicros()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    const auto micros = [](const timeval &t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// One request over a fresh connection; returns the bytes of the answer (empty on failure).
qsizetype roundTrip(quint16 port, const QByteArray &request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    qsizetype total = 0;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        qsizetype sent = 0;
        while (sent < request.size()) {
            const ssize_t n =
                ::send(fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            total += n;
        }
    }
    ::close(fd);
    return total;
}

QByteArray fetch(quint16 port, const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    socket.waitForConnected();
    socket.write(request);
    socket.waitForBytesWritten();
    while (socket.waitForReadyRead(5000)) {
    }
    return socket.readAll();
}

Stats run(quint16 port, const QByteArray &request, qsizetype expectedAnswer, int clients, int perClient)
{
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::atomic<int> failures{0};
    std::atomic<int> running{clients};
    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = threadCpuMicros();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            auto &mine = latencies[size_t(c)];
            mine.reserve(size_t(perClient));
            for (int i = 0; i < perClient; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                const qsizetype got = roundTrip(port, request);
                const auto t1 = std::chrono::steady_clock::now();
                if (got != expectedAnswer)
                    ++failures;
                mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
            if (--running == 0)
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        });
    }
    QCoreApplication::exec(); // the servers answer on this thread until the last client is done
    const double seconds = wall.nsecsElapsed() / 1e9;
    const double cpu = threadCpuMicros() - cpuBefore;
    for (auto &t : threads)
        t.join();

    std::vector<double> all;
    for (const auto &l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Stats s;
    s.requestsPerSecond = double(all.size()) / seconds;
    s.medianMicros = all[all.size() / 2];
    s.p99Micros = all[std::min(all.size() - 1, size_t(double(all.size()) * 0.99))];
    s.cpuMicrosPerRequest = cpu / double(all.size());
    s.failures = failures;
    return s;
}

void print(const char *name, int clients, int requests, const Stats &s)
{
    std::printf("%-22s %7d %9d %11.0f %11.1f %11.1f %11.1f %8d\n", name, clients, requests,
                s.requestsPerSecond, s.medianMicros, s.p99Micros, s.cpuMicrosPerRequest, s.failures);
}

// Milliseconds to parse, or refuse, one head (the best of a few tries).
double parseMillis(const QByteArray &head)
{
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer t;
        t.start();
        [[maybe_unused]] const auto parsed = HTTPFrame::parseHead(head);
        best = std::min(best, t.nsecsElapsed() / 1e6);
    }
    return best;
}

// A head of about 64 KiB: short header lines, each name distinct or all the same.
QByteArray bigHead(bool distinct)
{
    QByteArray head = "POST /mcp HTTP/1.1\r\nHost: localhost";
    for (int i = 0; head.size() < HTTPFrame::maxHeaderBlockSize - 16; ++i)
        head += "\r\nh" + (distinct ? QByteArray::number(i) : QByteArray("0")) + ":";
    return head;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("chat.olvara.bridge.*=false"));
    const int singleCount = argc > 1 ? std::max(10, atoi(argv[1])) : 3000;
    const int concurrentCount = argc > 2 ? std::max(2, atoi(argv[2])) : 100;

    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.json")));
    Settings::setSharedForTesting(&settings);
    MemorySecretStore secrets;
    MCPAPIKeyManager keys(&secrets);
    const QString key = *MCPAPIKeyManager::makeKey();
    if (!keys.storeKey(key).isOk())
        return 1;

    MCPToolRegistry registry;
    for (const char *name :
         {"olvara.speak", "olvara.get_connected_surfaces", "olvara.get_user_presence", "olvara.stream_speak",
          "olvara.show_artifact", "olvara.set_personality_hint", "olvara.notify_user", "olvara.send_message",
          "olvara.read_user_memory", "olvara.write_user_memory"})
        registry.registerTool(std::make_shared<ListedTool>(QString::fromLatin1(name)));
    AgentPermissionStore permissions(&settings);

    MCPEndpoint endpoint;
    endpoint.setKeyManager(&keys);
    endpoint.configure(0, std::make_shared<OlvaraMCPDispatcher>(registry, permissions, &settings));
    if (!endpoint.start().isOk())
        return 1;
    const quint16 endpointPort = endpoint.listeningPort();

    const auto post = [&](const QByteArray &body, const QByteArray &session) {
        return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(endpointPort) +
               "\r\nAuthorization: Bearer " + key.toUtf8() +
               (session.isEmpty() ? QByteArray() : "\r\nMcp-Session-Id: " + session) +
               "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
               "\r\n\r\n" + body;
    };
    // As a real client does: "initialize" once, then every request names its session. One answer
    // of the endpoint per kind is measured, so that the bare server can send exactly as many bytes.
    struct Case
    {
        const char *name;
        QByteArray request;
        qsizetype answerSize = 0;
    };
    std::vector<Case> cases{{"tools/list", {}, 0}, {"tools/call", {}, 0}};
    std::thread probe([&] {
        const QByteArray init = fetch(endpointPort, post(R"({"jsonrpc":"2.0","id":0,"method":"initialize",)"
                                                         R"("params":{"clientInfo":{"name":"bench"}}})",
                                                         {}));
        const qsizetype at = init.indexOf("Mcp-Session-Id: ");
        const QByteArray session = at < 0 ? QByteArray() : init.mid(at + 16, 32);
        cases[0].request = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", session);
        cases[1].request = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":)"
                                R"({"name":"olvara.get_user_presence","arguments":{"text":"hello"}}})",
                                session);
        for (Case &c : cases)
            c.answerSize = roundTrip(endpointPort, c.request);
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    probe.join();
    for (const Case &c : cases) {
        if (c.answerSize < 100)
            return 1;
    }

    BareServer bare;
    if (!bare.listen(QHostAddress::LocalHost, 0))
        return 1;

    std::printf("Inbound endpoint, loopback, one connection per request\n");
    for (const Case &c : cases)
        std::printf("  %s: request %lld B, answer %lld B\n", c.name, static_cast<long long>(c.request.size()),
                    static_cast<long long>(c.answerSize));
    std::printf("%-22s %7s %9s %11s %11s %11s %11s %8s\n", "server", "clients", "requests", "req/s",
                "median us", "p99 us", "cpu us/req", "failed");

    struct Row
    {
        int clients;
        int perClient;
    };
    for (const Row row : {Row{1, singleCount}, Row{50, concurrentCount}}) {
        std::vector<Stats> measured;
        for (const Case &c : cases) {
            bare.requestSize = c.request.size();
            bare.answer = QByteArray(c.answerSize, 'x');
            // A short warm-up of each, then the measured runs.
            run(bare.serverPort(), c.request, c.answerSize, row.clients, 5);
            run(endpointPort, c.request, c.answerSize, row.clients, 5);
            const Stats b = run(bare.serverPort(), c.request, c.answerSize, row.clients, row.perClient);
            const Stats e = run(endpointPort, c.request, c.answerSize, row.clients, row.perClient);
            print("bare TCP round trip", row.clients, row.clients * row.perClient, b);
            print(c.name, row.clients, row.clients * row.perClient, e);
            std::printf("  ratio %s : bare  throughput %.2f, median latency %.2f, p99 latency %.2f\n", c.name,
                        e.requestsPerSecond / b.requestsPerSecond, e.medianMicros / b.medianMicros,
                        e.p99Micros / b.p99Micros);
            measured.push_back(e);
        }
        std::printf("  CPU per request tools/list : tools/call  %.2f\n",
                    measured[0].cpuMicrosPerRequest / measured[1].cpuMicrosPerRequest);
    }

    const QByteArray distinct = bigHead(true);
    const QByteArray repeated = bigHead(false);
    std::printf("Parsing a %lld B head: %lld distinct header names %.2f ms; one name repeated %.2f ms\n",
                static_cast<long long>(distinct.size()), static_cast<long long>(distinct.count("\r\n")),
                parseMillis(distinct), parseMillis(repeated));
    return 0;
}
