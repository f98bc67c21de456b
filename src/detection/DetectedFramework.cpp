#include "detection/DetectedFramework.h"

using SuggestedBackend = DetectedFramework::SuggestedBackend;

SuggestedBackend SuggestedBackend::openclaw(const QUrl &endpoint, const std::optional<QString> &token)
{
    SuggestedBackend backend;
    backend.kind = Kind::openclaw;
    backend.endpoint = endpoint;
    backend.token = token;
    return backend;
}

SuggestedBackend SuggestedBackend::mcpStdio(const QString &command, const QStringList &arguments,
                                            const QString &displayName)
{
    SuggestedBackend backend;
    backend.kind = Kind::mcpStdio;
    backend.command = command;
    backend.arguments = arguments;
    backend.displayName = displayName;
    return backend;
}

SuggestedBackend SuggestedBackend::openAICompatible(const QUrl &baseURL, const std::optional<QString> &model,
                                                    const QString &displayName)
{
    SuggestedBackend backend;
    backend.kind = Kind::openAICompatible;
    backend.baseURL = baseURL;
    backend.model = model;
    backend.displayName = displayName;
    return backend;
}

SuggestedBackend SuggestedBackend::none()
{
    return SuggestedBackend();
}

bool SuggestedBackend::operator==(const SuggestedBackend &other) const
{
    if (kind != other.kind)
        return false;
    switch (kind) {
    case Kind::openclaw:
        return endpoint == other.endpoint && token == other.token;
    case Kind::mcpStdio:
        return command == other.command && arguments == other.arguments && displayName == other.displayName;
    case Kind::openAICompatible:
        return baseURL == other.baseURL && model == other.model && displayName == other.displayName;
    case Kind::none:
        return true;
    }
    return false;
}

QString DetectedFramework::statusWord(Status status)
{
    switch (status) {
    case Status::notFound:
        return QStringLiteral("NOT FOUND");
    case Status::installed:
        return QStringLiteral("INSTALLED");
    case Status::running:
        return QStringLiteral("RUNNING");
    }
    return {};
}
