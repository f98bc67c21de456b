/*
 * Drives the command-line tool to approve one pending pairing request. With a request id given it
 * goes straight to "devices approve"; otherwise it runs "devices list --json", picks the single
 * entry whose device id equals this device's, and approves that. Each tool run goes first through
 * the plain environment and, when the tool's runtime is not found, once more through a login
 * shell. The callbacks hold only a guarded pointer, so an object deleted while the tool runs gets
 * no callback and emits nothing. Every path that completes ends in finish, which lets the signal
 * out once.
 */
#include "openclaw/OpenClawDeviceApproval.h"

#include "openclaw/OpenClawCLI.h"
#include "platform/Logging.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

namespace {

// The tool's runtime (node) was not found on the plain PATH.
bool toolDidNotRun(const std::optional<QString> &output)
{
    // No output at all, or the missing-file message anywhere in it, counts as not run; any other
    // output, even an error printed by the tool itself, counts as run.
    return !output || output->contains(QLatin1String("No such file or directory"));
}

// The list output as it may be logged: values under any key naming a token are masked, in case
// the tool prints the paired devices' tokens.
QJsonValue redacted(const QJsonValue &value)
{
    // Recurses through arrays and objects, so token keys are masked at any depth; scalars come
    // back unchanged.
    if (value.isArray()) {
        QJsonArray array;
        for (const QJsonValue &item : value.toArray())
            array.append(redacted(item));
        return array;
    }
    if (!value.isObject())
        return value;
    QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // The key match ignores case, so "deviceToken" and "TOKEN" are both masked. A null value
        // stays null, and a masked key's whole value is replaced without recursing into it.
        if (it.key().contains(QLatin1String("token"), Qt::CaseInsensitive) && !it.value().isNull())
            it.value() = QStringLiteral("<redacted>");
        else
            it.value() = redacted(it.value());
    }
    return object;
}

// The tool's output with its secrets left out, escaped for a log line.
QByteArray loggable(const std::optional<QString> &output)
{
    if (!output)
        return QByteArrayLiteral("<nil>");
    // Output that is not a JSON object or array is logged as it came, without masking.
    const QJsonDocument document = QJsonDocument::fromJson(output->toUtf8());
    QString text = *output;
    if (document.isObject())
        text = QString::fromUtf8(
            QJsonDocument(redacted(document.object()).toObject()).toJson(QJsonDocument::Compact));
    else if (document.isArray())
        text = QString::fromUtf8(
            QJsonDocument(redacted(document.array()).toArray()).toJson(QJsonDocument::Compact));
    // The masked text is handed to loggablePeerText with a limit of 4096.
    return loggablePeerText(text, 4096).toUtf8();
}

QString stringField(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    // A missing key and a value of another type both give an empty string, which the callers treat
    // as absent.
    return value.isString() ? value.toString() : QString();
}

} // namespace

OpenClawDeviceApproval::OpenClawDeviceApproval(const QString &toolPath, const QString &deviceId,
                                               const std::optional<QString> &requestId, QObject *parent)
    : QObject(parent), m_toolPath(toolPath), m_deviceId(deviceId), m_requestId(requestId)
{
}

void OpenClawDeviceApproval::start()
{
    // A request id from the gateway skips the listing, and the first try is always without a login
    // shell.
    if (m_requestId) {
        approve(*m_requestId, false);
        return;
    }
    listDevices(false);
}

std::optional<QString> OpenClawDeviceApproval::requestIdForDevice(const QString &listOutput,
                                                                  const QString &deviceId, int *matchCount)
{
    if (matchCount)
        *matchCount = 0;
    const QJsonDocument document = QJsonDocument::fromJson(listOutput.toUtf8());
    // Anything else, such as invalid JSON or an object without a "pending" array, leaves the list
    // empty, so the result is none with a count of 0.
    QJsonArray entries;
    if (document.isArray())
        entries = document.array();
    else if (document.isObject() && document.object().value(QLatin1String("pending")).isArray())
        entries = document.object().value(QLatin1String("pending")).toArray();

    QStringList matches;
    for (const QJsonValue &value : std::as_const(entries)) {
        if (!value.isObject())
            continue;
        const QJsonObject entry = value.toObject();
        // "id" is the fallback for both the device and the request, so an entry {"id": "X"}
        // matched by device "X" yields request "X".
        QString device = stringField(entry, QStringLiteral("deviceId"));
        if (device.isEmpty())
            device = stringField(entry, QStringLiteral("id"));
        // Only this device's own request: the full id, never a prefix of it.
        if (device.isEmpty() || device != deviceId)
            continue;
        QString request = stringField(entry, QStringLiteral("requestId"));
        if (request.isEmpty())
            request = stringField(entry, QStringLiteral("id"));
        if (!request.isEmpty())
            matches.append(request);
    }
    if (matchCount)
        *matchCount = int(matches.size());
    // Example: two entries for this device, with request ids "r1" and "r2", give a count of 2 and
    // no result, so nothing is approved.
    if (matches.size() != 1)
        return std::nullopt;
    return matches.first();
}

void OpenClawDeviceApproval::listDevices(bool useLoginShell)
{
    // The tool may answer after this object was deleted, for example by the flow's cancel; the
    // guard then drops the answer.
    const QPointer<OpenClawDeviceApproval> self(this);
    OpenClawCLI::run(m_toolPath,
                     {QStringLiteral("devices"), QStringLiteral("list"), QStringLiteral("--json")},
                     useLoginShell, this, [self, useLoginShell](const std::optional<QString> &output) {
                         if (self)
                             self->handleList(output, useLoginShell);
                     });
}

void OpenClawDeviceApproval::handleList(const std::optional<QString> &output, bool useLoginShell)
{
    if (useLoginShell)
        qCInfo(lcOCWS, "devices list (login shell): %s", loggable(output).constData());
    else
        qCInfo(lcOCWS, "devices list: %s", loggable(output).constData());

    if (toolDidNotRun(output)) {
        if (!useLoginShell) {
            qCWarning(lcOCWS, "openclaw CLI failed — node not in PATH?");
            // One retry through a login shell, whose PATH may reach the runtime; the flag stops
            // the retries at one.
            listDevices(true);
            return;
        }
        qCWarning(lcOCWS, "Auto-approval failed — openclaw requires node in PATH");
        finish(Outcome::ToolUnavailable);
        return;
    }

    int matches = 0;
    // output holds a value here, because toolDidNotRun is true for nullopt.
    const std::optional<QString> requestId = requestIdForDevice(*output, m_deviceId, &matches);
    if (!requestId) {
        if (matches == 0)
            qCWarning(lcOCWS, "No pending pairing request for this device — nothing approved");
        else
            qCWarning(lcOCWS, "%d pending pairing requests for this device — nothing approved", matches);
        finish(Outcome::NothingToApprove);
        return;
    }
    // The approve call keeps the shell mode under which the list worked.
    approve(*requestId, useLoginShell);
}

void OpenClawDeviceApproval::approve(const QString &requestId, bool useLoginShell)
{
    const QPointer<OpenClawDeviceApproval> self(this);
    OpenClawCLI::run(m_toolPath, {QStringLiteral("devices"), QStringLiteral("approve"), requestId},
                     useLoginShell, this,
                     [self, requestId, useLoginShell](const std::optional<QString> &output) {
                         if (!self)
                             return;
                         qCInfo(lcOCWS, "Approve result: %s", loggable(output).constData());
                         // With a request id from the gateway the list was skipped, so the
                         // approve call itself tells whether the tool runs at all.
                         if (self->m_requestId && toolDidNotRun(output)) {
                             if (!useLoginShell) {
                                 qCWarning(lcOCWS, "openclaw CLI failed — node not in PATH?");
                                 self->approve(requestId, true);
                                 return;
                             }
                             qCWarning(lcOCWS, "Auto-approval failed — openclaw requires node in PATH");
                             self->finish(Outcome::ToolUnavailable);
                             return;
                         }
                         self->finish(Outcome::Approved);
                     });
}

void OpenClawDeviceApproval::finish(Outcome outcome)
{
    // Keeps the signal to one emission even if a later path reaches finish again.
    if (m_finished)
        return;
    m_finished = true;
    Q_EMIT finished(outcome);
}
