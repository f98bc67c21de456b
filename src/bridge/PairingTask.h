#pragma once
// One pairing of this machine with the relay account, run by the account session on behalf of the
// phone pairing step but not owned by it: it finishes and stores the bridge token even when the step
// or the wizard has gone. Automatic pairing requests a code with the account token, then verifies
// it; manual pairing verifies a code typed by the person.

#include "platform/Error.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class RelayAuthService;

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
    // Stores what the relay returned (bridge token, bridge id, bridge name) and then runs the
    // completion once; a failure ends the pairing with its text.
    using Store = std::function<void(const QString &, const QString &, const QString &,
                                     std::function<void(Result<void>)>)>;

    PairingTask(RelayAuthService &auth, Store store, const QString &bridgeName, QObject *parent = nullptr);

    // Each task runs one of these, once.
    void startAutomatic(const QString &relayToken);
    void startManual(const QString &code);

    // The code obtained so far by automatic pairing.
    QString pairingCode() const { return m_pairingCode; }

Q_SIGNALS:
    // Once, after the result is stored; the task deletes itself afterwards.
    void finished(const PairingTask::Outcome &outcome);

private:
    void verify(const QString &code);
    void finish(const Outcome &outcome);

    RelayAuthService &m_auth;
    Store m_store;
    QString m_bridgeName;
    QString m_pairingCode;
};

Q_DECLARE_METATYPE(PairingTask::Outcome)
