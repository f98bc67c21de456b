// Serves the real inbound endpoint on a free loopback port with the real agent tools, asking in the
// real permission prompt. Prints "PORT <n>" when listening, "PROMPT" when a prompt opens, then, in
// the mode "quit", asks the application to quit as the tray's Quit does; in the mode "signal" it
// waits for the test's signal. Arguments: <mode> <settings file> <API key>.

#include "inbound/AgentPermissionStore.h"
#include "inbound/AgentTools.h"
#include "inbound/MCPAPIKeyManager.h"
#include "inbound/MCPEndpoint.h"
#include "inbound/MCPToolRegistry.h"
#include "inbound/OlvaraMCPDispatcher.h"
#include "menubar/PermissionPromptDialog.h"
#include "platform/AppLifecycle.h"
#include "platform/MemorySecretStore.h"
#include "platform/Settings.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const QStringList args = app.arguments();
    if (args.size() != 4)
        return 2;
    const QString mode = args[1];

    AppLifecycle lifecycle;
    Settings settings(args[2]);
    Settings::setSharedForTesting(&settings);
    MemorySecretStore secrets;
    MCPAPIKeyManager keys(&secrets);
    if (!keys.storeKey(args[3]).isOk())
        return 3;

    MCPToolRegistry registry;
    for (const auto &tool : makeAgentTools(RelaySender(), [] { return QList<ConnectedSurface>(); }))
        registry.registerTool(tool);
    AgentPermissionStore permissions(&settings);
    auto *prompt = new PermissionPromptDialog(&app);
    permissions.setPrompter(prompt);
    QObject::connect(prompt, &PermissionPromptDialog::promptOpened, &app, [mode] {
        std::printf("PROMPT\n");
        std::fflush(stdout);
        if (mode == QLatin1String("quit"))
            QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
    });

    MCPEndpoint endpoint;
    endpoint.setKeyManager(&keys);
    endpoint.configure(0, std::make_shared<OlvaraMCPDispatcher>(registry, permissions, &settings));
    if (!endpoint.start().isOk())
        return 4;
    std::printf("PORT %u\n", unsigned(endpoint.listeningPort()));
    std::fflush(stdout);

    const int code = app.exec();
    Settings::setSharedForTesting(nullptr);
    return code;
}
