#pragma once
// Finds and runs the openclaw command-line tool. Arguments go to the program as a list (or through a
// login shell that only forwards them), so no path or value is ever parsed by a shell.

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QObject;

class OpenClawCLI
{
public:
    // Where the tool is installed on Linux: /usr/local/bin, /usr/bin, ~/.local/bin,
    // ~/.npm-global/bin, ~/.openclaw/bin (each followed by "/openclaw"), in this order.
    static QStringList candidatePaths(const QString &homeDir);
    // The first candidate that is an executable file; none when the tool is not installed.
    static std::optional<QString> locate();
    static std::optional<QString> locate(const QStringList &candidates);

    // The program and arguments actually started: the tool itself, or
    // /bin/sh -l -c 'exec "$0" "$@"' <tool> <arguments...> so that the login profile sets PATH.
    static QString program(const QString &toolPath, bool useLoginShell);
    static QStringList processArguments(const QString &toolPath, const QStringList &arguments,
                                        bool useLoginShell);

    // Runs the tool with standard error joined into standard output. `completion` runs once on the
    // main thread with the trimmed output, or none when the launch failed or the output is empty or
    // not UTF-8. The process is a child of `context` and dies with it.
    static void run(const QString &toolPath, const QStringList &arguments, bool useLoginShell,
                    QObject *context, std::function<void(std::optional<QString>)> completion);
};
