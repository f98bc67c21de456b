#pragma once

// Follows one item of the Secret Service through the service's signals on the session bus: only
// signals sent by the name's current owner count, and only those about the item (its path once
// known; an item made or changed elsewhere counts when its attributes name it), and a collection
// locked or unlocked. A new owner of the name (the daemon restarted or replaced) counts too, and so
// does the name left without one. Whoever made the change, the callback runs; a flood of changes runs
// it a few times a second at most.

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <functional>

class QDBusMessage;
class QTimer;

class SecretServiceWatch : public QObject
{
    Q_OBJECT
public:
    struct Item
    {
        QString service;
        QString account;
        // Where the store last found the item; empty when it does not know.
        std::function<QString()> knownPath;
    };

    // Lives as a child of `context`. `ownerChanged` runs before `changed` when the name changes
    // hands. Nullptr, and nothing made, without a session bus.
    static SecretServiceWatch *follow(QObject *context, Item item, std::function<void()> ownerChanged,
                                      std::function<void()> changed);

    // Changes this close together run the callback once.
    static constexpr int coalesceMs = 250;
    // How long asking whether a new item is the one followed may take; unanswered, it may be.
    static constexpr int attributesTimeoutMs = 3000;

public Q_SLOTS:
    // The item may read otherwise now (the store learnt so another way).
    void changedNow();

private Q_SLOTS:
    void itemCreated(const QDBusMessage &message);
    void itemChanged(const QDBusMessage &message);
    void itemDeleted(const QDBusMessage &message);
    void propertiesChanged(const QDBusMessage &message);

private:
    SecretServiceWatch(QObject *context, Item item, std::function<void()> ownerChanged,
                       std::function<void()> changed);
    bool fromOwner(const QDBusMessage &message) const;
    static QString itemPath(const QDBusMessage &message);
    void checkAttributes(const QString &path);
    void newOwner(const QString &owner);

    Item m_item;
    std::function<void()> m_ownerChanged;
    std::function<void()> m_changed;
    QString m_owner;
    QTimer *m_coalesce = nullptr;
    QElapsedTimer m_lastRun;
};
