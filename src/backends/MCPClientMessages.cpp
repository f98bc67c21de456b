/*
 * Converts the MCP records the bridge sends and receives between their C++ structs and JSON, and
 * builds the JSON-RPC messages of a chat session over MCP. Each fromJson checks that the value is
 * an object, reads members in a fixed order and returns the first failure. Failures carry a path
 * such as ["tools", "2"] that locates the faulty element. initializeParams and
 * initializedNotification open the session, chatToolFromToolsList picks the tool from a tools/list
 * reply, and chatCallParams builds the arguments of each call.
 */
#include "backends/MCPClientMessages.h"

#include "platform/Logging.h"

#include <QJsonArray>

// Reading follows the JSON-RPC record rules: required keys present with the right JSON type,
// optional keys absent when missing or null, unknown keys ignored.

static Error wrongType(const QStringList &path, const QString &expected)
{
    // The expected type is named in the message, as in "Expected to decode a string", and the path
    // points at the offending member itself.
    return JSONDecodingError::typeMismatch(path, QStringLiteral("Expected to decode %1").arg(expected));
}

static bool present(const QJsonObject &o, const QString &key)
{
    return o.contains(key) && !o.value(key).isNull();
}

static std::optional<Error> readString(const QJsonObject &o, const QString &key, const QStringList &path,
                                       QString &out)
{
    // A missing key is reported against the enclosing path with the key named separately, whereas
    // a wrong type below adds the key to the path.
    if (!present(o, key))
        return JSONDecodingError::keyNotFound(path, key);
    if (!o.value(key).isString())
        return wrongType(path + QStringList{key}, QStringLiteral("a string"));
    out = o.value(key).toString();
    return std::nullopt;
}

static std::optional<Error> readOptionalString(const QJsonObject &o, const QString &key,
                                               const QStringList &path, std::optional<QString> &out)
{
    // Missing or null leaves out untouched, so a value set before the call survives.
    if (!present(o, key))
        return std::nullopt;
    if (!o.value(key).isString())
        return wrongType(path + QStringList{key}, QStringLiteral("a string"));
    out = o.value(key).toString();
    return std::nullopt;
}

static Result<QJsonObject> objectAt(const QJsonValue &json, const QStringList &path)
{
    // The wrong-type error sits at the path of the value itself; toObject on a non-object would
    // otherwise give an empty object and hide the mismatch.
    if (!json.isObject())
        return Result<QJsonObject>::failure(wrongType(path, QStringLiteral("an object")));
    return Result<QJsonObject>::ok(json.toObject());
}

QJsonObject MCPClientInfo::toJson() const
{
    return {{QStringLiteral("name"), name}, {QStringLiteral("version"), version}};
}

Result<MCPClientInfo> MCPClientInfo::fromJson(const QJsonValue &json, const QStringList &path)
{
    auto o = objectAt(json, path);
    if (!o.isOk())
        return Result<MCPClientInfo>::failure(o.error());
    MCPClientInfo info;
    // Both members are required strings, and the first one that fails is returned.
    if (auto e = readString(o.value(), QStringLiteral("name"), path, info.name))
        return Result<MCPClientInfo>::failure(*e);
    if (auto e = readString(o.value(), QStringLiteral("version"), path, info.version))
        return Result<MCPClientInfo>::failure(*e);
    return Result<MCPClientInfo>::ok(info);
}

QJsonObject MCPInitializeParams::toJson() const
{
    return {{QStringLiteral("protocolVersion"), protocolVersion},
            {QStringLiteral("capabilities"), capabilities.toJson()},
            {QStringLiteral("clientInfo"), clientInfo.toJson()}};
}

Result<MCPInitializeParams> MCPInitializeParams::fromJson(const QJsonValue &json)
{
    auto o = objectAt(json, {});
    if (!o.isOk())
        return Result<MCPInitializeParams>::failure(o.error());
    MCPInitializeParams params;
    if (auto e = readString(o.value(), QStringLiteral("protocolVersion"), {}, params.protocolVersion))
        return Result<MCPInitializeParams>::failure(*e);
    // capabilities must be present and non-null, but its content is not decoded: the result keeps
    // default-constructed capabilities.
    if (!present(o.value(), QStringLiteral("capabilities")))
        return Result<MCPInitializeParams>::failure(
            JSONDecodingError::keyNotFound({}, QStringLiteral("capabilities")));
    if (!present(o.value(), QStringLiteral("clientInfo")))
        return Result<MCPInitializeParams>::failure(
            JSONDecodingError::keyNotFound({}, QStringLiteral("clientInfo")));
    // The path becomes ["clientInfo"], so a missing name reads as key name not found under
    // clientInfo.
    auto info = MCPClientInfo::fromJson(o.value().value(QStringLiteral("clientInfo")),
                                        {QStringLiteral("clientInfo")});
    if (!info.isOk())
        return Result<MCPInitializeParams>::failure(info.error());
    params.clientInfo = info.value();
    return Result<MCPInitializeParams>::ok(params);
}

QJsonObject MCPTool::toJson() const
{
    QJsonObject out{{QStringLiteral("name"), name}};
    // Optional members are left out entirely rather than written as null.
    if (description)
        out.insert(QStringLiteral("description"), *description);
    if (inputSchema)
        out.insert(QStringLiteral("inputSchema"), inputSchema->toJson());
    return out;
}

Result<MCPTool> MCPTool::fromJson(const QJsonValue &json, const QStringList &path)
{
    auto o = objectAt(json, path);
    if (!o.isOk())
        return Result<MCPTool>::failure(o.error());
    MCPTool tool;
    if (auto e = readString(o.value(), QStringLiteral("name"), path, tool.name))
        return Result<MCPTool>::failure(*e);
    if (auto e = readOptionalString(o.value(), QStringLiteral("description"), path, tool.description))
        return Result<MCPTool>::failure(*e);
    // inputSchema is arbitrary JSON kept as a JSONValue; its decoding errors carry the path down
    // into it.
    if (present(o.value(), QStringLiteral("inputSchema"))) {
        auto schema = JSONValue::fromJson(o.value().value(QStringLiteral("inputSchema")),
                                          path + QStringList{QStringLiteral("inputSchema")});
        if (!schema.isOk())
            return Result<MCPTool>::failure(schema.error());
        tool.inputSchema = schema.value();
    }
    return Result<MCPTool>::ok(tool);
}

Result<MCPToolsListResult> MCPToolsListResult::fromJson(const QJsonValue &json)
{
    auto o = objectAt(json, {});
    if (!o.isOk())
        return Result<MCPToolsListResult>::failure(o.error());
    if (!present(o.value(), QStringLiteral("tools")))
        return Result<MCPToolsListResult>::failure(
            JSONDecodingError::keyNotFound({}, QStringLiteral("tools")));
    const QJsonValue tools = o.value().value(QStringLiteral("tools"));
    if (!tools.isArray())
        return Result<MCPToolsListResult>::failure(
            wrongType({QStringLiteral("tools")}, QStringLiteral("an array")));
    MCPToolsListResult result;
    const QJsonArray list = tools.toArray();
    // Decoding stops at the first bad tool. Example: a third entry without a name fails with key
    // name not found at path ["tools", "2"].
    for (qsizetype i = 0; i < list.size(); ++i) {
        auto tool = MCPTool::fromJson(list.at(i), {QStringLiteral("tools"), QString::number(i)});
        if (!tool.isOk())
            return Result<MCPToolsListResult>::failure(tool.error());
        result.tools.append(tool.value());
    }
    return Result<MCPToolsListResult>::ok(result);
}

QJsonObject MCPToolCallParams::toJson() const
{
    QJsonObject out{{QStringLiteral("name"), name}};
    if (arguments)
        out.insert(QStringLiteral("arguments"), arguments->toJson());
    return out;
}

Result<MCPToolCallParams> MCPToolCallParams::fromJson(const QJsonValue &json)
{
    auto o = objectAt(json, {});
    if (!o.isOk())
        return Result<MCPToolCallParams>::failure(o.error());
    MCPToolCallParams params;
    if (auto e = readString(o.value(), QStringLiteral("name"), {}, params.name))
        return Result<MCPToolCallParams>::failure(*e);
    // When arguments is present and not null, it is kept as arbitrary JSON; absent arguments leave
    // the field empty, and toJson then omits it.
    if (present(o.value(), QStringLiteral("arguments"))) {
        auto arguments =
            JSONValue::fromJson(o.value().value(QStringLiteral("arguments")), {QStringLiteral("arguments")});
        if (!arguments.isOk())
            return Result<MCPToolCallParams>::failure(arguments.error());
        params.arguments = arguments.value();
    }
    return Result<MCPToolCallParams>::ok(params);
}

Result<MCPContent> MCPContent::fromJson(const QJsonValue &json, const QStringList &path)
{
    auto o = objectAt(json, path);
    if (!o.isOk())
        return Result<MCPContent>::failure(o.error());
    MCPContent content;
    // type is required, but text is optional, so items without text still decode.
    if (auto e = readString(o.value(), QStringLiteral("type"), path, content.type))
        return Result<MCPContent>::failure(*e);
    if (auto e = readOptionalString(o.value(), QStringLiteral("text"), path, content.text))
        return Result<MCPContent>::failure(*e);
    return Result<MCPContent>::ok(content);
}

Result<MCPToolCallResult> MCPToolCallResult::fromJson(const QJsonValue &json)
{
    auto o = objectAt(json, {});
    if (!o.isOk())
        return Result<MCPToolCallResult>::failure(o.error());
    if (!present(o.value(), QStringLiteral("content")))
        return Result<MCPToolCallResult>::failure(
            JSONDecodingError::keyNotFound({}, QStringLiteral("content")));
    const QJsonValue content = o.value().value(QStringLiteral("content"));
    if (!content.isArray())
        return Result<MCPToolCallResult>::failure(
            wrongType({QStringLiteral("content")}, QStringLiteral("an array")));
    MCPToolCallResult result;
    const QJsonArray items = content.toArray();
    for (qsizetype i = 0; i < items.size(); ++i) {
        auto item = MCPContent::fromJson(items.at(i), {QStringLiteral("content"), QString::number(i)});
        if (!item.isOk())
            return Result<MCPToolCallResult>::failure(item.error());
        result.content.append(item.value());
    }
    // isError is optional: missing or null keeps the default, a bool sets it, and any other type
    // fails the whole result.
    const QJsonValue isError = o.value().value(QStringLiteral("isError"));
    if (isError.isBool())
        result.isError = isError.toBool();
    else if (!isError.isUndefined() && !isError.isNull())
        return Result<MCPToolCallResult>::failure(
            wrongType({QStringLiteral("isError")}, QStringLiteral("a bool")));
    return Result<MCPToolCallResult>::ok(result);
}

QString MCPToolCallResult::joinedText() const
{
    // Concatenates without separators and skips items without text. Example: text "Hel", an item
    // with no text, then text "lo" gives "Hello".
    QString text;
    for (const MCPContent &item : content) {
        if (item.text)
            text += *item.text;
    }
    return text;
}

QStringList MCPClientMessages::preferredChatToolNames()
{
    // Tried in this order by selectChatTool, so an earlier name wins over a later one whatever
    // order the tools arrive in.
    return {QStringLiteral("chat"),     QStringLiteral("chat_completion"), QStringLiteral("chat_completions"),
            QStringLiteral("complete"), QStringLiteral("completion"),      QStringLiteral("generate"),
            QStringLiteral("respond")};
}

MCPInitializeParams MCPClientMessages::initializeParams()
{
    // The protocol version, default capabilities, and this client's name and version.
    return {protocolVersion(), {}, {clientName(), clientVersion()}};
}

MCPToolCallParams MCPClientMessages::chatCallParams(const QString &tool, const ChatRequest &request)
{
    JSONValue::ArrayType messages;
    // Each message becomes {"role", "content"} in the request's order, and the list goes in as the
    // single argument messages.
    for (const LLMMessage &message : request.messages) {
        messages.append(JSONValue::object({{QStringLiteral("role"), JSONValue::string(message.role)},
                                           {QStringLiteral("content"), JSONValue::string(message.content)}}));
    }
    return {tool, JSONValue::object({{QStringLiteral("messages"), JSONValue::array(messages)}})};
}

JSONValue MCPClientMessages::toJSONValue(const QJsonObject &record)
{
    return JSONValue::fromJson(record).value(); // a QJsonObject always reads back
}

Result<QString> MCPClientMessages::selectChatTool(const QList<MCPTool> &tools)
{
    // Names compare whole, after Unicode-aware lowercasing and canonical composition.
    const auto folded = [](const QString &name) {
        // The preferred names are already lowercase, so only the tool's name needs folding.
        return name.toLower().normalized(QString::NormalizationForm_C);
    };
    const QStringList preferred = preferredChatToolNames();
    // Preference order outranks list order. Example: tools ["generate", "Chat"] yield "Chat",
    // since chat comes first among the preferred names; the tool's own spelling is returned.
    for (const QString &wanted : preferred) {
        for (const MCPTool &tool : tools) {
            if (folded(tool.name) == wanted)
                return Result<QString>::ok(tool.name);
        }
    }
    // With no preferred name, a server offering exactly one tool gets that tool. Zero or several
    // tools fail, with a message listing what was offered, which is empty for zero.
    if (tools.size() == 1)
        return Result<QString>::ok(tools.first().name);
    QStringList names;
    for (const MCPTool &tool : tools)
        names.append(tool.name);
    return Result<QString>::failure(BackendError::invalidResponse(
        QStringLiteral("No chat-capable tool found. Available: ") + names.join(QStringLiteral(", "))));
}

Result<QString> MCPClientMessages::chatToolFromToolsList(const JSONRPCResponse &response,
                                                         const QString &undecodableText)
{
    // A reply without a result counts as undecodable, just like one whose result fails to decode.
    const auto tools = response.result ? MCPToolsListResult::fromJson(response.result->toJson())
                                       : Result<MCPToolsListResult>::failure({});
    // The decoding error's detail is dropped; the backend error carries the caller's
    // undecodableText instead.
    if (!tools.isOk())
        return Result<QString>::failure(BackendError::invalidResponse(undecodableText));
    return selectChatTool(tools.value().tools);
}

QString MCPClientMessages::loggableChatTool(const std::optional<QString> &tool)
{
    return tool ? loggablePeerText(*tool) : QStringLiteral("<none>");
}

JSONRPCRequest MCPClientMessages::request(qint64 id, const QString &method,
                                          const std::optional<JSONValue> &params)
{
    JSONRPCRequest request;
    // Every request carries version "2.0" and the numeric id the caller supplies; params may be
    // absent.
    request.jsonrpc = QStringLiteral("2.0");
    request.id = JSONRPCId(id);
    request.method = method;
    request.params = params;
    return request;
}

JSONRPCNotification MCPClientMessages::initializedNotification()
{
    JSONRPCNotification notification;
    notification.jsonrpc = QStringLiteral("2.0");
    // A JSON-RPC notification has no id, and this one has no params, so the server sends no reply
    // to it.
    notification.method = QStringLiteral("notifications/initialized");
    return notification;
}
