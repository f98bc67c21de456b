/*
 * Runs one pairing with the relay through RelayAuthService callbacks. Automatic pairing requests a
 * code with the account's relay token and then verifies it; manual pairing verifies a given code.
 * Every path ends in finish, which frees the automatic-task slot if this task holds it, emits
 * finished once and schedules the task's deletion. Each callback holds a QPointer to the task, so
 * a reply that arrives after the task is gone is ignored. On success, the bridge token goes into
 * the keychain and the bridge name and id into settings before finished is emitted.
 */
#include "wizard/PairingTask.h"

#include "core/KeychainManager.h"
#include "core/RelayAuthService.h"
#include "platform/Logging.h"
#include "platform/Settings.h"

#include <QPointer>

namespace {

// A single process-wide slot for the automatic task. The QPointer empties itself if the task is
// deleted.
QPointer<PairingTask> &runningAutomaticTask()
{
    static QPointer<PairingTask> task;
    return task;
}

const QString tokenNotSavedMessage =
    QStringLiteral("Paired, but the bridge token could not be saved in the keyring. Please try again.");

} // namespace

PairingTask::PairingTask(const QString &bridgeName) : m_bridgeName(bridgeName) {}

PairingTask *PairingTask::runningAutomatic()
{
    return runningAutomaticTask().data();
}

PairingTask *PairingTask::startAutomatic(const QString &relayToken, const QString &bridgeName)
{
    // A second call while one is running returns that same task, so the caller can connect to its
    // finished signal.
    if (PairingTask *running = runningAutomatic())
        return running;
    auto *task = new PairingTask(bridgeName);
    // The task is registered before the request goes out, so a call made while the reply is
    // pending finds it.
    runningAutomaticTask() = task;
    QPointer<PairingTask> self(task);
    RelayAuthService::shared().requestPairingCode(
        relayToken, [self](Result<RelayAuthService::PairResponse> reply) {
            if (!self)
                return;
            if (!reply.isOk()) {
                // The request failed before any code existed, so the outcome carries an empty
                // pairing code and bridge id.
                self->finish({reply.error().description(), QString(), QString()});
                return;
            }
            self->m_pairingCode = reply.value().code;
            self->verify(self->m_pairingCode);
        });
    return task;
}

PairingTask *PairingTask::startManual(const QString &code, const QString &bridgeName)
{
    auto *task = new PairingTask(bridgeName);
    // Manual tasks never take the automatic slot, and their m_pairingCode stays empty.
    task->verify(code);
    return task;
}

void PairingTask::verify(const QString &code)
{
    QPointer<PairingTask> self(this);
    RelayAuthService::shared().verifyPairing(
        code, m_bridgeName, [self](Result<RelayAuthService::PairVerifyResponse> reply) {
            if (!self)
                return;
            if (!reply.isOk()) {
                self->finish({reply.error().description(), self->m_pairingCode, QString()});
                return;
            }
            const auto &paired = reply.value();
            const Result<void> stored = storePairing(paired.bridgeToken, paired.bridgeId, self->m_bridgeName);
            if (!stored.isOk()) {
                // Even when storage fails, the outcome still reports the bridge id the relay
                // returned.
                self->finish({stored.error().description(), self->m_pairingCode, paired.bridgeId});
                return;
            }
            self->finish({std::nullopt, self->m_pairingCode, paired.bridgeId});
        });
}

Result<void> PairingTask::storePairing(const QString &bridgeToken, const QString &bridgeId,
                                       const QString &bridgeName)
{
    if (!KeychainManager::shared().save(bridgeTokenKey, bridgeToken)) {
        qCWarning(lcAuth, "Bridge token could not be stored; pairing not completed");
        return Result<void>::failure(Error{QStringLiteral("PairingTask"), 0, tokenNotSavedMessage});
    }
    Settings::shared().setValue(bridgeNameKey, bridgeName);
    Settings::shared().setValue(bridgeIdKey, bridgeId);
    return Result<void>::ok();
}

void PairingTask::finish(const Outcome &outcome)
{
    // The slot is cleared only if it holds this task, so a manual task finishing never frees a
    // running automatic one.
    if (runningAutomaticTask() == this)
        runningAutomaticTask() = nullptr;
    Q_EMIT finished(outcome);
    // Deletion is deferred past the emit, so receivers can still use the task while they handle
    // finished.
    deleteLater();
}
