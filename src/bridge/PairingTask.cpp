/*
 * Runs one pairing as a chain of asynchronous relay calls: an optional code request, then
 * verification of the code, then the injected store. The chain ends in a single finished signal
 * followed by self-deletion. Each callback reaches the task through a QPointer and does nothing if
 * the task has been destroyed in the meantime.
 */
#include "bridge/PairingTask.h"

#include "core/RelayAuthService.h"

#include <QPointer>

PairingTask::PairingTask(RelayAuthService &auth, Store store, const QString &bridgeName, QObject *parent)
    : QObject(parent), m_auth(auth), m_store(std::move(store)), m_bridgeName(bridgeName)
{
}

void PairingTask::startAutomatic(const QString &relayToken)
{
    QPointer<PairingTask> self(this);
    m_auth.requestPairingCode(relayToken, [self](Result<RelayAuthService::PairResponse> reply) {
        if (!self)
            return;
        if (!reply.isOk()) {
            // If the code request fails, the outcome has an empty pairing code and an empty bridge
            // id.
            self->finish({reply.error().description(), QString(), QString()});
            return;
        }
        // The code is kept before verification so that later outcomes and pairingCode() carry it;
        // manual pairing leaves it empty.
        self->m_pairingCode = reply.value().code;
        self->verify(self->m_pairingCode);
    });
}

void PairingTask::startManual(const QString &code)
{
    verify(code);
}

void PairingTask::verify(const QString &code)
{
    QPointer<PairingTask> self(this);
    m_auth.verifyPairing(code, m_bridgeName, [self](Result<RelayAuthService::PairVerifyResponse> reply) {
        if (!self)
            return;
        if (!reply.isOk()) {
            self->finish({reply.error().description(), self->m_pairingCode, QString()});
            return;
        }
        const auto &paired = reply.value();
        self->m_store(paired.bridgeToken, paired.bridgeId, self->m_bridgeName,
                      [self, bridgeId = paired.bridgeId](const Result<void> &stored) {
                          if (!self)
                              return;
                          // A failed store still reports the bridge id the relay returned,
                          // together with the error text.
                          self->finish(
                              {stored.isOk() ? std::nullopt : std::optional(stored.error().description()),
                               self->m_pairingCode, bridgeId});
                      });
    });
}

void PairingTask::finish(const Outcome &outcome)
{
    Q_EMIT finished(outcome);
    // deleteLater() comes after the emit, so slots can still use the task.
    deleteLater();
}
