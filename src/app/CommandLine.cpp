/*
 * Judges the command line before the application object exists. A QCommandLineParser knows help,
 * version and, hidden from the help text, every Qt option in the two lists below, so those pass
 * while anything else fails to parse. outcome() sorts a parse into one of five cases, checked in
 * the order help, version, parse failure, stray positional argument, start.
 * answeredBeforeApplication and handle each build their own Parser from the same arguments, so
 * both reach the same case. Only handle prints: help and version go to standard output, everything
 * else to standard error.
 */
#include "app/CommandLine.h"

#include "core/RelayHost.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

// Flushed at once, so the text is out before the caller returns its exit code.
void print(FILE *stream, const QString &text)
{
    std::fputs(qUtf8Printable(text), stream);
    std::fflush(stream);
}

// The exit codes are filled in from CommandLine's own constants, so the help text and handle's
// return values come from the same numbers.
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
    // Without an application object qApp is null and the build number is left empty; an empty
    // default relay host is shown as a hint to set one in the settings.
    return QStringLiteral("%1 %2 (build %3)\nBuilt-in relay host: %4\n")
        .arg(QCoreApplication::applicationName(), QCoreApplication::applicationVersion(),
             qApp ? qApp->property("buildNumber").toString() : QString(),
             relayHost.isEmpty() ? QStringLiteral("none (set \"relayHost\" in the settings)") : relayHost);
}

// Qt's own options, taken by the application object (its documented ones, the X11 ones among them):
// known here so that a command line is judged before the application object, which opens the display.
constexpr const char *qtOptionsWithValue[] = {"platform",
                                              "platformpluginpath",
                                              "platformtheme",
                                              "plugin",
                                              "qmljsdebugger",
                                              "qwindowgeometry",
                                              "qwindowicon",
                                              "qwindowtitle",
                                              "session",
                                              "display",
                                              "geometry",
                                              "title",
                                              "icon",
                                              "name",
                                              "visual",
                                              "ncols",
                                              "im",
                                              "inputstyle",
                                              "style",
                                              "stylesheet"};
// These take no value. The options above consume the next argument, so "-platform xcb" leaves no
// "xcb" behind as a positional argument.
constexpr const char *qtFlags[] = {"reverse", "cmap",        "nograb",     "dograb",
                                   "sync",    "widgetcount", "testability"};

struct Parser
{
    QCommandLineParser parser;
    // Our own, so that no "--help-all" is offered: Qt's options are listed only by an application
    // object that opens a display.
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Displays help on commandline options.")};
    // Declared after parser, so parser is already constructed when this member initializer calls
    // addVersionOption on it.
    QCommandLineOption version = parser.addVersionOption();
    // Set by the constructor from parse(), which is false on an unknown option or a missing value.
    bool parsed = false;

    explicit Parser(const QStringList &arguments)
    {
        parser.setApplicationDescription(description());
        parser.addOption(help);
        // "-platform" is one option, as Qt reads it, not the letters p, l, a...
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        for (const char *name : qtOptionsWithValue) {
            QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
            option.setFlags(QCommandLineOption::HiddenFromHelp);
            parser.addOption(option);
        }
        for (const char *name : qtFlags) {
            QCommandLineOption option(QString::fromLatin1(name));
            option.setFlags(QCommandLineOption::HiddenFromHelp);
            parser.addOption(option);
        }
        // parse() rather than process(), so nothing is printed and the process does not end here.
        parsed = parser.parse(arguments);
    }
};

enum class Outcome { help, version, wrong, unexpected, start };

Outcome outcome(const Parser &command)
{
    // Help and version are looked at before the parse result, so either one wins even when other
    // arguments are given alongside it.
    if (command.parser.isSet(command.help))
        return Outcome::help;
    if (command.parser.isSet(command.version))
        return Outcome::version;
    if (!command.parsed)
        return Outcome::wrong;
    // The program takes no positional arguments, so any one is refused.
    if (!command.parser.positionalArguments().isEmpty())
        return Outcome::unexpected;
    return Outcome::start;
}

} // namespace

bool CommandLine::answeredBeforeApplication(const QStringList &arguments)
{
    // Builds a parser only to classify the arguments; nothing is printed.
    return outcome(Parser(arguments)) != Outcome::start;
}

std::optional<int> CommandLine::handle(const QStringList &arguments)
{
    const Parser command(arguments);
    const QCommandLineParser &parser = command.parser;
    switch (outcome(command)) {
    case Outcome::help:
        print(stdout, parser.helpText());
        return 0;
    case Outcome::version:
        print(stdout, versionText());
        return 0;
    case Outcome::wrong:
        // The parser's own error, for an unknown option for instance, followed by the full usage,
        // with exit code 2.
        print(stderr, parser.errorText() + QLatin1Char('\n') + parser.helpText());
        return usageExitCode;
    case Outcome::unexpected:
        // Only the first stray argument is named: with "foo bar", the message reports 'foo'.
        print(stderr,
              QStringLiteral("Unexpected argument '%1'.\n").arg(parser.positionalArguments().constFirst()) +
                  parser.helpText());
        return usageExitCode;
    case Outcome::start:
        break;
    }
    // No exit code here: the caller goes on to start the bridge.
    return std::nullopt;
}
