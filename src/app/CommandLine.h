#pragma once
// The program's command line: it takes no options of its own beyond help and version (Qt's own,
// such as -platform, are taken by the application object; "--help-all", which lists them, is not
// offered: only an application object with a display can).

#include <QStringList>

#include <optional>

namespace CommandLine {

// Exit codes besides 0.
inline constexpr int usageExitCode = 2;
// No Secret Service to keep the bridge's tokens (sysexits' EX_UNAVAILABLE).
inline constexpr int noSecretServiceExitCode = 69;

// Whether handle() answers `arguments` (the program's as given), which it does before the
// application object is made, with a QCoreApplication, so that no display is opened and nothing is
// left behind: help, version, or a command line that does not parse. Qt's own options pass (the
// application object takes them).
bool answeredBeforeApplication(const QStringList &arguments);

// Answers --help, --version (either wins over anything else given) and a wrong command line (the
// usage on standard error). Returns the exit code when the program should end here, none when it
// should start the bridge.
std::optional<int> handle(const QStringList &arguments);

} // namespace CommandLine
