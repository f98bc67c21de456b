/*
 * Turns the inbound MCP switch into writes to the shared settings, starts and stops of the shared
 * endpoint, and calls on the shared key manager. Every start is queued to the event loop under the
 * bridge manager, while a stop happens in the caller's frame. Key work uses the key manager's
 * asynchronous lookup and store: setEnabled() and rotateKey() report through keyChanged, and
 * createKey() reports through its own callback.
 */
#include "bridge/InboundSwitch.h"

#include "bridge/BridgeManager.h"
#include "bridge/InboundStartup.h"
#include "inbound/MCPAPIKeyManager.h"
#include "inbound/MCPEndpoint.h"
#include "platform/Logging.h"
#include "platform/Settings.h"

#include <QTimer>

// The manager is held through a QPointer, so a queued start can notice that it has been destroyed.
InboundSwitch::InboundSwitch(BridgeManager *bridgeManager, QObject *parent)
    : QObject(parent), m_bridgeManager(bridgeManager)
{
}

bool InboundSwitch::isEnabled() const
{
    return Settings::shared().inboundMCPEnabled();
}

void InboundSwitch::setEnabled(bool enabled)
{
    // The switch is stored first in both directions; switching off then stops the endpoint and
    // leaves the key in the keyring.
    Settings::shared().setInboundMCPEnabled(enabled);
    if (!enabled) {
        MCPEndpoint::shared().stop();
        return;
    }
    // Only a key the keyring says it does not have is made anew: a locked keyring, one not running
    // or not answering, may hold the key the agents use.
    MCPAPIKeyManager::shared().whenAnswered(this, [this](const SecretStore::Lookup &answer) {
        if (answer.status == SecretStore::Status::NotFound)
            rotateKey();
    });
    // This is queued separately from the key lookup above, so the start does not wait for the
    // keyring's answer.
    startLater();
}

void InboundSwitch::rotateKey()
{
    // makeKey() can come back empty; in that case nothing is stored and keyChanged is not emitted.
    const std::optional<QString> key = MCPAPIKeyManager::makeKey();
    if (!key)
        return;
    // The store's result is ignored, so keyChanged fires whether the store succeeded or failed.
    MCPAPIKeyManager::shared().storeKeyLater(*key, this,
                                             [this](const Result<void> &) { Q_EMIT keyChanged(); });
}

std::optional<QString> InboundSwitch::storedKey() const
{
    // Reads whatever the key manager currently holds, without waiting for the keyring.
    return MCPAPIKeyManager::shared().readKey();
}

void InboundSwitch::whenKeyAnswered(QObject *context, std::function<void()> answered)
{
    // The lookup itself is dropped here; callers learn only that an answer has arrived.
    MCPAPIKeyManager::shared().whenAnswered(
        context, [answered = std::move(answered)](const SecretStore::Lookup &) { answered(); });
}

void InboundSwitch::createKey(QObject *context, std::function<void(Result<QString>)> done)
{
    const std::optional<QString> key = MCPAPIKeyManager::makeKey();
    // finish dereferences key only on success, and the no-key path always passes it a failure, so
    // an empty key is never read.
    const auto finish = [key, done](const Result<void> &stored) {
        if (!stored.isOk()) {
            qCWarning(lcMCPAPIKeyManager, "Inbound API key could not be stored: %s",
                      qUtf8Printable(stored.error().description()));
            done(Result<QString>::failure(stored.error()));
            return;
        }
        done(Result<QString>::ok(*key));
    };
    if (!key) {
        // Even when no key could be made, done runs later from the event loop, never inside
        // createKey(), and is skipped if context has gone.
        QTimer::singleShot(0, context, [finish] {
            finish(Result<void>::failure(MCPAPIKeyManager::KeychainError::encoding()));
        });
        return;
    }
    MCPAPIKeyManager::shared().storeKeyLater(*key, context, finish);
}

void InboundSwitch::deleteKey()
{
    MCPAPIKeyManager::shared().deleteKey();
}

void InboundSwitch::apply(bool enabled)
{
    // This works like setEnabled() but does not look up or create a key.
    Settings::shared().setInboundMCPEnabled(enabled);
    if (enabled)
        startLater();
    else
        MCPEndpoint::shared().stop();
}

void InboundSwitch::startLater()
{
    // From the event loop, so that the switch returns at once; on the bridge manager's behalf, so
    // that closing a window does not stop it.
    const QPointer<BridgeManager> bridge = m_bridgeManager;
    // If the bridge manager has been destroyed, nothing is started.
    if (bridge)
        QTimer::singleShot(0, bridge, [bridge] { startInboundMCP(bridge); });
}
