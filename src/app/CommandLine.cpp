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

bool CommandLine::answeredBeforeApplication(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const bool parsed = parser.parse(arguments);
    // Qt's own options are listed only by the application object that takes them.
    if (parser.isSet(QStringLiteral("help-all")))
        return false;
    return parser.isSet(help) || parser.isSet(version) || (parsed && !parser.positionalArguments().isEmpty());
}

std::optional<int> CommandLine::handle(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(description());
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();

    const bool parsed = parser.parse(arguments);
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
    if (!parsed) {
        print(stderr, parser.errorText() + QLatin1Char('\n') + parser.helpText());
        return usageExitCode;
    }
    if (!parser.positionalArguments().isEmpty()) {
        print(stderr,
              QStringLiteral("Unexpected argument '%1'.\n").arg(parser.positionalArguments().constFirst()) +
                  parser.helpText());
        return usageExitCode;
    }
    return std::nullopt;
}
