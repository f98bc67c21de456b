#pragma once
// The program's command line: it takes no options of its own beyond help and version (Qt's own,
// such as -platform, are taken by the application object before this sees the arguments).

#include <QStringList>

#include <optional>

namespace CommandLine {

// Exit codes besides 0.
inline constexpr int usageExitCode = 2;
// No Secret Service to keep the bridge's tokens (sysexits' EX_UNAVAILABLE).
inline constexpr int noSecretServiceExitCode = 69;

// Answers --help, --version and a wrong command line (the usage on standard error). Returns the exit
// code when the program should end here, none when it should start the bridge.
std::optional<int> handle(const QStringList &arguments);

} // namespace CommandLine
