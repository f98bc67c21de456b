// Peers of the inbound endpoint at its connection cap, each in a process of its own as real local
// programs are (the endpoint's process schedules them no more than the system does).
//
//   cap-peers keyless <port> <peers> <send-after-ms>
//     Each peer sends (the given time after connecting) a keyless head announcing 4 MiB, holds the answer (a
//     401) 2.2 s without sending the body, closes, and connects again; 5 ms after a 503, or after the
//     endpoint has closed the connection. Runs until its standard input closes.
//   cap-peers agent <port> <key> <calls> <send-after-ms>
//     A valid call every 100 ms, each on a new connection, sent the given time after connecting (as
//     a client writes once its event loop has seen the connection made); prints each status and how
//     many microseconds after its connect the head was sent whole (on a busy machine the agent
//     itself may be held off the processor between the two).

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

bool sendAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool startsWith(const std::string &text, const char *prefix)
{
    return text.rfind(prefix, 0) == 0;
}

int keyless(int port, int count, std::chrono::milliseconds sendAfter)
{
    const std::string head = "POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4194304\r\n\r\n";
    struct Peer
    {
        int fd = -1;
        Clock::time_point next{}; // when to close (held) or connect again (closed)
        bool answered = false;
        bool sent = false;
        Clock::time_point sendAt{};
        std::string got;
    };
    std::vector<Peer> peers(static_cast<size_t>(count));
    for (;;) {
        const auto now = Clock::now();
        std::vector<pollfd> watched{{STDIN_FILENO, POLLIN, 0}};
        for (Peer &peer : peers) {
            if (peer.fd < 0 && now >= peer.next) {
                peer.fd = connectTo(port);
                peer.got.clear();
                peer.answered = false;
                peer.sent = false;
                peer.sendAt = now + sendAfter;
            }
            if (peer.fd >= 0 && !peer.sent && Clock::now() >= peer.sendAt) {
                peer.sent = sendAll(peer.fd, head);
                if (!peer.sent) {
                    ::close(peer.fd);
                    peer.fd = -1;
                    peer.next = now + std::chrono::milliseconds(5);
                }
            } else if (peer.fd >= 0 && peer.answered && now >= peer.next) {
                ::close(peer.fd); // held long enough
                peer.fd = -1;
                peer.next = now;
            }
            if (peer.fd >= 0)
                watched.push_back({peer.fd, POLLIN, 0});
        }
        ::poll(watched.data(), watched.size(), 2);
        if (watched[0].revents)
            break; // the test is over
        for (Peer &peer : peers) {
            if (peer.fd < 0)
                continue;
            char buffer[512];
            const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                peer.got.append(buffer, size_t(n));
            const bool ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            if (startsWith(peer.got, "HTTP/1.1 503") || ended) {
                ::close(peer.fd);
                peer.fd = -1;
                peer.next = Clock::now() + std::chrono::milliseconds(5);
            } else if (!peer.answered && peer.got.find("\r\n\r\n") != std::string::npos) {
                peer.answered = true;
                peer.next = Clock::now() + std::chrono::milliseconds(2200);
            }
        }
    }
    for (const Peer &peer : peers) {
        if (peer.fd >= 0)
            ::close(peer.fd);
    }
    return 0;
}

int agent(int port, const std::string &key, int calls, std::chrono::milliseconds sendAfter)
{
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})";
    const std::string request =
        "POST /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + key +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        const int fd = connectTo(port);
        const auto connected = Clock::now();
        std::string got;
        std::this_thread::sleep_for(sendAfter);
        const bool sent = fd >= 0 && sendAll(fd, request);
        const auto headAfter =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - connected);
        if (sent) {
            char buffer[4096];
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, 10000) > 0) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                got.append(buffer, size_t(n));
            }
        }
        if (fd >= 0)
            ::close(fd);
        // "HTTP/1.1 200 OK": the status, 0 when nothing came.
        std::printf("%d %lld\n", startsWith(got, "HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : 0,
                    static_cast<long long>(headAfter.count()));
        std::fflush(stdout);
        std::this_thread::sleep_until(start + std::chrono::milliseconds(100));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "keyless") == 0)
        return keyless(std::atoi(argv[2]), std::atoi(argv[3]), std::chrono::milliseconds(std::atoi(argv[4])));
    if (argc == 6 && std::strcmp(argv[1], "agent") == 0)
        return agent(std::atoi(argv[2]), argv[3], std::atoi(argv[4]),
                     std::chrono::milliseconds(std::atoi(argv[5])));
    std::fprintf(stderr, "usage: cap-peers keyless <port> <peers> <send-after-ms> | agent <port> <key> "
                         "<calls> <send-after-ms>\n");
    return 2;
}
