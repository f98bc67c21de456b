#pragma once

// Who makes room when the endpoint holds as many connections as it may. A refusal goes first (it has
// had its answer, or is owed none); then a connection that has waited longer than `headGrace` for its
// head, the longest first, so that a valid agent that connects and only then sends is never pushed
// out before its head can have come; then an answered request still reading away a body it never
// needed; then a refusal among heads that have come unread. When none can go, the newcomer is read
// at once: a refusal closes at once; a head still on its way, or a request that has come whole, is
// taken beyond the cap (up to as many again) for its fair time as every other. Past that, heads come
// slower than connections: the one that has waited longest goes after `crowdGrace`, and until then
// no more are taken. Main thread only.

#include "inbound/SocketPoller.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>

class HTTPConnection;

class ConnectionCap
{
public:
    // `owner`'s HTTPConnection children are the connections, oldest first; `open` and `limit` give
    // how many are open and how many may be; `pushOut` answers one with 503 and closes it (`newcomer`
    // when it is the one just taken).
    ConnectionCap(const QObject *owner, std::function<int()> open, std::function<int()> limit,
                  std::function<void(HTTPConnection *, bool newcomer)> pushOut);

    // A fair time for a connection to send its head: slow heads dribble for seconds, an agent's
    // comes within milliseconds of its connect.
    std::chrono::milliseconds headGrace{300};

    // What makeRoom() found.
    enum class Room {
        Made,  // one connection went (or closed while its head was read): take the newcomer
        Trial, // none may go yet: take the newcomer over the limit, read it, then endTrial()
        None,  // every connection holds a request being served: turn the newcomer away
    };
    Room makeRoom();
    // The newcomer taken on trial, once what it had sent has been read. False when every place is
    // taken by heads still within `crowdGrace`: take no more for that long (the kernel holds them).
    bool endTrial(HTTPConnection *newcomer);
    // However crowded, the time a head has to come before it is pushed out.
    std::chrono::milliseconds crowdGrace{10};

    // The room beyond the cap is full, and one more has been kept: take no more unless
    // roomInCrowd() makes room.
    bool crowded() const { return m_open() > 2 * m_limit(); }
    // Room as makeRoom() makes it, or by the head that has waited longest, once past `crowdGrace`.
    bool roomInCrowd();

    // The largest cap within `wanted` whose connections (heads on their way included: twice the
    // cap, and one more) fit beside `reserve` other open files within `openFiles`; at least 1.
    static int fitting(int wanted, std::uint64_t openFiles, int reserve);

    // A connection answered without being served: at the cap it goes first.
    void addRefusal(HTTPConnection *connection);

private:
    bool roomNow(int over) const { return m_open() < m_limit() + over; }
    // Closes the oldest refusal still open; false when there is none.
    bool dropRefusal();
    // Reads what has come of the heads waited for at least `minWait`, the longest first, and makes
    // room within `over` connections above the limit: a head still on its way is pushed out.
    bool pushOutWaitingHead(SocketPoller::Clock::duration minWait, int over,
                            const HTTPConnection *except = nullptr);
    bool dropLingering();
    // Reads what has come of the oldest heads within their time: a refusal among them goes.
    bool readArrivedHeads();
    static constexpr int arrivedHeadsRead = 8;
    bool anyWaitingForHead() const;

    const QObject *m_owner;
    std::function<int()> m_open;
    std::function<int()> m_limit;
    std::function<void(HTTPConnection *, bool)> m_pushOut;
    std::deque<QPointer<HTTPConnection>> m_refusals; // oldest first; closed ones are let go lazily
};
