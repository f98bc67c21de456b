#pragma once
// The world of one wizard test: the bridge test environment (settings, home folder, in-memory
// secrets, empty registry), a relay stand-in the relay host points at, a private XDG config folder
// for the autostart entry, an empty backend store and a stopped inbound endpoint, and the account
// session and inbound switch the wizard is handed.

#include "backends/BackendConfigStore.h"
#include "core/BackendRegistry.h"
#include "detection/FrameworkDetector.h"
#include "inbound/MCPEndpoint.h"
#include "support/bridge/BridgeTestEnvironment.h"
#include "support/bridge/WindowServices.h"
#include "support/relay/RelayStandin.h"
#include "wizard/AgentConfigStep.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <memory>

class WizardFixture
{
public:
    // The agent step's detection then looks at an empty system and closed ports only.
    static void detectNothing()
    {
        AgentConfigStep::setDetectorFactoryForTesting([](QObject *parent) {
            auto *detector = new FrameworkDetector(parent);
            detector->systemRoot = QStringLiteral("/nonexistent-root");
            detector->openClawPort = detector->lettaPort = detector->ollamaPort = detector->lmStudioPort = 1;
            return detector;
        });
    }

    WizardFixture() : m_oldConfigHome(qgetenv("XDG_CONFIG_HOME"))
    {
        qputenv("XDG_CONFIG_HOME", m_configHome.path().toUtf8());
        relay.listen();
        env.settings().setValue(QStringLiteral("relayHost"), relay.host());
        BackendConfigStore::shared().configs.clear();
    }

    ~WizardFixture()
    {
        // Connection attempts started by registration end while their backends are still held.
        const bool settled = QTest::qWaitFor(
            [] {
                for (const AgentBackendPtr &backend : BackendRegistry::shared().backends()) {
                    if (backend->statePublisher()->state().kind == BackendConnectionState::Connecting)
                        return false;
                }
                return true;
            },
            5000);
        if (!settled)
            qWarning("Backends still connecting at the end of the test");
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_services.reset();
        MCPEndpoint::shared().stop();
        BackendConfigStore::shared().configs.clear();
        qputenv("XDG_CONFIG_HOME", m_oldConfigHome);
    }

    QString configHome() const { return m_configHome.path(); }

    // Made at the first call, for the bridge manager given then.
    WindowServices &services(BridgeManager *bridgeManager = nullptr)
    {
        if (!m_services)
            m_services = std::make_unique<WindowServices>(bridgeManager);
        return *m_services;
    }

    // Paths of every relay request so far, in order.
    QStringList relayPaths() const
    {
        QStringList paths;
        for (const auto &request : relay.requests())
            paths.append(request.path);
        return paths;
    }

    BridgeTestEnvironment env;
    RelayStandin relay;

private:
    std::unique_ptr<WindowServices> m_services;
    QTemporaryDir m_configHome;
    QByteArray m_oldConfigHome;
};

template <class T = QAbstractButton> T *child(QWidget *parent, const char *name)
{
    return parent->findChild<T *>(QLatin1String(name));
}

// Whether a widget would be seen, for widgets of a window that is shown.
inline bool shown(QWidget *widget)
{
    return widget && widget->isVisible();
}
