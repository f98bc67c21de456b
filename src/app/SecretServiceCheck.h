#pragma once
// Whether this session offers a Secret Service at all, before anything reads a secret: the bridge
// cannot run without one, and libsecret's own errors (one per lookup) tell the person little. A
// locked collection or a missing item is the store's to report; here only a session bus, and on it a
// provider that runs or can be started, are looked for.

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QObject;

namespace SecretServiceCheck {

struct Missing
{
    QString what; // "no D-Bus session bus", ...
    QString how;  // what the person can do about it
    // One line for the log: "Cannot start — <what>: <how>".
    QString line() const;
};

std::optional<Missing> missing();

// Start-up is where the bridge may start a provider that the bus can start on demand (the bridge's
// own reads never do): runs `then` once one owns the name, the bus gave up, or `limit` has passed.
void startProvider(QObject *context, std::chrono::milliseconds limit, std::function<void()> then);

// Runs `appeared` once when a provider takes the Secret Service's name on the session bus (one that
// starts after the bridge, at login say). False when there is no session bus to watch.
bool whenProviderAppears(QObject *context, std::function<void()> appeared);

} // namespace SecretServiceCheck
