#pragma once

// A fake openclaw command-line tool for tests, written into a temporary home directory.

#include <QDir>
#include <QFile>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>

// A fake openclaw tool: records each call's arguments (one per line) in calls/<n>, prints the
// prepared list output for "devices list" and, while NEEDS_LOGIN is set, fails as the tool does
// when node is only on the login PATH.
class FakeOpenClawTool
{
public:
    // The tool goes to <root>/<subdir>/openclaw; `root` defaults to a fresh temporary home.
    explicit FakeOpenClawTool(const QString &subdir = QStringLiteral("bin"), const QString &root = {})
    {
        const QString base = root.isEmpty() ? home.path() : root;
        QDir(base).mkpath(subdir + QStringLiteral("/calls"));
        dir = base + QLatin1Char('/') + subdir;
        path = dir + QStringLiteral("/openclaw");
        QFile script(path);
        script.open(QIODevice::WriteOnly);
        script.write("#!/bin/sh\n"
                     "dir=\"$(dirname \"$0\")\"\n"
                     "if [ -f \"$dir/needs-login\" ] && [ -z \"$FAKE_NODE_ON_PATH\" ]; then\n"
                     "  echo \"/usr/bin/env: 'node': No such file or directory\"; exit 127\n"
                     "fi\n"
                     "n=$(ls \"$dir/calls\" | wc -l)\n"
                     "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/calls/$n\"\n"
                     "if [ \"$1\" = devices ] && [ \"$2\" = list ]; then cat \"$dir/list-output\"; fi\n"
                     "if [ \"$1\" = devices ] && [ \"$2\" = approve ]; then echo \"Approved $3\"; fi\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The login shell's profile puts "node" on the PATH.
        QFile profile(home.path() + QStringLiteral("/.profile"));
        profile.open(QIODevice::WriteOnly);
        profile.write("export FAKE_NODE_ON_PATH=1\n");
    }

    void setListOutput(const QByteArray &output)
    {
        QFile file(dir + QStringLiteral("/list-output"));
        file.open(QIODevice::WriteOnly);
        file.write(output);
    }
    void setNeedsLogin()
    {
        QFile file(dir + QStringLiteral("/needs-login"));
        file.open(QIODevice::WriteOnly);
    }

    QList<QStringList> calls() const
    {
        QList<QStringList> result;
        for (int i = 0;; ++i) {
            QFile file(dir + QStringLiteral("/calls/") + QString::number(i));
            if (!file.open(QIODevice::ReadOnly))
                return result;
            QStringList arguments = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
            arguments.removeLast();
            result.append(arguments);
        }
    }

    QTemporaryDir home;
    QString dir;
    QString path;
};
