#pragma once

// The person's settings as one JSON object on disk (key → value), so that value types survive
// restarts and a person can read and edit the file. Writes are atomic and private (0600); a file that
// cannot be read is moved aside, never silently overwritten. Each scalar setting has a typed accessor
// that carries its default (the table in StoredNames.h); consumers follow changes through
// valueChanged() rather than being told by the window that stored them.

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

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

    // Typed settings. Each getter gives the stored value when it has the right type, else the
    // default; an optional getter has no default. Setters write through like setValue().
    std::optional<QString> relayHost() const;
    // The name the companion apps show; storedBridgeName() is none until one has been stored.
    QString bridgeName() const;
    std::optional<QString> storedBridgeName() const;
    bool setBridgeName(const QString &name);
    std::optional<QString> bridgeId() const;
    bool setBridgeId(const QString &id);
    bool bridgeEnabled() const;
    bool setBridgeEnabled(bool enabled);
    // Empty when none is stored.
    QString accountEmail() const;
    bool setAccountEmail(const QString &email);
    std::optional<QString> openClawEndpoint() const;
    bool setOpenClawEndpoint(const QString &endpoint);
    bool memorySyncEnabled() const;
    bool setMemorySyncEnabled(bool enabled);
    bool kioskModeEnabled() const;
    bool setKioskModeEnabled(bool enabled);
    bool hasSeenKioskModeNudge() const;
    bool setHasSeenKioskModeNudge(bool seen);
    bool startAtLogin() const;
    bool setStartAtLogin(bool enabled);
    QString activePersonalityId() const;
    bool inboundMCPEnabled() const;
    bool setInboundMCPEnabled(bool enabled);
    bool inboundMCPSilenceAll() const;
    bool setInboundMCPSilenceAll(bool silenced);
    QString inboundMCPAllowedWebOrigin() const;
    // A stored number outside 1..1,000,000 gives the default.
    int inboundMCPMaxConnections() const;
    bool allowPersonalityHints() const;
    bool setAllowPersonalityHints(bool allow);

    // While one is alive, a write that fails is handed to it instead of being logged as a warning:
    // for writes a peer can repeat without end, whose warnings the caller counts rather than logs
    // each. Main thread only; they nest.
    class FailedWritesTo
    {
    public:
        explicit FailedWritesTo(std::function<void(const QString &line)> report);
        ~FailedWritesTo();
        FailedWritesTo(const FailedWritesTo &) = delete;
        FailedWritesTo &operator=(const FailedWritesTo &) = delete;

    private:
        std::function<void(const QString &)> m_report;
        const std::function<void(const QString &)> *m_previous;
    };

Q_SIGNALS:
    void valueChanged(const QString &key);

private:
    std::optional<QString> optionalString(const QString &key) const;
    void removeUnfinishedWrites();
    void load();
    void warnOfMistypedValues() const;
    // True when `key` holds a value of the wrong type whose default `value` is.
    bool holdsMistypedValue(const QString &key, const QJsonValue &value) const;
    bool save();

    QString m_path;
    QJsonObject m_values;
};
