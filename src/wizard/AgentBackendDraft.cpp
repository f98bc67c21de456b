/*
 * Builds the four kinds of backend draft; each factory sets `kind` and only the fields that kind
 * uses, leaving every other field default-constructed.
 */
#include "wizard/AgentBackendDraft.h"

AgentBackendDraft AgentBackendDraft::openclaw(const QUrl &endpoint, const std::optional<QString> &token,
                                              const QString &displayName)
{
    // Because the unused fields keep their defaults, the defaulted == in effect compares two
    // drafts of one kind by their meaningful fields alone.
    AgentBackendDraft draft;
    draft.kind = Kind::openclaw;
    draft.url = endpoint;
    // The gateway token and the other kinds' API keys share `token`, which apiKey() returns
    // unchanged.
    draft.token = token;
    draft.displayName = displayName;
    return draft;
}

AgentBackendDraft AgentBackendDraft::openAICompatible(const QUrl &baseURL,
                                                      const std::optional<QString> &apiKey,
                                                      const QString &model, const QString &displayName)
{
    AgentBackendDraft draft;
    draft.kind = Kind::openAICompatible;
    draft.url = baseURL;
    draft.token = apiKey;
    draft.model = model;
    draft.displayName = displayName;
    return draft;
}

AgentBackendDraft AgentBackendDraft::mcpStdio(const QString &command, const QStringList &arguments,
                                              const QString &displayName)
{
    AgentBackendDraft draft;
    draft.kind = Kind::mcpStdio;
    draft.command = command;
    // The arguments stay a separate list in the given order; `url` and `token` are left empty for
    // this kind.
    draft.arguments = arguments;
    draft.displayName = displayName;
    return draft;
}

AgentBackendDraft AgentBackendDraft::mcpHTTP(const QUrl &endpoint, const std::optional<QString> &apiKey,
                                             const QString &displayName)
{
    AgentBackendDraft draft;
    draft.kind = Kind::mcpHTTP;
    draft.url = endpoint;
    draft.token = apiKey;
    draft.displayName = displayName;
    return draft;
}
