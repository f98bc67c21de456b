#pragma once

// The person's settings as one JSON object on disk (key → value), so that value types survive
// restarts and a person can read and edit the file. Writes are atomic and private (0600); a file that
// cannot be read is moved aside, never silently overwritten.

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

class Settings : public QObject
{
    Q_OBJECT
public:
    // `$XDG_CONFIG_HOME/olvara-bridge/settings.json`.
    static Settings &shared();
    static QString defaultPath();
    // Tests swap in their own store (nullptr restores the default one).
    static void setSharedForTesting(Settings *settings);

    explicit Settings(const QString &path, QObject *parent = nullptr);

    QString path() const { return m_path; }

    QJsonValue value(const QString &key) const;
    bool contains(const QString &key) const;
    bool boolValue(const QString &key, bool defaultValue = false) const;
    QString stringValue(const QString &key, const QString &defaultValue = {}) const;
    double doubleValue(const QString &key, double defaultValue = 0) const;

    // Writes through at once; returns false when the file could not be written (the value is still
    // kept in memory for this run).
    bool setValue(const QString &key, const QJsonValue &value);
    bool remove(const QString &key);

Q_SIGNALS:
    void valueChanged(const QString &key);

private:
    void load();
    bool save();

    QString m_path;
    QJsonObject m_values;
};
