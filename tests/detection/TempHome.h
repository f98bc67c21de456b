/*
 * Gives each test its own home folder: construction points HOME at a fresh temporary directory,
 * destruction restores the earlier value, and the helpers read and write the configuration file
 * below it.
 */
#pragma once

// A temporary home folder that HOME points at while it lives, with the OpenClaw configuration
// file inside it.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

class TempHome
{
public:
    // m_dir is declared before m_previous, so the directory already exists when HOME is saved and
    // replaced; the destructor body runs before m_dir is removed.
    TempHome() : m_previous(qgetenv("HOME")) { qputenv("HOME", m_dir.path().toLocal8Bit()); }
    ~TempHome() { qputenv("HOME", m_previous); }

    bool isValid() const { return m_dir.isValid(); }
    QString path(const QString &relative = QString()) const
    {
        return relative.isEmpty() ? m_dir.path() : m_dir.path() + QLatin1Char('/') + relative;
    }
    QString configPath() const { return path(QStringLiteral(".openclaw/openclaw.json")); }

    bool writeConfig(const QByteArray &text) const
    {
        QFile file(configPath());
        // The folder is made before the file is opened, and a short write counts as failure.
        return QDir(m_dir.path()).mkpath(QStringLiteral(".openclaw")) && file.open(QIODevice::WriteOnly) &&
               file.write(text) == text.size();
    }

    QByteArray readConfig() const
    {
        QFile file(configPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
};
