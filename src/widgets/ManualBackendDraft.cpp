#include "menubar/ManualBackendDraft.h"

ManualBackendDraft::Kind ManualBackendDraft::Kind::openAICompatible(const QUrl &baseURL,
                                                                    const std::optional<QString> &apiKey,
                                                                    const QString &model)
{
    return Kind{OpenAICompatible, baseURL, apiKey, model};
}

ManualBackendDraft::Kind ManualBackendDraft::Kind::mcpHTTP(const QUrl &endpoint, const std::optional<QString> &apiKey)
{
    return Kind{MCPHTTP, endpoint, apiKey, QString()};
}

ManualBackendDraft ManualBackendDraft::make(const QString &displayName, const Kind &kind)
{
    return ManualBackendDraft{QUuid::createUuid(), displayName, kind};
}
