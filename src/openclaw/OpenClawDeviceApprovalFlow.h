#pragma once
// The one-time approval of this device after the gateway refused it with "NOT_PAIRED": runs the
// openclaw tool once per pairing and asks for a new sign-in a moment after it approved.

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <optional>

class OpenClawDeviceApproval;
class QTimer;

class OpenClawDeviceApprovalFlow : public QObject
{
    Q_OBJECT
public:
    enum class Start { Started, AlreadyAttempted, NoTool };

    explicit OpenClawDeviceApprovalFlow(QObject *parent = nullptr);
    ~OpenClawDeviceApprovalFlow() override;

    // Path of the openclaw tool (OpenClawCLI::locate()); none disables the approval.
    void setToolPath(const std::optional<QString> &path) { m_toolPath = path; }

    // `requestId`: the one the gateway named in its refusal, when it did.
    Start start(const QString &deviceId, const std::optional<QString> &requestId,
                std::chrono::milliseconds signInDelay);
    // A new pairing (or a successful sign-in): a later refusal may be approved again.
    void reset() { m_attempted = false; }
    // Stops a running tool and a sign-in still waiting.
    void cancel();
    // A sign-in started elsewhere supersedes the one still waiting.
    void skipWaitingSignIn();

Q_SIGNALS:
    // The tool approved this device: time to sign in again.
    void signInAgain();
    // Nothing could be approved: the person has to do it.
    void notApproved();

private:
    std::optional<QString> m_toolPath;
    bool m_attempted = false;
    QPointer<OpenClawDeviceApproval> m_approval;
    QTimer *m_signInTimer = nullptr;
};
