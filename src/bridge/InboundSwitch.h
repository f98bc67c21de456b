#pragma once

// The inbound MCP endpoint's switch and key as the windows see them: on/off, the key's create, rotate
// and delete, and the copy-once key of the setup wizard. The windows only show it. The settings
// window switches at once and keeps the key; the wizard makes a fresh key to copy, deletes it when
// switched off, and applies the switch when the person continues.

#include "platform/Error.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class BridgeManager;

class InboundSwitch : public QObject
{
    Q_OBJECT
public:
    explicit InboundSwitch(BridgeManager *bridgeManager, QObject *parent = nullptr);

    // The stored switch (absent: off).
    bool isEnabled() const;

    // Settings window: stores the switch; on starts the endpoint from the event loop and makes a key
    // once the keyring answers that it holds none (a key that cannot be stored shows as none); off
    // stops it now and keeps the key. Neither waits for the keyring.
    void setEnabled(bool enabled);
    // A new key replaces the stored one, without waiting for the keyring.
    void rotateKey();
    // The stored key, or none (also while the keyring has not answered yet).
    std::optional<QString> storedKey() const;
    // Runs `answered` once the keyring's answer about the key is in (at once when it is).
    void whenKeyAnswered(QObject *context, std::function<void()> answered);

    // Setup wizard: a new key, stored, handed out once for copying; fails when it cannot be made or
    // stored. Without waiting: `done` runs once, later, unless `context` has gone.
    void createKey(QObject *context, std::function<void(Result<QString>)> done);
    void deleteKey();
    // Stores the switch, then starts the endpoint on the bridge manager's behalf (from the event
    // loop) or stops it now, so that "off" holds before the next start.
    void apply(bool enabled);

Q_SIGNALS:
    // A key made by setEnabled() or rotateKey() is stored, or could not be.
    void keyChanged();

private:
    void startLater();

    QPointer<BridgeManager> m_bridgeManager;
};
