#include "inbound/ConnectionCap.h"

#include "inbound/HTTPConnection.h"

#include <algorithm>

ConnectionCap::ConnectionCap(const QObject *owner, std::function<int()> open, std::function<int()> limit,
                             std::function<void(HTTPConnection *, bool newcomer)> pushOut)
    : m_owner(owner), m_open(std::move(open)), m_limit(std::move(limit)), m_pushOut(std::move(pushOut))
{
}

ConnectionCap::Room ConnectionCap::makeRoom()
{
    // A refusal first, so that refusals never hold the slots valid agents need.
    if (dropRefusal() || pushOutWaitingHead(headGrace, 0) || dropLingering() || readArrivedHeads())
        return Room::Made;
    // Only heads still within their time are left to go: the newcomer has to show that it has more.
    return anyWaitingForHead() ? Room::Trial : Room::None;
}

bool ConnectionCap::endTrial(HTTPConnection *newcomer)
{
    if (!newcomer->isOpen())
        return true; // answered and closed, or failed
    if (newcomer->refused) {
        dropRefusal();
        return true;
    }
    // Within the room beyond the cap, a head on its way gets its time as every other does, and a
    // request that has come whole is served.
    const int beyond = m_limit();
    if (roomNow(beyond + 1))
        return true;
    // Past that, connections come faster than heads do. The one that has waited longest for its
    // head goes once it has had at least `crowdGrace` (outlived by a whole cap's worth of others);
    // a request that has come whole is served in its place at once.
    const int over = beyond + 1;
    if (pushOutWaitingHead(crowdGrace, over, newcomer) || dropLingering())
        return true;
    if (!newcomer->isWaitingForHead()) {
        pushOutWaitingHead(SocketPoller::Clock::duration::zero(), over, newcomer);
        return true;
    }
    // A burst, all of it younger than that: the rest wait to be taken until their heads have had
    // the time to come. The newcomer is kept, one past the room; one more is turned away.
    if (!roomNow(over + 1))
        m_pushOut(newcomer, true);
    return false;
}

bool ConnectionCap::roomInCrowd()
{
    return makeRoom() == Room::Made || pushOutWaitingHead(crowdGrace, m_limit() + 1);
}

void ConnectionCap::addRefusal(HTTPConnection *connection)
{
    // Most refusals are written and closed at once; only those still open are queued. Closed ones are
    // let go here too, so that refusals queued behind one that stays open keep the queue short.
    if (!connection->isOpen())
        return;
    if (m_refusals.size() > size_t(2 * m_limit()))
        std::erase_if(m_refusals, [](const QPointer<HTTPConnection> &c) { return !c || !c->isOpen(); });
    m_refusals.emplace_back(connection);
}

bool ConnectionCap::dropRefusal()
{
    while (!m_refusals.empty()) {
        const QPointer<HTTPConnection> oldest = m_refusals.front();
        m_refusals.pop_front();
        if (oldest && oldest->isOpen()) {
            oldest->dispose();
            return true;
        }
    }
    return false;
}

bool ConnectionCap::pushOutWaitingHead(SocketPoller::Clock::duration minWait, int over,
                                       const HTTPConnection *except)
{
    // Children are kept in the order they were made, oldest first; the table is walked only at the
    // cap, and a copy, as reading a connection may hand its request on. What has come but waits
    // unread is read first: a head that is whole then is answered rather than pushed out, and when
    // that answer is a refusal, it makes the room.
    const auto now = SocketPoller::Clock::now();
    const QObjectList all = m_owner->children();
    for (QObject *child : all) {
        auto *connection = qobject_cast<HTTPConnection *>(child);
        if (!connection || connection == except || !connection->isWaitingForHead())
            continue;
        if (now - connection->readingSince() < minWait)
            return false; // and so is every one after it
        connection->readArrived();
        if (roomNow(over))
            return true; // it was answered or failed, and closed
        if (connection->isWaitingForHead()) {
            m_pushOut(connection, false);
            return true;
        }
        if (dropRefusal())
            return true;
        // Its request is being served: it stays.
    }
    return false;
}

bool ConnectionCap::readArrivedHeads()
{
    // Heads within their time that have come but wait unread (a burst of connections is accepted
    // before any of them is read): a refusal among them makes the room. Only the oldest few are
    // looked at, so that a flood of silent connections costs a bounded number of reads each.
    int looked = 0;
    const QObjectList all = m_owner->children();
    for (QObject *child : all) {
        auto *connection = qobject_cast<HTTPConnection *>(child);
        if (!connection || !connection->isWaitingForHead())
            continue;
        connection->readArrived();
        if (roomNow(0) || dropRefusal())
            return true;
        if (++looked == arrivedHeadsRead)
            break;
    }
    return false;
}

bool ConnectionCap::dropLingering()
{
    // An answered request still reading away a body it never needed (a keyed request answered on its
    // head): it has had its answer, and is served no more.
    for (QObject *child : m_owner->children()) {
        auto *connection = qobject_cast<HTTPConnection *>(child);
        if (connection && connection->state() == HTTPConnection::State::Lingering) {
            connection->dispose();
            return true;
        }
    }
    return false;
}

bool ConnectionCap::anyWaitingForHead() const
{
    const QObjectList &all = m_owner->children();
    return std::any_of(all.begin(), all.end(), [](QObject *child) {
        const auto *connection = qobject_cast<HTTPConnection *>(child);
        return connection && connection->isWaitingForHead();
    });
}

int ConnectionCap::fitting(int wanted, std::uint64_t openFiles, int reserve)
{
    const std::uint64_t taken = std::uint64_t(std::max(reserve, 0)) + 1;
    const std::uint64_t room = openFiles > taken ? (openFiles - taken) / 2 : 0;
    return int(std::clamp<std::uint64_t>(room, 1, std::uint64_t(std::max(wanted, 1))));
}
