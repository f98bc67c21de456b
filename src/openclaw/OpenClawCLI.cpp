/*
 * Finds the openclaw tool among fixed install locations and runs it asynchronously. program() and
 * processArguments() together choose between starting the tool directly and going through /bin/sh
 * as a login shell. run() builds a QProcess under the caller's context from them, then reports the
 * decoded output once, whichever of the process signals fires first.
 */
#include "openclaw/OpenClawCLI.h"

#include "platform/DescriptorLimit.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>

QStringList OpenClawCLI::candidatePaths(const QString &homeDir)
{
    return {
        QStringLiteral("/usr/local/bin/openclaw"),
        QStringLiteral("/usr/bin/openclaw"),
        homeDir + QStringLiteral("/.local/bin/openclaw"),
        homeDir + QStringLiteral("/.npm-global/bin/openclaw"),
        homeDir + QStringLiteral("/.openclaw/bin/openclaw"),
    };
}

std::optional<QString> OpenClawCLI::locate()
{
    return locate(candidatePaths(QDir::homePath()));
}

std::optional<QString> OpenClawCLI::locate(const QStringList &candidates)
{
    for (const QString &path : candidates) {
        const QFileInfo info(path);
        // The first match wins, so system paths take precedence over home ones; directories and
        // non-executable files are skipped.
        if (info.isFile() && info.isExecutable())
            return path;
    }
    return std::nullopt;
}

QString OpenClawCLI::program(const QString &toolPath, bool useLoginShell)
{
    return useLoginShell ? QStringLiteral("/bin/sh") : toolPath;
}

QStringList OpenClawCLI::processArguments(const QString &toolPath, const QStringList &arguments,
                                          bool useLoginShell)
{
    if (!useLoginShell)
        return arguments;
    // The script is fixed; the path and every argument arrive as positional parameters, which the
    // shell passes on without parsing them.
    QStringList shellArguments{QStringLiteral("-l"), QStringLiteral("-c"),
                               QStringLiteral("exec \"$0\" \"$@\""), toolPath};
    shellArguments += arguments;
    return shellArguments;
}

void OpenClawCLI::run(const QString &toolPath, const QStringList &arguments, bool useLoginShell,
                      QObject *context, std::function<void(std::optional<QString>)> completion)
{
    auto *process = new QProcess(context);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setProgram(program(toolPath, useLoginShell));
    process->setArguments(processArguments(toolPath, arguments, useLoginShell));
    DescriptorLimit::keepOriginalInChild(*process);
    // Both errorOccurred and finished can fire for one process, as after a crash. The shared flag
    // makes completion and deleteLater happen exactly once.
    auto done = std::make_shared<bool>(false);
    auto finish = [process, done, completion = std::move(completion)](bool started) {
        if (*done)
            return;
        *done = true;
        std::optional<QString> output;
        if (started) {
            const QByteArray bytes = process->readAll();
            QStringDecoder decoder(QStringDecoder::Utf8);
            const QString text = decoder.decode(bytes);
            // Invalid UTF-8 or whitespace-only output gives none; "  ok\n" gives "ok".
            if (!decoder.hasError() && !text.trimmed().isEmpty())
                output = text.trimmed();
        }
        process->deleteLater();
        completion(output);
    };
    QObject::connect(process, &QProcess::finished, process, [finish]() { finish(true); });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, finish](QProcess::ProcessError error) {
                         // A failed launch has no output to read. Other errors report only once
                         // the process has stopped; otherwise the later finished signal reports.
                         if (error == QProcess::FailedToStart)
                             finish(false);
                         else if (process->state() == QProcess::NotRunning)
                             finish(true);
                     });
    process->start();
}
