#pragma once

// Client of the relay service's account and pairing calls: register, sign in, password reset,
// pairing code and pairing verification. Every call is one JSON POST with one error mapping; the
// callers keep the tokens it returns.

#include "platform/Error.h"

#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;

class RelayAuthService : public QObject
{
    Q_OBJECT
public:
    struct AuthResponse
    {
        QString token;
        std::optional<QString> userId;
        static Result<AuthResponse> fromJson(const QJsonObject &json);
        QJsonObject toJson() const;
    };
    struct MessageResponse
    {
        QString message;
        static Result<MessageResponse> fromJson(const QJsonObject &json);
        QJsonObject toJson() const;
    };
    struct PairResponse
    {
        QString code;
        std::optional<QString> expiresAt;
        static Result<PairResponse> fromJson(const QJsonObject &json);
        QJsonObject toJson() const;
    };
    struct PairVerifyResponse
    {
        QString bridgeToken;
        QString bridgeId;
        static Result<PairVerifyResponse> fromJson(const QJsonObject &json);
        QJsonObject toJson() const;
    };
    struct APIError
    {
        QString error;
        static Result<APIError> fromJson(const QJsonObject &json);
        QJsonObject toJson() const;
    };

    template <class T> using Completion = std::function<void(Result<T>)>;

    static RelayAuthService &shared();
    explicit RelayAuthService(QObject *parent = nullptr);
    ~RelayAuthService() override;

    // `register` is a C++ keyword.
    void registerAccount(const QString &email, const QString &password, Completion<AuthResponse> done);
    void login(const QString &email, const QString &password, Completion<AuthResponse> done);
    void forgotPassword(const QString &email, Completion<MessageResponse> done);
    void resetPassword(const QString &email, const QString &code, const QString &newPassword,
                       Completion<MessageResponse> done);
    void requestPairingCode(const QString &relayToken, Completion<PairResponse> done);
    void verifyPairing(const QString &code, const QString &bridgeName, Completion<PairVerifyResponse> done);

    // The one routine behind the calls above: POST `body` as JSON to the relay host's origin plus
    // `path`. Status 200 decodes the reply; any other status gives BridgeError::apiError with the
    // body's "error" text or "HTTP <status>"; transport failures come back unchanged. The
    // completion runs once, on this object's thread, never before post() returns.
    template <class T>
    void post(const QString &path, const QMap<QString, QString> &body,
              const std::optional<QString> &bearerToken, Completion<T> done)
    {
        postRaw(path, body, bearerToken, [done = std::move(done)](Result<QJsonObject> reply) {
            if (!reply.isOk())
                done(Result<T>::failure(reply.error()));
            else
                done(T::fromJson(reply.value()));
        });
    }
    std::chrono::milliseconds timeout{15000};

private:
    // Delivers the 200 reply's JSON object, or the mapped failure.
    void postRaw(const QString &path, const QMap<QString, QString> &body,
                 const std::optional<QString> &bearerToken, std::function<void(Result<QJsonObject>)> done);

    QNetworkAccessManager *m_network = nullptr;
};
