#pragma once
// One pairing of this machine with the relay account, run on behalf of the phone pairing step but
// not owned by it: it finishes and stores the bridge token even when the step or the wizard has
// gone. Automatic pairing (request a code with the account token, then verify it) runs at most
// once at a time; manual pairing verifies a code typed by the person.

#include "core/StoredNames.h"
#include "platform/Error.h"

#include <QObject>
#include <QString>

#include <optional>

class PairingTask : public QObject
{
    Q_OBJECT
public:
    struct Outcome
    {
        std::optional<QString> errorMessage; // none: paired and stored
        QString pairingCode;                 // automatic pairing: the code the relay issued
        QString bridgeId;
    };

    static inline const QString bridgeTokenKey = SecretName::bridgeToken;
    static inline const QString bridgeNameKey = SettingsKey::bridgeName;
    static inline const QString bridgeIdKey = SettingsKey::bridgeId;

    // The automatic pairing in flight, if any.
    static PairingTask *runningAutomatic();
    // Starts automatic pairing; returns the one already running instead of starting another.
    static PairingTask *startAutomatic(const QString &relayToken, const QString &bridgeName);
    static PairingTask *startManual(const QString &code, const QString &bridgeName);

    // Saves the bridge token, then the bridge's name and id. A token that cannot be saved stores
    // nothing and fails, so that the relay's token is never lost without a word.
    static Result<void> storePairing(const QString &bridgeToken, const QString &bridgeId,
                                     const QString &bridgeName);

    // The code obtained so far by automatic pairing.
    QString pairingCode() const { return m_pairingCode; }

Q_SIGNALS:
    // Once, after the result is stored; the task deletes itself afterwards.
    void finished(const PairingTask::Outcome &outcome);

private:
    explicit PairingTask(const QString &bridgeName);
    void verify(const QString &code);
    void finish(const Outcome &outcome);

    QString m_bridgeName;
    QString m_pairingCode;
};
