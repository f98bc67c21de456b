#pragma once
// Which sessions have a run under way, as far as one operator connection can tell: every run's
// events reach every connection. A run counts from its first event seen to its end (a "chat" final,
// error or abort, a "lifecycle" end); an ended run is remembered, so that a late event of it does
// not count it again. A "chat" final for a run never seen (a command's reply) is no run under way.
// After a sign-in nothing counts until it is seen again: a run under way across it shows itself
// by its next event, and one that ended meanwhile sends none.

#include "openclaw/OpenClawRunEvent.h"
#include "openclaw/RecentRunIds.h"

#include <QElapsedTimer>
#include <QHash>
#include <QString>

#include <chrono>
#include <optional>

class OpenClawSessionRuns
{
public:
    void feed(const OpenClawRunEvent &event);
    // `sessionKey` in any case.
    bool busy(const QString &sessionKey) const;
    // Since the session's last run ended; none when none was seen to end.
    std::optional<std::chrono::milliseconds> sinceLastEnd(const QString &sessionKey) const;
    void signedIn() { m_live.clear(); }

private:
    QHash<QString, QString> m_live;          // run id → its session key, lower case
    QHash<QString, QElapsedTimer> m_lastEnd; // by session key, lower case
    RecentRunIds m_ended;
};
