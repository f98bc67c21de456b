#include "inbound/OlvaraMCPDispatcher.h"

#include "inbound/AgentPermissionStore.h"
#include "inbound/MCPToolRegistry.h"
#include "platform/Logging.h"
#include "platform/Settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>

#include <exception>

namespace {

using Reply = Result<std::optional<QByteArray>>;

Reply replyWith(const QByteArray &bytes)
{
    return Reply::ok(bytes);
}

// The members every message may carry; a member of the wrong type makes the whole message unreadable.
struct RPCEnvelope
{
    std::optional<JSONRPCId> id;
    std::optional<QString> method;
    std::optional<JSONValue> params;
};

bool present(const QJsonValue &v)
{
    return !v.isUndefined() && !v.isNull();
}

std::optional<RPCEnvelope> decodeEnvelope(const QByteArray &body)
{
    const Result<QJsonValue> json = JSONValue::parseText(body);
    if (!json.isOk() || !json.value().isObject())
        return std::nullopt;
    const QJsonObject o = json.value().toObject();
    RPCEnvelope env;
    const QJsonValue jsonrpc = o.value(QLatin1String("jsonrpc"));
    if (present(jsonrpc) && !jsonrpc.isString())
        return std::nullopt;
    const QJsonValue id = o.value(QLatin1String("id"));
    if (present(id)) {
        const Result<JSONRPCId> parsed = JSONRPCId::fromJson(id);
        if (!parsed.isOk())
            return std::nullopt;
        env.id = parsed.value();
    }
    const QJsonValue method = o.value(QLatin1String("method"));
    if (present(method)) {
        if (!method.isString())
            return std::nullopt;
        env.method = method.toString();
    }
    const QJsonValue params = o.value(QLatin1String("params"));
    if (present(params)) {
        const Result<JSONValue> value = JSONValue::fromJson(params);
        if (!value.isOk())
            return std::nullopt;
        env.params = value.value();
    }
    return env;
}

// An optional text member: absent or null gives none; another type makes the record unreadable.
bool readOptionalText(const JSONValue::ObjectType &o, const QString &key, std::optional<QString> &out)
{
    const auto it = o.constFind(key);
    if (it == o.constEnd() || it->isNull())
        return true;
    if (it->kind() != JSONValue::String)
        return false;
    out = it->stringValue();
    return true;
}

struct ClientInfo
{
    QString name;
    std::optional<QString> version;
};

// "initialize" params; none when unreadable (a clientInfo without a name included).
std::optional<std::optional<ClientInfo>> decodeInitParams(const JSONValue &params)
{
    if (params.kind() != JSONValue::Object)
        return std::nullopt;
    const JSONValue::ObjectType o = params.objectValue();
    std::optional<QString> protocolVersion;
    if (!readOptionalText(o, QStringLiteral("protocolVersion"), protocolVersion))
        return std::nullopt;
    const auto info = o.constFind(QStringLiteral("clientInfo"));
    if (info == o.constEnd() || info->isNull())
        return std::optional<ClientInfo>();
    if (info->kind() != JSONValue::Object)
        return std::nullopt;
    const JSONValue::ObjectType i = info->objectValue();
    std::optional<QString> name;
    ClientInfo client;
    if (!readOptionalText(i, QStringLiteral("name"), name) || !name ||
        !readOptionalText(i, QStringLiteral("version"), client.version))
        return std::nullopt;
    client.name = *name;
    return std::optional<ClientInfo>(client);
}

struct CallParams
{
    QString name;
    JSONValue arguments; // null when absent
};

std::optional<CallParams> decodeCallParams(const std::optional<JSONValue> &params)
{
    if (!params || params->kind() != JSONValue::Object)
        return std::nullopt;
    const JSONValue::ObjectType o = params->objectValue();
    std::optional<QString> name;
    if (!readOptionalText(o, QStringLiteral("name"), name) || !name)
        return std::nullopt;
    CallParams call;
    call.name = *name;
    call.arguments = o.value(QStringLiteral("arguments"), JSONValue::null());
    return call;
}

// A client's own words, cut to the bound without splitting a surrogate pair.
QString bounded(const QString &text)
{
    qsizetype size = qMin(text.size(), OlvaraMCPDispatcher::maxClientInfoLength);
    if (size < text.size() && size > 0 && text[size - 1].isHighSurrogate())
        --size;
    return text.left(size);
}

QByteArray serialise(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonObject toolResult(const MCPToolCallResponse &response)
{
    QJsonArray content;
    for (const MCPToolCallResponse::Content &piece : response.content)
        content.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                   {QStringLiteral("text"), piece.text}});
    return QJsonObject{{QStringLiteral("content"), content}, {QStringLiteral("isError"), response.isError}};
}

} // namespace

OlvaraMCPDispatcher::OlvaraMCPDispatcher(MCPToolRegistry &registry, AgentPermissionStore &permissions,
                                         Settings *settings)
    : m_registry(&registry), m_permissions(&permissions), m_settings(settings)
{
}

QByteArray OlvaraMCPDispatcher::makeResult(const std::optional<JSONRPCId> &id, const QJsonObject &result)
{
    QJsonObject reply{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("result"), result}};
    if (id)
        reply.insert(QStringLiteral("id"), id->toJson());
    return serialise(reply);
}

QByteArray OlvaraMCPDispatcher::makeError(const std::optional<JSONRPCId> &id, qint64 code,
                                          const QString &message)
{
    return serialise(QJsonObject{
        {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
        {QStringLiteral("error"),
         QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}}},
        {QStringLiteral("id"), id ? id->toJson() : QJsonValue(QJsonValue::Null)},
    });
}

void OlvaraMCPDispatcher::handle(const QByteArray &body, std::shared_ptr<MCPSession> session, Completion done)
{
    const std::optional<RPCEnvelope> env = decodeEnvelope(body);
    if (!env || !env->method) {
        done(replyWith(makeError(env ? env->id : std::nullopt, -32600, QStringLiteral("Invalid request"))));
        return;
    }
    const QString &method = *env->method;
    if (method == QLatin1String("initialize")) {
        done(replyWith(handleInitialize(env->id, env->params, *session)));
    } else if (method == QLatin1String("tools/list")) {
        done(replyWith(handleToolsList(env->id)));
    } else if (method == QLatin1String("tools/call")) {
        handleToolsCall(env->id, env->params, *session, std::move(done));
    } else if (method.startsWith(QLatin1String("notifications/"))) {
        done(Reply::ok(std::nullopt));
    } else {
        done(replyWith(makeError(env->id, -32601, QStringLiteral("Method not found: ") + method)));
    }
}

QByteArray OlvaraMCPDispatcher::handleInitialize(const std::optional<JSONRPCId> &id,
                                                 const std::optional<JSONValue> &params,
                                                 MCPSession &session) const
{
    std::optional<ClientInfo> client;
    if (params) {
        if (const auto decoded = decodeInitParams(*params))
            client = *decoded;
    }
    AgentIdentity agent;
    agent.apiKey = session.sessionId;
    agent.name = client ? bounded(client->name) : QStringLiteral("Unknown Client");
    agent.version = client && client->version ? bounded(*client->version) : QStringLiteral("0.0.0");
    session.authenticatedAgent = agent;
    qCInfo(lcMCPDispatcher, "MCP initialize from client: %s v%s", qUtf8Printable(agent.name),
           qUtf8Printable(agent.version));

    const QJsonObject result{
        {QStringLiteral("protocolVersion"), QString::fromLatin1(protocolVersion)},
        {QStringLiteral("capabilities"),
         QJsonObject{{QStringLiteral("tools"), QJsonObject{{QStringLiteral("listChanged"), false}}}}},
        {QStringLiteral("serverInfo"), QJsonObject{{QStringLiteral("name"), QStringLiteral("olvara-bridge")},
                                                   {QStringLiteral("version"), QStringLiteral("1.0")}}},
    };
    return makeResult(id, result);
}

QList<OlvaraToolDescriptor> OlvaraMCPDispatcher::toolDescriptors() const
{
    // Ordered by name, by plain comparison of the texts.
    QMap<QString, std::shared_ptr<OlvaraMCPTool>> byName;
    for (const auto &tool : m_registry->tools())
        byName.insert(tool->name(), tool);
    QList<OlvaraToolDescriptor> list;
    for (const auto &tool : std::as_const(byName))
        list.append(OlvaraToolDescriptor{tool->name(), tool->description(), tool->inputSchema()});
    return list;
}

QByteArray OlvaraMCPDispatcher::handleToolsList(const std::optional<JSONRPCId> &id) const
{
    QJsonArray tools;
    for (const OlvaraToolDescriptor &d : toolDescriptors()) {
        tools.append(QJsonObject{{QStringLiteral("name"), d.name},
                                 {QStringLiteral("description"), d.description},
                                 {QStringLiteral("inputSchema"), d.inputSchema.toJson()}});
    }
    return makeResult(id, QJsonObject{{QStringLiteral("tools"), tools}});
}

void OlvaraMCPDispatcher::handleToolsCall(const std::optional<JSONRPCId> &id,
                                          const std::optional<JSONValue> &params, const MCPSession &session,
                                          Completion done) const
{
    const std::optional<CallParams> call = decodeCallParams(params);
    if (!call) {
        done(replyWith(makeError(id, -32602, QStringLiteral("Invalid params"))));
        return;
    }
    const std::shared_ptr<OlvaraMCPTool> tool = m_registry->tool(call->name);
    if (!tool) {
        done(replyWith(makeError(id, -32601, QStringLiteral("Tool not found: ") + call->name)));
        return;
    }
    if (!session.authenticatedAgent) {
        done(replyWith(makeError(id, -32002, QStringLiteral("Session not initialized"))));
        return;
    }
    const AgentIdentity agent = *session.authenticatedAgent;
    const QString toolName = tool->name();
    const bool sensitive = tool->isSensitive();
    Settings &settings = m_settings ? *m_settings : Settings::shared();
    if (sensitive && settings.boolValue(QString::fromLatin1(silenceAllKey), false)) {
        done(replyWith(makeError(id, -32000, QStringLiteral("User has silenced external agents."))));
        return;
    }

    // The reply must go out exactly once, whatever the tool does with its completion.
    auto finished = std::make_shared<bool>(false);
    auto run = [id, tool, agent, arguments = call->arguments, done, finished]() {
        auto complete = [id, done, finished](Result<MCPToolCallResponse> result) {
            if (*finished)
                return;
            *finished = true;
            if (result.isOk())
                done(replyWith(makeResult(id, toolResult(result.value()))));
            else
                done(replyWith(makeError(
                    id, -32000, QStringLiteral("Tool execution failed: ") + result.error().description())));
        };
        try {
            tool->call(arguments, agent, complete);
        } catch (const std::exception &e) {
            complete(Result<MCPToolCallResponse>::failure(
                Error{QStringLiteral("OlvaraMCPTool"), 0, QString::fromLocal8Bit(e.what())}));
        }
    };
    auto refuse = [id, done, toolName]() {
        done(replyWith(
            makeError(id, -32003, QStringLiteral("Tool ") + toolName + QStringLiteral(" denied by user"))));
    };

    if (!sensitive) {
        run();
        return;
    }
    const std::optional<bool> stored = m_permissions->decision(agent.apiKey, toolName);
    if (stored) {
        if (*stored)
            run();
        else
            refuse();
        return;
    }
    m_permissions->requestPermission(agent, toolName, [run, refuse](bool allowed) {
        if (allowed)
            run();
        else
            refuse();
    });
}
