// Requests per second, latency (median, 99th percentile) and CPU time per request of "tools/list" and
// "tools/call" on the inbound endpoint (the ten real tools), with 1 and with 50 concurrent loopback
// clients, each beside a bare server: a plain epoll loop on a thread of its own, outside Qt, that
// reads the request's bytes and replays the endpoint's own answer, byte for byte. Both serve one
// request per connection, as the clients use them.
//
// CPU is the whole process's (getrusage RUSAGE_SELF over the run) minus what the client threads
// used themselves (RUSAGE_THREAD of each): the clients run in this process, the servers' CPU is the
// rest, every thread included.
//
// Then the lock-out cases: valid "tools/call" requests while one thread holds idle connections (they
// never send a byte) and reopens each one the endpoint closes, as fast as it can; while 400, 600
// and 1,000 sockets send keyless heads that announce a body they never send, each refused connection
// held 2.2 s and opened again; while 1,000 sockets send heads a byte a second (the calls sent at
// once and 2 ms after connecting); while 50 and 200 keyless sockets stream the body they announced
// after their refusal; and while 300 keyed callers ask for a 3 MB answer each and never read it.
// Last, the time to parse a typical head and a 64 KiB head of thousands of header lines.
//
// Each pair of runs (bare, endpoint) is repeated, the order alternating, and the medians are given:
// on a shared machine a single pair moves more with the load than with the code.
//
// Usage: bench_inbound [requests-per-client-for-1] [requests-per-client-for-50] [lock-out seconds]
//                      [rounds]
//
// With "key" first (under scripts/with-keyring): the API key in the real keyring instead. "tools/call"
// with 1 and 50 clients as above; the time one read of the keyring takes (what reading the key for
// every request would add to each); and how long a key removed or replaced by another program
// (secret-tool) goes on being taken: from the moment the program has finished to the first 401 for
// the old key, and to the first 200 for the new one.
//        bench_inbound key [requests-per-client-for-1] [requests-per-client-for-50] [rounds] [changes]
//
// For counting instructions (callgrind): "calls" runs only that many "tools/call" requests from one
// client; "peertext" only loggablePeerText() over texts as peers send them, that many rounds.
//        bench_inbound calls [requests]
//        bench_inbound peertext [rounds] [index of one text]
//
// "fit": a cap above what the limit on open files allows (run it under `ulimit -n 1024`): one client
// calling "tools/call" every 100 ms while slow heads from other processes hold connections.
//        bench_inbound fit [cap] [slow heads] [seconds]

#include "inbound/AgentPermissionStore.h"
#include "inbound/AgentTools.h"
#include "inbound/HTTPFrame.h"
#include "inbound/MCPAPIKeyManager.h"
#include "inbound/MCPEndpoint.h"
#include "inbound/MCPToolRegistry.h"
#include "inbound/OlvaraMCPDispatcher.h"
#include "platform/LibsecretStore.h"
#if __has_include("platform/DescriptorLimit.h")
#include "platform/DescriptorLimit.h"
#endif
#include "platform/Logging.h"
#include "platform/MemorySecretStore.h"
#include "platform/Settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double cpuMicros(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    const auto micros = [](const timeval &t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

sockaddr_in loopback(quint16 port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// The bare comparison: an epoll loop on its own thread. Per connection it reads until the request's
// known number of bytes has come, sends the fixed answer, closes.
class BareServer
{
public:
    BareServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(0);
        socklen_t size = sizeof addr;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(m_listener, SOMAXCONN) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&addr), &size) != 0)
            return;
        port = ntohs(addr.sin_port);
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        watch(m_listener, EPOLLIN);
        watch(m_wake, EPOLLIN);
        m_thread = std::thread([this] { loop(); });
    }
    ~BareServer()
    {
        const quint64 one = 1;
        if (m_thread.joinable()) {
            [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
            m_thread.join();
        }
        for (int fd : {m_listener, m_epoll, m_wake})
            if (fd >= 0)
                ::close(fd);
    }

    quint16 port = 0;

    // Only between runs.
    void setExchange(qsizetype requestSize, const QByteArray &answer)
    {
        std::lock_guard lock(m_mutex);
        m_requestSize = requestSize;
        m_answer = answer;
    }

private:
    struct Connection
    {
        qsizetype received = 0;
        qsizetype sent = 0;
    };

    void watch(int fd, uint32_t events, int op = EPOLL_CTL_ADD)
    {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        ::epoll_ctl(m_epoll, op, fd, &event);
    }

    void drop(int fd)
    {
        ::close(fd); // also leaves the epoll set
        m_connections[size_t(fd)] = {};
    }

    void loop()
    {
        epoll_event events[256];
        char buffer[16384];
        qsizetype requestSize = 0;
        QByteArray answer;
        for (;;) {
            const int ready = ::epoll_wait(m_epoll, events, 256, -1);
            for (int i = 0; i < ready; ++i) {
                const int fd = events[i].data.fd;
                if (fd == m_wake)
                    return;
                if (fd == m_listener) {
                    for (;;) {
                        const int accepted =
                            ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                        if (accepted < 0)
                            break;
                        if (size_t(accepted) >= m_connections.size())
                            m_connections.resize(size_t(accepted) + 1024);
                        m_connections[size_t(accepted)] = {};
                        watch(accepted, EPOLLIN);
                    }
                    std::lock_guard lock(m_mutex);
                    requestSize = m_requestSize;
                    answer = m_answer;
                    continue;
                }
                Connection &c = m_connections[size_t(fd)];
                if (c.received < requestSize) {
                    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                    if (got <= 0) {
                        if (got == 0 || (errno != EAGAIN && errno != EINTR))
                            drop(fd);
                        continue;
                    }
                    c.received += got;
                    if (c.received < requestSize)
                        continue;
                }
                const ssize_t sent =
                    ::send(fd, answer.constData() + c.sent, size_t(answer.size() - c.sent), MSG_NOSIGNAL);
                if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                    drop(fd);
                    continue;
                }
                c.sent += std::max<ssize_t>(sent, 0);
                if (c.sent >= answer.size())
                    drop(fd);
                else
                    watch(fd, EPOLLOUT, EPOLL_CTL_MOD);
            }
        }
    }

    int m_listener = -1;
    int m_epoll = -1;
    int m_wake = -1;
    std::thread m_thread;
    std::vector<Connection> m_connections;
    std::mutex m_mutex;
    qsizetype m_requestSize = 0;
    QByteArray m_answer;
};

// One request over a fresh connection; returns the number of bytes answered (0 on failure). With
// `answer`, the bytes are kept there; with a time limit, a silent server fails the request. With
// `sendAfter`, the request goes that long after the connection is made, as clients that connect
// first and write once connected do.
qsizetype roundTrip(quint16 port, const QByteArray &request, QByteArray *answer = nullptr,
                    std::chrono::milliseconds limit = {}, std::chrono::milliseconds sendAfter = {})
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    if (limit.count() > 0) {
        const timeval tv{time_t(limit.count() / 1000), suseconds_t(limit.count() % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    const sockaddr_in addr = loopback(port);
    qsizetype total = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (sendAfter.count() > 0)
            std::this_thread::sleep_for(sendAfter);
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
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break; // closed, reset or timed out: what came so far is the answer
            total += n;
            if (answer)
                answer->append(buffer, n);
        }
    }
    ::close(fd);
    return total;
}

struct Stats
{
    double requestsPerSecond = 0;
    double medianMicros = 0;
    double p99Micros = 0;
    double cpuMicrosPerRequest = 0; // the process's, the clients' own taken out
    int failures = 0;
};

double percentile(std::vector<double> &sorted, double share)
{
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1, size_t(double(sorted.size()) * share))];
}

// `clients` threads send `perClient` requests each. With `onEventLoop`, this thread runs the event
// loop (the endpoint's) until the last client is done; otherwise it only waits.
Stats run(quint16 port, const QByteArray &request, qsizetype expectedAnswer, int clients, int perClient,
          bool onEventLoop)
{
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::vector<double> clientCpu(static_cast<size_t>(clients), 0);
    std::atomic<int> failures{0};
    std::atomic<int> running{clients};
    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = cpuMicros(RUSAGE_SELF);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            const double mineBefore = cpuMicros(RUSAGE_THREAD);
            auto &mine = latencies[size_t(c)];
            mine.reserve(size_t(perClient));
            for (int i = 0; i < perClient; ++i) {
                const auto t0 = Clock::now();
                const qsizetype got = roundTrip(port, request);
                const auto t1 = Clock::now();
                if (got != expectedAnswer)
                    ++failures;
                mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
            clientCpu[size_t(c)] = cpuMicros(RUSAGE_THREAD) - mineBefore;
            if (--running == 0 && onEventLoop)
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        });
    }
    if (onEventLoop)
        QCoreApplication::exec();
    for (auto &t : threads)
        t.join();
    const double seconds = wall.nsecsElapsed() / 1e9;
    double cpu = cpuMicros(RUSAGE_SELF) - cpuBefore;
    for (double c : clientCpu)
        cpu -= c;

    std::vector<double> all;
    for (const auto &l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Stats s;
    s.requestsPerSecond = double(all.size()) / seconds;
    s.medianMicros = percentile(all, 0.5);
    s.p99Micros = percentile(all, 0.99);
    s.cpuMicrosPerRequest = cpu / double(all.size());
    s.failures = failures;
    return s;
}

// Each figure's median over the runs, taken on its own.
Stats medianOf(const std::vector<Stats> &runs)
{
    const auto median = [&runs](double Stats::*field) {
        std::vector<double> values;
        for (const Stats &s : runs)
            values.push_back(s.*field);
        std::sort(values.begin(), values.end());
        return percentile(values, 0.5);
    };
    Stats m;
    m.requestsPerSecond = median(&Stats::requestsPerSecond);
    m.medianMicros = median(&Stats::medianMicros);
    m.p99Micros = median(&Stats::p99Micros);
    m.cpuMicrosPerRequest = median(&Stats::cpuMicrosPerRequest);
    for (const Stats &s : runs)
        m.failures += s.failures;
    return m;
}

// `requests` per run; the failures are those of all `rounds` runs.
void print(const char *name, int clients, int requests, int rounds, const Stats &s)
{
    std::printf("%-22s %7d %9d %11.0f %11.1f %11.1f %11.1f %8d of %d\n", name, clients, requests,
                s.requestsPerSecond, s.medianMicros, s.p99Micros, s.cpuMicrosPerRequest, s.failures,
                requests * rounds);
}

struct LockOut
{
    int calls = 0;
    int served = 0;
    double medianMicros = 0;
    double p99Micros = 0;
    long long reopened = 0;
};

// An attacker's connection: waits a moment for the server's queue to take it (a full queue drops the
// handshake, which the kernel then retries on its own); then it is only watched.
int attackerConnect(const sockaddr_in &addr)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    return fd;
}

// Valid calls, each client one every `pause`, while one thread keeps `idle` connections open that
// never send a byte, reopening each one that is closed as soon as it sees it. The calls start once
// every idle connection has been opened (and so the endpoint has taken all it will hold).
LockOut lockOut(quint16 port, const QByteArray &request, qsizetype expectedAnswer, int idle, int clients,
                std::chrono::milliseconds pause, std::chrono::seconds duration)
{
    std::atomic<bool> attacking{true};
    std::atomic<bool> filled{false};
    std::atomic<long long> reopened{0};
    std::thread attacker([&] {
        const sockaddr_in addr = loopback(port);
        const auto open = [&] { return attackerConnect(addr); };
        std::vector<pollfd> fds(static_cast<size_t>(idle));
        const auto filling = Clock::now();
        for (pollfd &p : fds) {
            p = {open(), POLLIN, 0};
            if (Clock::now() - filling > std::chrono::seconds(5))
                filled = true;
        }
        filled = true;
        while (attacking) {
            if (::poll(fds.data(), fds.size(), 10) <= 0)
                continue;
            for (pollfd &p : fds) {
                if (!p.revents)
                    continue;
                ::close(p.fd);
                p = {open(), POLLIN, 0};
                ++reopened;
            }
        }
        for (const pollfd &p : fds)
            ::close(p.fd);
    });
    while (!filled) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::atomic<int> calls{0};
    std::atomic<int> running{clients};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            std::this_thread::sleep_until(start + pause * c / clients);
            while (Clock::now() < start + duration) {
                const auto t0 = Clock::now();
                const qsizetype got = roundTrip(port, request, nullptr, std::chrono::seconds(35));
                const auto t1 = Clock::now();
                ++calls;
                if (got == expectedAnswer)
                    latencies[size_t(c)].push_back(
                        std::chrono::duration<double, std::micro>(t1 - t0).count());
                std::this_thread::sleep_until(t0 + pause);
            }
            if (--running == 0)
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        });
    }
    QCoreApplication::exec();
    for (auto &t : threads)
        t.join();
    attacking = false;
    attacker.join();

    std::vector<double> all;
    for (const auto &l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    LockOut result;
    result.calls = calls;
    result.served = int(all.size());
    result.medianMicros = percentile(all, 0.5);
    result.p99Micros = percentile(all, 0.99);
    result.reopened = reopened;
    return result;
}

// Times of valid calls: one client calls every `pause` for `duration`, each call with a time limit.
struct Calls
{
    std::atomic<int> made{0};
    std::vector<double> servedMicros;
};

void callEvery(quint16 port, const QByteArray &request, qsizetype expectedAnswer,
               std::chrono::milliseconds pause, Clock::time_point end, Calls &calls,
               std::chrono::milliseconds sendAfter = {})
{
    while (Clock::now() < end) {
        const auto t0 = Clock::now();
        const qsizetype got = roundTrip(port, request, nullptr, std::chrono::seconds(35), sendAfter);
        const auto t1 = Clock::now();
        ++calls.made;
        if (got == expectedAnswer)
            calls.servedMicros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        std::this_thread::sleep_until(t0 + pause);
    }
}

// `sockets` peers each send a keyless head that announces a 4 MiB body, read the 401 (or whatever
// comes), hold the socket 2.2 s without sending the body, and connect again: every refused connection
// would linger to read its body away.
auto lingeringRefusals(quint16 port, int sockets)
{
    return [port, sockets](std::atomic<bool> &attacking, std::atomic<bool> &started,
                           std::atomic<long long> &reconnected) {
        const QByteArray keyless = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                                   "\r\nContent-Type: application/json\r\nContent-Length: 4194304\r\n\r\n";
        constexpr auto hold = std::chrono::milliseconds(2200);
        const sockaddr_in addr = loopback(port);
        const auto open = [&] {
            const int fd = attackerConnect(addr);
            [[maybe_unused]] const ssize_t sent =
                ::send(fd, keyless.constData(), size_t(keyless.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            return fd;
        };
        // Waiting for an answer: polled. Answered: held until its time is up, oldest first.
        std::vector<pollfd> waiting;
        std::vector<std::pair<Clock::time_point, int>> held;
        size_t heldFrom = 0;
        for (int i = 0; i < sockets; ++i)
            waiting.push_back({open(), POLLIN, 0});
        started = true;
        char sink[4096];
        while (attacking) {
            ::poll(waiting.data(), waiting.size(), 5);
            const auto now = Clock::now();
            for (size_t i = 0; i < waiting.size();) {
                if (!waiting[i].revents) {
                    ++i;
                    continue;
                }
                while (::recv(waiting[i].fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
                held.emplace_back(now + hold, waiting[i].fd);
                waiting[i] = waiting.back();
                waiting.pop_back();
            }
            while (heldFrom < held.size() && held[heldFrom].first <= now) {
                ::close(held[heldFrom++].second);
                waiting.push_back({open(), POLLIN, 0});
                ++reconnected;
            }
            if (heldFrom > 4096) {
                held.erase(held.begin(), held.begin() + qsizetype(heldFrom));
                heldFrom = 0;
            }
        }
        for (const pollfd &p : waiting)
            ::close(p.fd);
        for (size_t i = heldFrom; i < held.size(); ++i)
            ::close(held[i].second);
    };
}

// Runs `attack` on a thread of its own (until told to stop) while one agent calls every 100 ms for
// `duration`, each request sent `sendAfter` after connecting. The endpoint's CPU is the process's
// less the attacker's and the agent's own.
struct Attacked
{
    LockOut calls;
    double endpointCpuShare = 0; // of one core, over the run
};

template <class Attack>
Attacked callWhileAttacked(quint16 port, const QByteArray &request, qsizetype expectedAnswer,
                           std::chrono::seconds duration, std::chrono::milliseconds sendAfter,
                           std::chrono::milliseconds settleTime, Attack attack)
{
    std::atomic<bool> attacking{true};
    std::atomic<bool> started{false};
    std::atomic<double> attackerCpu{0};
    std::atomic<long long> reconnected{0};
    std::thread attacker([&] {
        const double before = cpuMicros(RUSAGE_THREAD);
        attack(attacking, started, reconnected);
        attackerCpu = cpuMicros(RUSAGE_THREAD) - before;
    });
    while (!started)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // A moment for the attack to fill the slots before the agent starts calling.
    const auto settle = Clock::now() + settleTime;
    while (Clock::now() < settle)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    Calls calls;
    double agentCpu = 0;
    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = cpuMicros(RUSAGE_SELF);
    std::thread agent([&] {
        const double before = cpuMicros(RUSAGE_THREAD);
        callEvery(port, request, expectedAnswer, std::chrono::milliseconds(100), Clock::now() + duration,
                  calls, sendAfter);
        agentCpu = cpuMicros(RUSAGE_THREAD) - before;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    agent.join();
    attacking = false;
    attacker.join();
    // The attacker's CPU before the agent started is in its own figure but not in the process's
    // difference: it is counted over the whole attack, so the endpoint's share errs low, not high.
    const double cpu = cpuMicros(RUSAGE_SELF) - cpuBefore - attackerCpu - agentCpu;

    std::sort(calls.servedMicros.begin(), calls.servedMicros.end());
    Attacked result;
    result.calls.calls = calls.made;
    result.calls.served = int(calls.servedMicros.size());
    result.calls.medianMicros = percentile(calls.servedMicros, 0.5);
    result.calls.p99Micros = percentile(calls.servedMicros, 0.99);
    result.calls.reopened = reconnected;
    result.endpointCpuShare = std::max(0.0, cpu) / (wall.nsecsElapsed() / 1e3);
    return result;
}

// `sockets` slow-loris peers: each sends a head one byte a second and never ends it; one that is
// closed connects again at once.
auto slowLoris(quint16 port, int sockets)
{
    return [port, sockets](std::atomic<bool> &attacking, std::atomic<bool> &started,
                           std::atomic<long long> &reconnected) {
        const QByteArray head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                                "\r\nX-Padding: " + QByteArray(8192, 'a');
        const sockaddr_in addr = loopback(port);
        std::vector<pollfd> fds(static_cast<size_t>(sockets));
        std::vector<qsizetype> sent(static_cast<size_t>(sockets), 0);
        for (pollfd &p : fds)
            p = {attackerConnect(addr), POLLIN, 0};
        started = true;
        auto nextByte = Clock::now() + std::chrono::seconds(1);
        char sink[4096];
        while (attacking) {
            ::poll(fds.data(), fds.size(), 20);
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                while (::recv(fds[i].fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
                ::close(fds[i].fd);
                fds[i] = {attackerConnect(addr), POLLIN, 0};
                sent[i] = 0;
                ++reconnected;
            }
            if (Clock::now() >= nextByte) {
                nextByte += std::chrono::seconds(1);
                for (size_t i = 0; i < fds.size(); ++i) {
                    if (::send(fds[i].fd, head.constData() + sent[i] % head.size(), 1,
                               MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                        ++sent[i];
                }
            }
        }
        for (const pollfd &p : fds)
            ::close(p.fd);
    };
}

// `sockets` keyless peers: each sends a head announcing 4 MiB, then the body as fast as the endpoint
// takes it, whatever the answer; one that is closed (or has sent it all) connects again at once.
// `bodyBytes` counts what the endpoint took from them.
auto streamingRefusals(quint16 port, int sockets, std::atomic<long long> &bodyBytes)
{
    return [port, sockets, &bodyBytes](std::atomic<bool> &attacking, std::atomic<bool> &started,
                                       std::atomic<long long> &reconnected) {
        constexpr qsizetype announced = 4 * 1024 * 1024;
        const QByteArray head =
            "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(announced) +
            "\r\n\r\n";
        const QByteArray block(64 * 1024, 'x');
        const sockaddr_in addr = loopback(port);
        std::vector<pollfd> fds(static_cast<size_t>(sockets));
        std::vector<qsizetype> sent(static_cast<size_t>(sockets), 0);
        const auto open = [&](size_t i) {
            const int fd = attackerConnect(addr);
            [[maybe_unused]] const ssize_t n =
                ::send(fd, head.constData(), size_t(head.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            fds[i] = {fd, POLLIN | POLLOUT, 0};
            sent[i] = 0;
        };
        for (size_t i = 0; i < fds.size(); ++i)
            open(i);
        started = true;
        char sink[4096];
        long long taken = 0;
        while (attacking) {
            ::poll(fds.data(), fds.size(), 20);
            for (size_t i = 0; i < fds.size(); ++i) {
                const short events = fds[i].revents;
                if (!events)
                    continue;
                bool ended = events & (POLLERR | POLLHUP);
                if (events & POLLIN) {
                    ssize_t n = 0;
                    while ((n = ::recv(fds[i].fd, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
                    }
                    ended |= n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                }
                while (!ended && sent[i] < announced) {
                    const ssize_t n = ::send(fds[i].fd, block.constData(),
                                             size_t(std::min(block.size(), announced - sent[i])),
                                             MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) {
                        sent[i] += n;
                        taken += n;
                        continue;
                    }
                    ended = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
                    break;
                }
                if (sent[i] >= announced)
                    fds[i].events = POLLIN;
                if (ended) {
                    ::close(fds[i].fd);
                    open(i);
                    ++reconnected;
                }
            }
        }
        for (const pollfd &p : fds)
            ::close(p.fd);
        bodyBytes = taken;
    };
}

// The process's resident memory now, in MiB.
double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
    }
    return 0;
}

// `callers` keyed peers, one after another, each ask for a large answer (`request`) and never read
// it; the largest resident memory seen meanwhile goes to `peakMiB`.
auto unreadAnswers(quint16 port, const QByteArray &request, int callers, std::atomic<double> &peakMiB)
{
    return [port, request, callers, &peakMiB](std::atomic<bool> &attacking, std::atomic<bool> &started,
                                              std::atomic<long long> &reconnected) {
        const sockaddr_in addr = loopback(port);
        std::vector<int> fds;
        started = true;
        double peak = 0;
        for (int i = 0; i < callers && attacking; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
                qsizetype sent = 0;
                ssize_t n = 0;
                while (sent < request.size() && (n = ::send(fd, request.constData() + sent,
                                                            size_t(request.size() - sent), MSG_NOSIGNAL)) > 0)
                    sent += n;
            }
            fds.push_back(fd);
            ++reconnected;
            peak = std::max(peak, residentMiB());
        }
        while (attacking) {
            peak = std::max(peak, residentMiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        peakMiB = peak;
        for (const int fd : fds)
            ::close(fd);
    };
}

// Microseconds to parse, or refuse, one head (the best of a few tries of `repeat` parses each).
double parseMicros(const QByteArray &head, int repeat)
{
    double best = 1e12;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer t;
        t.start();
        for (int r = 0; r < repeat; ++r) {
            [[maybe_unused]] const auto parsed = HTTPFrame::parseHead(head);
        }
        best = std::min(best, t.nsecsElapsed() / 1e3 / repeat);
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

// The endpoint with the ten tools of the app (their relay messages go nowhere), on a free port.
struct AppEndpoint
{
    AppEndpoint(Settings &settings, MCPAPIKeyManager &keys)
        : relay([](const QJsonObject &) { return Result<void>::ok(); }), permissions(&settings)
    {
        for (auto &tool : makeAgentTools(relay, [] { return QList<ConnectedSurface>(); }))
            registry.registerTool(std::move(tool));
        endpoint.setKeyManager(&keys);
        endpoint.configure(0, std::make_shared<OlvaraMCPDispatcher>(registry, permissions, &settings));
        started = endpoint.start().isOk();
    }
    const RelaySender relay;
    MCPToolRegistry registry;
    AgentPermissionStore permissions;
    MCPEndpoint endpoint;
    bool started = false;
};

// The app's endpoint with its key in memory and settings of its own, and requests as a keyed client
// sends them.
struct KeyedApp
{
    KeyedApp() : settings(dir.filePath(QStringLiteral("settings.json"))), keys(&secrets)
    {
        Settings::setSharedForTesting(&settings);
        if (keys.storeKey(key).isOk())
            served.emplace(settings, keys);
    }
    bool started() const { return served && served->started; }
    quint16 port() const { return served->endpoint.listeningPort(); }
    QByteArray post(const QByteArray &body, const QByteArray &session) const
    {
        return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port()) +
               "\r\nAuthorization: Bearer " + key.toUtf8() +
               (session.isEmpty() ? QByteArray() : "\r\nMcp-Session-Id: " + session) +
               "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
               "\r\n\r\n" + body;
    }
    // "initialize", as a real client sends it first; the session the answer names. From a thread of
    // its own: the endpoint answers on the main thread.
    QByteArray initialize() const
    {
        QByteArray init;
        roundTrip(
            port(),
            post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"clientInfo":{"name":"bench"}}})",
                 {}),
            &init);
        const qsizetype at = init.indexOf("Mcp-Session-Id: ");
        return at < 0 ? QByteArray() : init.mid(at + 16, 32);
    }

    QTemporaryDir dir;
    Settings settings;
    MemorySecretStore secrets;
    MCPAPIKeyManager keys;
    const QString key = *MCPAPIKeyManager::makeKey();
    std::optional<AppEndpoint> served;
};

int status(const QByteArray &answer)
{
    return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
}

// Milliseconds until a request with `key` is answered `wanted` (one every 5 ms), -1 past 5 s.
double msUntil(quint16 port, const QByteArray &request, int wanted)
{
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(5)) {
        QByteArray answer;
        roundTrip(port, request, &answer, std::chrono::seconds(5));
        if (status(answer) == wanted)
            return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

int keyBench(QCoreApplication &application, int argc, char **argv)
{
    const int singleCount = argc > 2 ? std::max(10, atoi(argv[2])) : 3000;
    const int concurrentCount = argc > 3 ? std::max(2, atoi(argv[3])) : 400;
    const int rounds = argc > 4 ? std::max(1, atoi(argv[4])) : 5;
    const int changes = argc > 5 ? std::max(1, atoi(argv[5])) : 5;
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        std::fprintf(stderr, "needs a keyring: run under scripts/with-keyring\n");
        return 1;
    }
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.json")));
    Settings::setSharedForTesting(&settings);
    LibsecretStore keyring;
    MCPAPIKeyManager keys(&keyring);
    QString key = *MCPAPIKeyManager::makeKey();
    if (!keys.storeKey(key).isOk())
        return 1;
    AppEndpoint app(settings, keys);
    if (!app.started)
        return 1;
    const quint16 port = app.endpoint.listeningPort();
    QByteArray session;
    const auto post = [&](const QString &with, const QByteArray &body) {
        return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
               "\r\nAuthorization: Bearer " + with.toUtf8() +
               (session.isEmpty() ? QByteArray() : "\r\nMcp-Session-Id: " + session) +
               "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
               "\r\n\r\n" + body;
    };
    const auto call = [&](const QString &with) {
        return post(with, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":)"
                          R"({"name":"olvara.get_user_presence","arguments":{}}})");
    };

    // One keyring read, as reading the key for every request would cost each.
    QElapsedTimer clock;
    clock.start();
    constexpr int reads = 200;
    for (int i = 0; i < reads; ++i)
        keyring.lookup(QString::fromLatin1(MCPAPIKeyManager::service),
                       QString::fromLatin1(MCPAPIKeyManager::account));
    std::printf("One keyring read (libsecret, blocking, as a read per request would be): %.0f us\n",
                double(clock.nsecsElapsed()) / 1e3 / reads);

    QByteArray answer;
    std::thread probe([&] {
        QByteArray init;
        roundTrip(
            port,
            post(
                key,
                R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"clientInfo":{"name":"bench"}}})"),
            &init);
        const qsizetype at = init.indexOf("Mcp-Session-Id: ");
        session = at < 0 ? QByteArray() : init.mid(at + 16, 32);
        roundTrip(port, call(key), &answer);
        QMetaObject::invokeMethod(
            &application, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    probe.join();
    if (status(answer) != 200 || answer.contains("\"isError\":true") || answer.contains("\"error\""))
        return 1;
    std::printf("%-22s %7s %9s %11s %11s %11s %11s %8s\n", "server", "clients", "requests", "req/s",
                "median us", "p99 us", "cpu us/req", "failed in all runs");
    for (const auto &[clients, perClient] : {std::pair{1, singleCount}, std::pair{50, concurrentCount}}) {
        run(port, call(key), answer.size(), clients, 5, true);
        std::vector<Stats> runs;
        for (int r = 0; r < rounds; ++r)
            runs.push_back(run(port, call(key), answer.size(), clients, perClient, true));
        print("tools/call, keyring", clients, clients * perClient, rounds, medianOf(runs));
    }

    // Another program removes the key, then stores a new one.
    std::vector<double> refused;
    std::vector<double> taken;
    std::thread changer([&] {
        const QByteArray item =
            QByteArray("service ") + MCPAPIKeyManager::service + " account " + MCPAPIKeyManager::account;
        for (int i = 0; i < changes; ++i) {
            if (std::system(("secret-tool clear " + item).constData()) != 0)
                break;
            refused.push_back(msUntil(port, call(key), 401));
            const QString next = *MCPAPIKeyManager::makeKey();
            if (std::system(("printf %s " + next.toUtf8() + " | secret-tool store --label=bench " + item)
                                .constData()) != 0)
                break;
            taken.push_back(msUntil(port, call(next), 200));
            key = next;
        }
        QMetaObject::invokeMethod(
            &application, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    changer.join();
    const auto list = [](const std::vector<double> &ms) {
        QStringList texts;
        for (const double m : ms)
            texts << (m < 0 ? QStringLiteral("never (5 s)") : QString::number(m, 'f', 1));
        return texts.join(QStringLiteral(", ")).toStdString();
    };
    std::printf("Key removed by another program: ms to the first 401 for it: %s\n", list(refused).c_str());
    std::printf("New key stored by another program: ms to the first 200 for it: %s\n", list(taken).c_str());
    return 0;
}

// Only `count` "tools/call" requests from one client, one after another, and the set-up they need:
// for counting the endpoint's instructions per request (callgrind's count of the main thread, the
// endpoint's, for two counts; the difference over the difference in requests).
int callsOnly(QCoreApplication &application, int count)
{
    const KeyedApp app;
    if (!app.started())
        return 1;
    const quint16 port = app.port();
    int served = 0;
    std::thread client([&] {
        const QByteArray call = app.post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":)"
                                         R"({"name":"olvara.get_user_presence","arguments":{}}})",
                                         app.initialize());
        for (int i = 0; i < count; ++i) {
            QByteArray answer;
            roundTrip(port, call, &answer);
            served += status(answer) == 200 ? 1 : 0;
        }
        QMetaObject::invokeMethod(
            &application, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    client.join();
    std::printf("tools/call: %d of %d served\n", served, count);
    return served == count ? 0 : 1;
}

// loggablePeerText() over texts as peers send them (`only` the one of that index, when given),
// `rounds` times each: the time per call, and (for callgrind) nothing else in the process's hot path.
int peerText(int rounds, int only)
{
    const QString astral = QString::fromUcs4(U"\U0001F600", 1);
    const struct
    {
        const char *name;
        QString text;
    } texts[] = {
        {"a client name (12 ASCII)", QStringLiteral("claude-code ")},
        {"a user agent (80 ASCII)",
         QStringLiteral(
             "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0")},
        {"an error text (60, accents)",
         QStringLiteral("Échec de la requête : délai dépassé après 30 s (réessayez)")},
        {"hostile (40: escapes, emoji)",
         QStringLiteral("a\x1b[2J\u202eb\u200b\\x41\r\n") + astral + QStringLiteral("\ue000tail of it...")},
        {"a long text (2,000 ASCII, cut)", QString(2000, QLatin1Char('x'))},
    };
    qsizetype sink = 0;
    for (const auto &t : texts) {
        if (only >= 0 && &t != &texts[only])
            continue;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < rounds; ++i)
            sink += loggablePeerText(t.text).size();
        std::printf("loggablePeerText, %-32s %8.1f ns\n", t.name, double(clock.nsecsElapsed()) / rounds);
    }
    return sink > 0 ? 0 : 1;
}

// Slow heads from processes of their own (each as many sockets as its own limit on open files
// allows), so that they take none of the endpoint's: `program slowheads <port> <sockets>` each.
std::vector<pid_t> slowHeadsElsewhere(const char *program, quint16 port, int sockets)
{
    std::vector<pid_t> children;
    for (int left = sockets; left > 0; left -= 500) {
        const std::string portText = std::to_string(port);
        const std::string count = std::to_string(std::min(left, 500));
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(program, program, "slowheads", portText.c_str(), count.c_str(), nullptr);
            ::_exit(127);
        }
        if (child > 0)
            children.push_back(child);
    }
    return children;
}

// The cap of `cap` connections where the process may open few files (run under `ulimit -n 1024`,
// say): one client calls "tools/call" every 100 ms while `sockets` slow heads come from other
// processes.
int capFit(const char *program, int cap, int sockets, int seconds)
{
#if __has_include("platform/DescriptorLimit.h")
    DescriptorLimit::raiseToHard(); // as the program does at start
#endif
    const std::uint64_t openFiles = [] {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        return std::uint64_t(limit.rlim_cur);
    }();
    int cannotAccept = 0;
    static int *counted = &cannotAccept;
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &message) {
        if (message.contains(QLatin1String("cannot accept connections")))
            ++*counted;
        std::fprintf(stderr, "%s\n", qUtf8Printable(message));
    });
    KeyedApp keyed;
    if (!keyed.started())
        return 1;
    keyed.settings.setValue(QStringLiteral("chat.olvara.bridge.inbound-mcp.max-connections"), cap);
    keyed.served->endpoint.stop(); // started again with the cap as it is at start
    keyed.served->endpoint.start();
    const quint16 port = keyed.port();
    QByteArray call;
    std::thread probe([&] {
        call = keyed.post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":)"
                          R"({"name":"olvara.get_user_presence","arguments":{}}})",
                          keyed.initialize());
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    probe.join();
    QByteArray answer;
    std::thread once([&] { roundTrip(port, call, &answer); });
    while (answer.isEmpty())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    once.join();
    // They come at once, as to an endpoint that starts while they are there or whose thread was
    // held up: all of them wait in the kernel's queue when it takes the first.
    const std::vector<pid_t> children = slowHeadsElsewhere(program, port, sockets);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto attack = [](std::atomic<bool> &attacking, std::atomic<bool> &started,
                           std::atomic<long long> &) {
        started = true;
        while (attacking)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    const Attacked a =
        callWhileAttacked(port, call, answer.size(), std::chrono::seconds(seconds),
                          std::chrono::milliseconds(0), std::chrono::milliseconds(1500), attack);
    for (const pid_t child : children) {
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
    }
    std::printf("Cap %d set, %d in effect, %llu open files allowed: %d s, one client calling tools/call "
                "every 100 ms while %d sockets of other processes send a head a byte a second\n",
                cap, keyed.served->endpoint.maxConnections(), static_cast<unsigned long long>(openFiles),
                seconds, sockets);
    std::printf("  valid calls served %d of %d (%.1f %%), median %.1f us, p99 %.1f us; \"cannot accept\" "
                "warnings %d\n",
                a.calls.served, a.calls.calls, a.calls.calls ? 100.0 * a.calls.served / a.calls.calls : 0.0,
                a.calls.medianMicros, a.calls.p99Micros, cannotAccept);
    return 0;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], "slowheads") == 0) {
        std::atomic<bool> attacking{true};
        std::atomic<bool> started{false};
        std::atomic<long long> reconnected{0};
        slowLoris(quint16(atoi(argv[2])), atoi(argv[3]))(attacking, started, reconnected); // until killed
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "fit") == 0) {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        return capFit(argv[0], argc > 2 ? atoi(argv[2]) : 600, argc > 3 ? atoi(argv[3]) : 1100,
                      argc > 4 ? atoi(argv[4]) : 20);
    }
    if (argc > 1 && std::strcmp(argv[1], "calls") == 0) {
        QLoggingCategory::setFilterRules(QStringLiteral("chat.olvara.bridge.*=false"));
        return callsOnly(app, argc > 2 ? std::max(1, atoi(argv[2])) : 1000);
    }
    if (argc > 1 && std::strcmp(argv[1], "peertext") == 0)
        return peerText(argc > 2 ? std::max(1, atoi(argv[2])) : 100000, argc > 3 ? atoi(argv[3]) : -1);
    if (argc > 1 && std::strcmp(argv[1], "key") == 0) {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        QLoggingCategory::setFilterRules(QStringLiteral("chat.olvara.bridge.*=false"));
        return keyBench(app, argc, argv);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // progress shows as it comes
    QLoggingCategory::setFilterRules(QStringLiteral("chat.olvara.bridge.*=false"));
    const int singleCount = argc > 1 ? std::max(10, atoi(argv[1])) : 3000;
    const int concurrentCount = argc > 2 ? std::max(2, atoi(argv[2])) : 400;
    const int lockOutSeconds = argc > 3 ? std::max(0, atoi(argv[3])) : 20;
    const int rounds = argc > 4 ? std::max(1, atoi(argv[4])) : 7;

    KeyedApp keyed;
    if (!keyed.started())
        return 1;
    MCPEndpoint &endpoint = keyed.served->endpoint;
    const quint16 endpointPort = endpoint.listeningPort();
    const auto post = [&keyed](const QByteArray &body, const QByteArray &session) {
        return keyed.post(body, session);
    };
    // As a real client does: "initialize" once, then every request names its session. One answer
    // of the endpoint per kind is kept, for the bare server to replay.
    struct Case
    {
        const char *name;
        QByteArray request;
        QByteArray answer;
    };
    std::vector<Case> cases{{"tools/list", {}, {}}, {"tools/call", {}, {}}};
    std::thread probe([&] {
        const QByteArray session = keyed.initialize();
        cases[0].request = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", session);
        cases[1].request = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":)"
                                R"({"name":"olvara.get_user_presence","arguments":{}}})",
                                session);
        for (Case &c : cases)
            roundTrip(endpointPort, c.request, &c.answer);
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    probe.join();
    for (const Case &c : cases) {
        if (!c.answer.startsWith("HTTP/1.1 200 ") || c.answer.contains("\"isError\":true"))
            return 1;
    }

    BareServer bare;
    if (!bare.port)
        return 1;

    std::printf("Inbound endpoint, loopback, one connection per request; CPU of the whole process less the "
                "clients' own\n");
    for (const Case &c : cases)
        std::printf("  %s: request %lld B, answer %lld B\n", c.name, static_cast<long long>(c.request.size()),
                    static_cast<long long>(c.answer.size()));
    std::printf("%-22s %7s %9s %11s %11s %11s %11s %8s\n", "server", "clients", "requests", "req/s",
                "median us", "p99 us", "cpu us/req", "failed in all runs");

    struct Row
    {
        int clients;
        int perClient;
    };
    for (const Row row : {Row{1, singleCount}, Row{50, concurrentCount}}) {
        for (const Case &c : cases) {
            bare.setExchange(c.request.size(), c.answer);
            const qsizetype size = c.answer.size();
            // A short warm-up of each, then the measured runs.
            run(bare.port, c.request, size, row.clients, 5, false);
            run(endpointPort, c.request, size, row.clients, 5, true);
            std::vector<Stats> bares;
            std::vector<Stats> ours;
            std::vector<double> throughputShares;
            std::vector<double> cpuShares;
            for (int r = 0; r < rounds; ++r) {
                const auto bareRun = [&] {
                    bares.push_back(run(bare.port, c.request, size, row.clients, row.perClient, false));
                };
                const auto endpointRun = [&] {
                    ours.push_back(run(endpointPort, c.request, size, row.clients, row.perClient, true));
                };
                if (r % 2 == 0) {
                    bareRun();
                    endpointRun();
                } else {
                    endpointRun();
                    bareRun();
                }
                throughputShares.push_back(ours.back().requestsPerSecond / bares.back().requestsPerSecond);
                cpuShares.push_back(ours.back().cpuMicrosPerRequest / bares.back().cpuMicrosPerRequest);
            }
            const Stats b = medianOf(bares);
            const Stats e = medianOf(ours);
            print("bare epoll round trip", row.clients, row.clients * row.perClient, rounds, b);
            print(c.name, row.clients, row.clients * row.perClient, rounds, e);
            std::sort(throughputShares.begin(), throughputShares.end());
            std::sort(cpuShares.begin(), cpuShares.end());
            std::printf("  %s : bare, median of %d pairs (lowest-highest): throughput %.2f (%.2f-%.2f), "
                        "CPU %.2f (%.2f-%.2f); medians' median latency %.2f, p99 latency %.2f\n",
                        c.name, rounds, percentile(throughputShares, 0.5), throughputShares.front(),
                        throughputShares.back(), percentile(cpuShares, 0.5), cpuShares.front(),
                        cpuShares.back(), e.medianMicros / b.medianMicros, e.p99Micros / b.p99Micros);
        }
    }

    if (lockOutSeconds > 0) {
        const int idle = 2 * endpoint.maxConnections();
        const LockOut l = lockOut(endpointPort, cases[1].request, cases[1].answer.size(), idle, 10,
                                  std::chrono::milliseconds(100), std::chrono::seconds(lockOutSeconds));
        std::printf(
            "Lock-out: %d s, 10 clients calling tools/call every 100 ms while %d idle connections are "
            "reopened as fast as they are closed (%lld reopened, cap %d)\n",
            lockOutSeconds, idle, l.reopened, endpoint.maxConnections());
        std::printf("  valid calls served %d of %d (%.1f %%), median %.1f us, p99 %.1f us\n", l.served,
                    l.calls, l.calls ? 100.0 * l.served / l.calls : 0.0, l.medianMicros, l.p99Micros);
        for (const int sockets : {400, 600, 1000}) {
            const LockOut r =
                callWhileAttacked(endpointPort, cases[1].request, cases[1].answer.size(),
                                  std::chrono::seconds(lockOutSeconds), {}, std::chrono::milliseconds(500),
                                  lingeringRefusals(endpointPort, sockets))
                    .calls;
            std::printf("Lingering refusals: %d s, one client calling tools/call every 100 ms while %d "
                        "sockets send a keyless head announcing 4 MiB, read the answer, hold 2.2 s and "
                        "reconnect (%lld reconnects, cap %d)\n",
                        lockOutSeconds, sockets, r.reopened, endpoint.maxConnections());
            std::printf("  valid calls served %d of %d (%.1f %%), median %.1f us, p99 %.1f us\n", r.served,
                        r.calls, r.calls ? 100.0 * r.served / r.calls : 0.0, r.medianMicros, r.p99Micros);
        }
    }

    if (lockOutSeconds > 0) {
        // An agent that sends as soon as it is connected, and one that sends 2 ms later.
        for (const int sendAfter : {0, 2}) {
            const int sockets = 1000;
            const Attacked a =
                callWhileAttacked(endpointPort, cases[1].request, cases[1].answer.size(),
                                  std::chrono::seconds(lockOutSeconds), std::chrono::milliseconds(sendAfter),
                                  std::chrono::milliseconds(1500), slowLoris(endpointPort, sockets));
            std::printf(
                "Slow-loris: %d s, one client calling tools/call every 100 ms, sending %d ms after "
                "connecting, while %d sockets send a head a byte a second (%lld reconnects, cap %d)\n",
                lockOutSeconds, sendAfter, sockets, a.calls.reopened, endpoint.maxConnections());
            std::printf("  valid calls served %d of %d (%.1f %%), median %.1f us, p99 %.1f us; endpoint CPU "
                        "%.0f %%\n",
                        a.calls.served, a.calls.calls,
                        a.calls.calls ? 100.0 * a.calls.served / a.calls.calls : 0.0, a.calls.medianMicros,
                        a.calls.p99Micros, 100 * a.endpointCpuShare);
        }
        for (const int sockets : {50, 200}) {
            std::atomic<long long> bodyBytes{0};
            const Attacked a = callWhileAttacked(
                endpointPort, cases[1].request, cases[1].answer.size(), std::chrono::seconds(lockOutSeconds),
                std::chrono::milliseconds(0), std::chrono::milliseconds(1500),
                streamingRefusals(endpointPort, sockets, bodyBytes));
            std::printf("Streaming refusals: %d s, one client calling tools/call every 100 ms while %d "
                        "keyless sockets send a head announcing 4 MiB and then the body as fast as it is "
                        "taken (%lld refusals)\n",
                        lockOutSeconds, sockets, a.calls.reopened);
            std::printf("  valid calls served %d of %d (%.1f %%), median %.1f us, p99 %.1f us; endpoint CPU "
                        "%.0f %%; body bytes taken per refusal %.0f KiB (%.2f GB in all)\n",
                        a.calls.served, a.calls.calls,
                        a.calls.calls ? 100.0 * a.calls.served / a.calls.calls : 0.0, a.calls.medianMicros,
                        a.calls.p99Micros, 100 * a.endpointCpuShare,
                        a.calls.reopened ? double(bodyBytes) / double(a.calls.reopened) / 1024 : 0.0,
                        double(bodyBytes) / 1e9);
        }
        // "Tool not found: " and the name: a 3 MB answer that these callers never read.
        const QByteArray askLarge =
            post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":")" +
                     QByteArray(3 * 1000 * 1000, 'x') + R"("}})",
                 {});
        std::atomic<double> peakMiB{0};
        const double before = residentMiB();
        const Attacked a = callWhileAttacked(endpointPort, cases[1].request, cases[1].answer.size(),
                                             std::chrono::seconds(lockOutSeconds),
                                             std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                             unreadAnswers(endpointPort, askLarge, 300, peakMiB));
        std::printf(
            "Unread answers: %d s, one client calling tools/call every 100 ms while 300 keyed callers, "
            "one after another, ask for a 3 MB answer and never read it\n",
            lockOutSeconds);
        std::printf("  valid calls served %d of %d (%.1f %%), median %.1f us, p99 %.1f us; resident memory "
                    "%.0f MiB before, at most %.0f MiB meanwhile, %.0f MiB after\n",
                    a.calls.served, a.calls.calls,
                    a.calls.calls ? 100.0 * a.calls.served / a.calls.calls : 0.0, a.calls.medianMicros,
                    a.calls.p99Micros, before, peakMiB.load(), residentMiB());
    }

    const QByteArray typical = cases[1].request.left(cases[1].request.indexOf("\r\n\r\n"));
    std::printf("Parsing the head of a tools/call (%lld B, %lld lines): %.2f us\n",
                static_cast<long long>(typical.size()), static_cast<long long>(typical.count("\r\n") + 1),
                parseMicros(typical, 10000));
    const QByteArray distinct = bigHead(true);
    const QByteArray repeated = bigHead(false);
    std::printf("Parsing a %lld B head of %lld header lines (%s): distinct names %.2f ms; one name repeated "
                "%.2f ms\n",
                static_cast<long long>(distinct.size()), static_cast<long long>(distinct.count("\r\n")),
                HTTPFrame::parseHead(distinct).isOk() ? "parsed" : "refused", parseMicros(distinct, 1) / 1000,
                parseMicros(repeated, 1) / 1000);
    return 0;
}
