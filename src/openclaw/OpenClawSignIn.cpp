/*
 * Builds the signed "connect" params that answer a gateway challenge, and reads the gateway's
 * reply to them. answerChallenge picks the credential (the stored device token unless it is the
 * one refused before, else the gateway token), remembers which it offered, and signs a '|'-joined
 * text of the client fields, token and nonce with the device identity. answered() then saves a new
 * device token from hello-ok. When a sign-in that offered a device token is refused for any reason
 * but NOT_PAIRED, answered() marks that token refused, so the next challenge falls back to the
 * gateway token. answerChallenge must run before answered for the same sign-in.
 */
#include "openclaw/OpenClawSignIn.h"

#include "openclaw/OpenClawDeviceIdentity.h"
#include "platform/Logging.h"

#include <QDateTime>
#include <QJsonArray>

namespace {

const QString clientId = QStringLiteral("openclaw-ios");
const QString clientMode = QStringLiteral("ui");
const QString role = QStringLiteral("operator");
// Signed as one comma-joined field and sent as an array, in this order in both places.
const QStringList scopes{QStringLiteral("operator.admin"), QStringLiteral("operator.approvals"),
                         QStringLiteral("operator.pairing")};

} // namespace

OpenClawSignIn::OpenClawSignIn(std::shared_ptr<OpenClawDeviceIdentity> identity)
    : m_identity(std::move(identity))
{
}

OpenClawSignIn::~OpenClawSignIn() = default;

QString OpenClawSignIn::deviceId() const
{
    return m_identity ? m_identity->deviceId() : QString();
}

QByteArray OpenClawSignIn::signedPayload(const QString &deviceId, qint64 signedAtMs, const QString &token,
                                         const QString &nonce)
{
    // The order is fixed: "v2", device id, client id, mode, role, scopes, signing time, token,
    // nonce. The same id, signedAt and nonce go out in the request's device object, and the token
    // goes under auth.
    const QStringList fields{
        QStringLiteral("v2"),        deviceId, clientId, clientMode, role, scopes.join(QLatin1Char(',')),
        QString::number(signedAtMs), token,    nonce};
    return fields.join(QLatin1Char('|')).toUtf8();
}

OpenClawSignIn::Request OpenClawSignIn::answerChallenge(const QJsonObject &payload, bool hasPayload)
{
    const QJsonValue nonceValue = payload.value(QLatin1String("nonce"));
    // This is the only failure that returns validChallenge false; the two failures below keep its
    // default of true.
    if (!hasPayload || payload.isEmpty() || !nonceValue.isString()) {
        qCWarning(lcOCWS, "Challenge missing nonce");
        return {std::nullopt, QStringLiteral("Invalid challenge"), false};
    }
    const QString nonce = nonceValue.toString();
    qCDebug(lcOCWS, "Received connect.challenge");
    if (!m_identity) {
        qCWarning(lcOCWS, "No device identity — cannot authenticate");
        return {std::nullopt, QStringLiteral("No device identity")};
    }

    QString authKey;
    QString token;
    std::optional<QString> deviceToken = OpenClawDeviceIdentity::loadDeviceToken();
    // While the stored token is still the one the gateway refused, it is skipped and the gateway
    // token is offered instead.
    if (deviceToken && !m_refusedDeviceToken.isEmpty() && *deviceToken == m_refusedDeviceToken) {
        qCDebug(lcOCWS, "Skipping the stored deviceToken: the gateway refused it");
        deviceToken.reset();
    }
    if (deviceToken) {
        qCDebug(lcOCWS, "Using stored deviceToken for auth");
        authKey = QStringLiteral("deviceToken");
        token = *deviceToken;
    } else {
        qCDebug(lcOCWS, "Using gateway token for initial auth");
        authKey = QStringLiteral("token");
        token = m_gatewayToken;
    }
    // Empty when the gateway token was offered: answered() marks a device token refused only when
    // this is set.
    m_connectDeviceToken = deviceToken.value_or(QString());

    const QString id = m_identity->deviceId();
    const qint64 signedAt = QDateTime::currentMSecsSinceEpoch();
    const QByteArray signedText = signedPayload(id, signedAt, token, nonce);
    qCDebug(lcOCWS, "Signing payload (%ld bytes)", long(signedText.size()));
    const std::optional<QByteArray> signature = m_identity->sign(signedText);
    if (!signature) {
        qCWarning(lcOCWS, "Signing failed: %s", "the Ed25519 signature could not be made");
        return {std::nullopt, QStringLiteral("Signing failed")};
    }
    return {QJsonObject{
                {QStringLiteral("minProtocol"), 3},
                {QStringLiteral("maxProtocol"), 3},
                {QStringLiteral("client"), QJsonObject{{QStringLiteral("id"), clientId},
                                                       {QStringLiteral("version"), QStringLiteral("1.0.0")},
                                                       {QStringLiteral("platform"), QStringLiteral("macos")},
                                                       {QStringLiteral("mode"), clientMode}}},
                {QStringLiteral("role"), role},
                {QStringLiteral("scopes"), QJsonArray::fromStringList(scopes)},
                {QStringLiteral("caps"), QJsonArray{QStringLiteral("voice")}},
                {QStringLiteral("commands"), QJsonArray()},
                {QStringLiteral("permissions"), QJsonObject()},
                {QStringLiteral("auth"), QJsonObject{{authKey, token}}},
                {QStringLiteral("device"),
                 QJsonObject{{QStringLiteral("id"), id},
                             {QStringLiteral("publicKey"),
                              OpenClawDeviceIdentity::base64Url(m_identity->rawPublicKey())},
                             {QStringLiteral("signature"), OpenClawDeviceIdentity::base64Url(*signature)},
                             {QStringLiteral("signedAt"), signedAt},
                             {QStringLiteral("nonce"), nonce}}},
            },
            {}};
}

OpenClawSignIn::Outcome OpenClawSignIn::answered(const QJsonObject &frame, bool ok)
{
    if (ok) {
        // The new token sits at payload.auth.deviceToken; it is saved only when it is a non-empty
        // string and an identity exists.
        const QJsonValue deviceToken = frame.value(QLatin1String("payload"))
                                           .toObject()
                                           .value(QLatin1String("auth"))
                                           .toObject()
                                           .value(QLatin1String("deviceToken"));
        if (deviceToken.isString() && !deviceToken.toString().isEmpty() && m_identity) {
            m_identity->saveDeviceToken(deviceToken.toString());
            qCInfo(lcOCWS, "Saved deviceToken from hello-ok");
        }
        return {Outcome::Connected, {}};
    }
    const OpenClawGatewayError error = OpenClawGatewayError::of(frame);
    // Returned before the refused-token step, so a NOT_PAIRED answer leaves the stored device
    // token in use for the next sign-in.
    if (error.code == QLatin1String("NOT_PAIRED"))
        return {Outcome::NotPaired, error};
    qCWarning(lcOCWS, "Connect failed: %s", qUtf8Printable(error.loggable()));
    if (!m_connectDeviceToken.isEmpty()) {
        // The gateway may have forgotten this device: heal with the gateway token next time.
        m_refusedDeviceToken = m_connectDeviceToken;
        OpenClawDeviceIdentity::removeDeviceTokenLater();
    }
    return {Outcome::Refused, error};
}
