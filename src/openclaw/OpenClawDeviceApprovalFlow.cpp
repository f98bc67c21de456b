/*
 * Wraps one OpenClawDeviceApproval per pairing: start creates it and owns it until its outcome. An
 * Approved outcome leads to signInAgain after a single-shot delay; every other outcome leads to
 * notApproved. The attempted flag is set before the tool check, so even a NoTool start uses up the
 * one attempt until reset.
 */
#include "openclaw/OpenClawDeviceApprovalFlow.h"

#include "openclaw/OpenClawDeviceApproval.h"

#include <QTimer>

OpenClawDeviceApprovalFlow::OpenClawDeviceApprovalFlow(QObject *parent) : QObject(parent)
{
    m_signInTimer = new QTimer(this);
    m_signInTimer->setSingleShot(true);
    connect(m_signInTimer, &QTimer::timeout, this, &OpenClawDeviceApprovalFlow::signInAgain);
}

OpenClawDeviceApprovalFlow::~OpenClawDeviceApprovalFlow()
{
    cancel();
}

OpenClawDeviceApprovalFlow::Start OpenClawDeviceApprovalFlow::start(const QString &deviceId,
                                                                    const std::optional<QString> &requestId,
                                                                    std::chrono::milliseconds signInDelay)
{
    if (m_attempted)
        return Start::AlreadyAttempted;
    m_attempted = true;
    if (!m_toolPath)
        return Start::NoTool;
    cancel();
    auto *approval = new OpenClawDeviceApproval(*m_toolPath, deviceId, requestId, this);
    m_approval = approval;
    connect(approval, &OpenClawDeviceApproval::finished, this,
            [this, approval, signInDelay](OpenClawDeviceApproval::Outcome outcome) {
                approval->deleteLater();
                // A finished signal from an approval that is no longer the current one only gets
                // that approval deleted and is otherwise ignored.
                if (m_approval != approval)
                    return;
                m_approval = nullptr;
                if (outcome == OpenClawDeviceApproval::Outcome::Approved)
                    m_signInTimer->start(signInDelay);
                else
                    Q_EMIT notApproved();
            });
    approval->start();
    return Start::Started;
}

void OpenClawDeviceApprovalFlow::cancel()
{
    m_signInTimer->stop();
    if (!m_approval)
        return;
    OpenClawDeviceApproval *approval = m_approval;
    m_approval = nullptr;
    // Disconnected first, so nothing the approval emits reaches this flow during or after its
    // deletion.
    disconnect(approval, nullptr, this, nullptr);
    delete approval;
}

void OpenClawDeviceApprovalFlow::skipWaitingSignIn()
{
    m_signInTimer->stop();
}
