#pragma once
// The sign-in of the gateway link: the signed "connect" request that answers a challenge (the
// device identity's signature, the stored device token or else the gateway token), and what the
// gateway's answer means (hello-ok with maybe a new device token, "NOT_PAIRED", another refusal, in
// which case a refused device token is never offered again). No socket: the connection sends the
// request and acts on the outcome.

#include "openclaw/OpenClawGatewayError.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>

class OpenClawDeviceIdentity;

class OpenClawSignIn
{
public:
    explicit OpenClawSignIn(std::shared_ptr<OpenClawDeviceIdentity> identity);
    ~OpenClawSignIn();

    void setGatewayToken(const QString &token) { m_gatewayToken = token; }
    void setIdentity(std::shared_ptr<OpenClawDeviceIdentity> identity) { m_identity = std::move(identity); }
    bool hasIdentity() const { return m_identity != nullptr; }
    QString deviceId() const;

    // The "connect" request's params for a challenge's payload, or the reason none can be made
    // (the state's error text: "Invalid challenge", "No device identity", "Signing failed").
    struct Request
    {
        std::optional<QJsonObject> params;
        QString failure;
        bool validChallenge = true; // false: no sign-in began ("Invalid challenge")
    };
    Request answerChallenge(const QJsonObject &payload, bool hasPayload);

    struct Outcome
    {
        enum Kind { Connected, NotPaired, Refused };
        Kind kind = Refused;
        OpenClawGatewayError error; // NotPaired, Refused
    };
    // The gateway's answer to the connect request.
    Outcome answered(const QJsonObject &frame, bool ok);

    // The exact bytes signed in the connect request.
    static QByteArray signedPayload(const QString &deviceId, qint64 signedAtMs, const QString &token,
                                    const QString &nonce);

private:
    std::shared_ptr<OpenClawDeviceIdentity> m_identity;
    QString m_gatewayToken;
    QString m_connectDeviceToken; // the device token the pending sign-in offered; empty: the gateway token
    // A device token the gateway refused and the keyring would not remove: never used again here.
    QString m_refusedDeviceToken;
};
