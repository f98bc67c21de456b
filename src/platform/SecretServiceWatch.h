#pragma once

// Follows the Secret Service's signals on the session bus: an item created, changed or deleted in
// any collection, a collection created, changed (locked, unlocked) or deleted, and the service
// itself starting or going. Whoever made the change, this process or another, the callback runs.

#include <QObject>

#include <functional>

class QDBusMessage;

class SecretServiceWatch : public QObject
{
    Q_OBJECT
public:
    // Lives as a child of `context`. False, and nothing made, without a session bus.
    static bool follow(QObject *context, std::function<void()> changed);

private Q_SLOTS:
    void signalled(const QDBusMessage &message);

private:
    SecretServiceWatch(QObject *context, std::function<void()> changed);

    std::function<void()> m_changed;
};
