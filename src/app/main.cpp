// Process entry of Olvara Bridge: a tray service without a main window.

#include "app/AppDelegate.h"
#include "app/CommandLine.h"
#include "app/ScreenColormap.h"
#include "app/SecretServiceCheck.h"
#include "bridge/AccountSession.h"
#include "bridge/InboundSwitch.h"
#include "core/KeychainManager.h"
#include "core/RelayAuthService.h"
#include "inbound/AgentPermissionStore.h"
#include "menubar/MenuBarController.h"
#include "menubar/PermissionPromptDialog.h"
#include "platform/AppLifecycle.h"
#include "platform/DescriptorLimit.h"
#include "platform/Logging.h"
#include "platform/SingleInstance.h"
#include "wizard/SetupWizardView.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#ifndef OLVARA_APP_VERSION
#define OLVARA_APP_VERSION "0.1.0"
#endif
#ifndef OLVARA_BUILD_NUMBER
#define OLVARA_BUILD_NUMBER "1"
#endif

namespace {

bool headless()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

// Told in a window on a desktop (the log is seldom read there), which closes itself and lets the
// launch go on when a provider starts after all; the program ends when the person closes it.
void tellInAWindow(const SecretServiceCheck::Missing &missing, std::function<void()> launch)
{
    auto *box = new QMessageBox(QMessageBox::Critical, QApplication::applicationName(),
                                QStringLiteral("Olvara Bridge cannot start: %1.").arg(missing.what));
    box->setInformativeText(QStringLiteral("To fix it, %1.").arg(missing.how));
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box,
                     [] { QCoreApplication::exit(CommandLine::noSecretServiceExitCode); });
    SecretServiceCheck::whenProviderAppears(box, [box, launch = std::move(launch)] {
        QObject::disconnect(box, &QMessageBox::finished, nullptr, nullptr);
        box->close();
        launch();
    });
    box->open();
}

void name(QCoreApplication &app)
{
    QCoreApplication::setApplicationName(QStringLiteral("Olvara Bridge"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("olvara.chat"));
    QCoreApplication::setApplicationVersion(QStringLiteral(OLVARA_APP_VERSION));
    app.setProperty("buildNumber", QStringLiteral(OLVARA_BUILD_NUMBER));
}

} // namespace

int main(int argc, char *argv[])
{
    // Help, version and a wrong command line need no display: answered before one is opened (a
    // stale DISPLAY would end the program) or a runtime folder made.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (CommandLine::answeredBeforeApplication(arguments)) {
        QCoreApplication app(argc, argv);
        name(app);
        return CommandLine::handle(QCoreApplication::arguments()).value_or(0);
    }

    // Each connection to the inbound endpoint takes an open file; the soft limit is often far below
    // what the system allows.
    DescriptorLimit::raiseToHard();

    // Without a display the service still runs (servers, CI): Qt's offscreen platform stands in.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    name(app);
    QApplication::setQuitOnLastWindowClosed(false);
    ScreenColormap::install(&app);

    // A second launch (from the application menu, say) brings the running copy forward and ends.
    SingleInstance instance(QStringLiteral("olvara-bridge"));
    if (!instance.claim())
        return 0;

    AppLifecycle lifecycle;

    // Sensitive inbound tools ask the person in a dialog.
    AgentPermissionStore::shared().setPrompter(new PermissionPromptDialog(&app));

    AppDelegate delegate([&app](BridgeManager *bridgeManager) {
        // The account and the inbound switch live as long as the process; the windows only show them.
        auto *accountSession =
            new AccountSession(RelayAuthService::shared(), KeychainManager::shared(), &app);
        auto *inboundSwitch = new InboundSwitch(bridgeManager, &app);
        auto *controller = new MenuBarController(
            bridgeManager, *accountSession, *inboundSwitch,
            [accountSession, inboundSwitch](BridgeManager *manager,
                                            std::function<void()> onComplete) -> QDialog * {
                return new SetupWizardView(manager, *accountSession, *inboundSwitch, std::move(onComplete));
            });
        return AppDelegate::MenuBar{controller, [controller] { controller->showSetupWizard(); },
                                    [controller] { controller->showAgentBackendSettings(); }};
    });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    QObject::connect(&instance, &SingleInstance::activationRequested, &delegate,
                     &AppDelegate::applicationShouldHandleReopen);
    // The one place where the bridge starts a Secret Service the bus can start on demand: its reads
    // never do.
    const auto launch = [&delegate] {
        SecretServiceCheck::startProvider(&delegate, std::chrono::seconds(5), [&delegate] {
            QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
        });
    };

    // Checked before anything reads a secret: without a Secret Service every read fails on its own.
    if (const auto missing = SecretServiceCheck::missing()) {
        qCCritical(lcApp, "%s", qUtf8Printable(missing->line()));
        if (headless())
            return CommandLine::noSecretServiceExitCode;
        tellInAWindow(*missing, launch);
    } else {
        launch();
    }

    return app.exec();
}
