#include "app/AppDelegate.h"

#include "bridge/BridgeManager.h"
#include "core/KeychainManager.h"
#include "platform/Logging.h"
#include "platform/SecretStore.h"
#include "platform/StoredNames.h"

AppDelegate::AppDelegate(MenuBarFactory menuBarFactory, QObject *parent)
    : QObject(parent), m_menuBarFactory(std::move(menuBarFactory))
{
}

void AppDelegate::applicationDidFinishLaunching()
{
    qCInfo(lcApp, "Olvara Bridge launching");

    // Constructing it restores and applies the enable switch, which already starts the bridge once.
    m_bridgeManager = new BridgeManager(this);

    if (m_menuBarFactory) {
        m_menuBar = m_menuBarFactory(m_bridgeManager);
        if (m_menuBar.controller)
            m_menuBar.controller->setParent(this);
    }

    // Any stored text counts, an empty one too: the wizard opens by itself only until pairing.
    // A keyring that cannot be read (locked, not running, not answering) may well hold a token: the
    // bridge manager starts once it can be read, and pairing again is not asked for.
    // Read without waiting: the tray is up meanwhile, whenever the keyring answers.
    SecretStore::shared().lookupLater(SecretName::bridgeToken, QString(), this,
                                      [this](const SecretStore::Lookup &token) {
                                          if (token.found()) {
                                              m_bridgeManager->start();
                                          } else if (token.status == SecretStore::Status::Unavailable) {
                                              qCInfo(lcApp, "The bridge token cannot be read yet — the "
                                                            "setup wizard does not open");
                                          } else if (m_menuBar.showSetupWizard) {
                                              m_menuBar.showSetupWizard();
                                          } else {
                                              qCInfo(lcApp, "No bridge token — the setup wizard would open "
                                                            "here (no menu bar in this build)");
                                          }
                                      });
}

void AppDelegate::applicationWillTerminate()
{
    qCInfo(lcApp, "Olvara Bridge terminating");
}

void AppDelegate::applicationShouldHandleReopen()
{
    if (!m_bridgeManager)
        return; // still launching: what it opens by itself is shown anyway
    const bool paired = bool(KeychainManager::shared().load(SecretName::bridgeToken));
    const auto &show = paired ? m_menuBar.showSettings : m_menuBar.showSetupWizard;
    if (show)
        show();
}
