#pragma once

// What the HTTP backends share about a request in flight: its time limits and its transport error.

#include "platform/Error.h"

#include <QNetworkRequest>

#include <chrono>

class QNetworkReply;

class BackendHTTP
{
public:
    // A POST/DELETE request: `transferTimeout` is the longest wait for more data; redirects stay on
    // the same origin so that a bearer key never follows one to another host.
    static QNetworkRequest makeRequest(const QUrl &url, std::chrono::milliseconds transferTimeout);
    // Aborts the reply after `limit` for the whole request; networkError() then reports a time-out.
    static void startDeadline(QNetworkReply *reply, std::chrono::milliseconds limit);
    // The platform's failure of the reply, passed on as it is (domain "QNetworkReply").
    static Error networkError(QNetworkReply *reply);
    // The HTTP status, or nullopt when the reply is not an HTTP response.
    static std::optional<int> httpStatus(QNetworkReply *reply);
    static bool isHttpURL(const QUrl &url);
    // Stops listening to a reply and lets it go: a transfer still running is stopped.
    static void discard(QNetworkReply *reply);
    // What the reply has to read (nothing once Qt closed it after a failure).
    static QByteArray readAvailable(QNetworkReply *reply);
};
