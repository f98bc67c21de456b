#pragma once
// Approves this device's pending pairing request through the openclaw command-line tool, after the
// gateway refused the device with "NOT_PAIRED". Only this device's own request is ever approved.

#include <QObject>
#include <QString>

#include <optional>

class OpenClawDeviceApproval : public QObject
{
    Q_OBJECT
public:
    enum class Outcome {
        Approved,         // "devices approve" ran (its output is not judged)
        NothingToApprove, // no request, or several, belong to this device
        ToolUnavailable,  // the tool did not run, also through a login shell
    };
    Q_ENUM(Outcome)

    // `requestId`: the one the gateway named in its refusal, when it did.
    OpenClawDeviceApproval(const QString &toolPath, const QString &deviceId,
                           const std::optional<QString> &requestId, QObject *parent = nullptr);

    // Runs asynchronously; `finished` follows exactly once.
    void start();

    // This device's request id in the output of "devices list --json" (an object whose "pending"
    // array holds the requests, or a bare array); none when no entry or more than one matches.
    static std::optional<QString> requestIdForDevice(const QString &listOutput, const QString &deviceId,
                                                     int *matchCount = nullptr);

Q_SIGNALS:
    void finished(OpenClawDeviceApproval::Outcome outcome);

private:
    void listDevices(bool useLoginShell);
    void handleList(const std::optional<QString> &output, bool useLoginShell);
    void approve(const QString &requestId, bool useLoginShell);
    void finish(Outcome outcome);

    QString m_toolPath;
    QString m_deviceId;
    std::optional<QString> m_requestId;
    bool m_finished = false;
};
