#include "app/CommandLine.h"

#include "core/RelayHost.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

void print(FILE *stream, const QString &text)
{
    std::fputs(qUtf8Printable(text), stream);
    std::fflush(stream);
}

QString description()
{
    return QStringLiteral(
               "A tray service that links your companion apps, through the relay service, with the AI\n"
               "agents on this machine. Without options it starts the bridge (a second start brings the\n"
               "running copy forward and ends). On the first start the setup wizard opens.\n"
               "\n"
               "Settings: $XDG_CONFIG_HOME/olvara-bridge/settings.json (~/.config/olvara-bridge/).\n"
               "Secrets: the desktop's Secret Service (gnome-keyring, KeePassXC, KWallet, ...).\n"
               "Log: standard error; QT_LOGGING_RULES=\"chat.olvara.bridge.*.debug=true\" adds debug lines.\n"
               "Exit codes: 0; %1 for a wrong command line; %2 without a Secret Service.")
        .arg(CommandLine::usageExitCode)
        .arg(CommandLine::noSecretServiceExitCode);
}

QString versionText()
{
    const QString relayHost = RelayHost::defaultHost();
    return QStringLiteral("%1 %2 (build %3)\nBuilt-in relay host: %4\n")
        .arg(QCoreApplication::applicationName(), QCoreApplication::applicationVersion(),
             qApp ? qApp->property("buildNumber").toString() : QString(),
             relayHost.isEmpty() ? QStringLiteral("none (set \"relayHost\" in the settings)") : relayHost);
}

} // namespace

std::optional<int> CommandLine::handle(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(description());
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();

    if (!parser.parse(arguments)) {
        print(stderr, parser.errorText() + QLatin1Char('\n') + parser.helpText());
        return usageExitCode;
    }
    if (!parser.positionalArguments().isEmpty()) {
        print(stderr,
              QStringLiteral("Unexpected argument '%1'.\n").arg(parser.positionalArguments().constFirst()) +
                  parser.helpText());
        return usageExitCode;
    }
    if (parser.isSet(QStringLiteral("help-all")))
        parser.process(arguments); // prints Qt's own options too, and ends the program
    if (parser.isSet(help)) {
        print(stdout, parser.helpText());
        return 0;
    }
    if (parser.isSet(version)) {
        print(stdout, versionText());
        return 0;
    }
    return std::nullopt;
}
