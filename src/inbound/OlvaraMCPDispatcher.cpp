/*
 * Answers one JSON-RPC message body of the inbound MCP endpoint through a completion. The
 * completion gets the reply text, or no text at all for a notification. handle() first tries
 * scanMCPRequest() on the raw bytes, so a plain "tools/list" or "tools/call" skips the document
 * parse; anything else goes through decodeEnvelope() and the per-method handlers. "initialize"
 * ties the client's name and version to the session. "tools/list" replies from cached text rebuilt
 * when the registry's generation moves, and "tools/call" checks params, tool, session, silence and
 * permission before running the tool. Result replies are written as text directly.
 */
#include "inbound/OlvaraMCPDispatcher.h"

#include "inbound/AgentPermissionStore.h"
#include "inbound/MCPRequestScanner.h"
#include "inbound/MCPToolRegistry.h"
#include "platform/Logging.h"
#include "platform/Settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>

#include <charconv>
#include <exception>

namespace {

using Reply = Result<std::optional<QByteArray>>;

// Every reply that has a body goes through here. Reply::ok(std::nullopt) is kept for messages that
// get no answer.
Reply replyWith(const QByteArray &bytes)
{
    return Reply::ok(bytes);
}

// The members every message may carry; a member of the wrong type makes the whole message unreadable.
// "params" stays as parsed: only the method that reads it turns it into what it needs.
struct RPCEnvelope
{
    // Set only when "id" is present, non-null and accepted by JSONRPCId::fromJson.
    std::optional<JSONRPCId> id;
    // Present only when "method" is text. handle() answers a message without one with Invalid
    // request.
    std::optional<QString> method;
    QJsonValue params; // undefined when absent or null
};

// Null counts as absent throughout, so "id": null and a missing id decode the same.
bool present(const QJsonValue &v)
{
    return !v.isUndefined() && !v.isNull();
}

// Returns none when the body is not a JSON object or a read member has the wrong type. "jsonrpc"
// must be text when present, but its value is not compared with "2.0".
std::optional<RPCEnvelope> decodeEnvelope(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !json.isObject())
        return std::nullopt;
    const QJsonObject o = json.object();
    RPCEnvelope env;
    const QJsonValue jsonrpc = o.value(QLatin1String("jsonrpc"));
    if (present(jsonrpc) && !jsonrpc.isString())
        return std::nullopt;
    const QJsonValue id = o.value(QLatin1String("id"));
    if (present(id)) {
        // An id that JSONRPCId refuses makes the whole message unreadable, so it is answered with
        // Invalid request and a null id.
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
    if (present(params))
        env.params = params;
    return env;
}

// An optional text member: absent or null gives none; another type makes the record unreadable.
bool readOptionalText(const QJsonObject &o, QLatin1String key, std::optional<QString> &out)
{
    const QJsonValue v = o.value(key);
    if (!present(v))
        return true;
    // out is left untouched when the member is absent, so a caller's field keeps its own default,
    // as client.version does.
    if (!v.isString())
        return false;
    out = v.toString();
    return true;
}

struct ClientInfo
{
    QString name;
    std::optional<QString> version;
};

// "initialize" params; none when unreadable (a clientInfo without a name included).
std::optional<std::optional<ClientInfo>> decodeInitParams(const QJsonValue &params)
{
    // The outer optional is none when the params are unreadable, and the inner one is none when
    // there is no clientInfo. Params that are not an object, absent params included, are
    // unreadable.
    if (!params.isObject())
        return std::nullopt;
    const QJsonObject o = params.toObject();
    std::optional<QString> protocolVersion;
    // protocolVersion is read only to check its type; the reply always offers this server's own
    // protocolVersion.
    if (!readOptionalText(o, QLatin1String("protocolVersion"), protocolVersion))
        return std::nullopt;
    const QJsonValue info = o.value(QLatin1String("clientInfo"));
    if (!present(info))
        return std::optional<ClientInfo>();
    if (!info.isObject())
        return std::nullopt;
    const QJsonObject i = info.toObject();
    std::optional<QString> name;
    ClientInfo client;
    // A clientInfo without a text name fails the whole params, so handleInitialize() falls back to
    // the unknown-client defaults.
    if (!readOptionalText(i, QLatin1String("name"), name) || !name ||
        !readOptionalText(i, QLatin1String("version"), client.version))
        return std::nullopt;
    client.name = *name;
    return std::optional<ClientInfo>(client);
}

using ToolCall = OlvaraMCPDispatcher::ToolCall;

std::optional<ToolCall> decodeToolCall(const QJsonValue &params)
{
    // Returns none, which is answered as Invalid params, when params is not an object or has no
    // text "name". The same happens when arguments are present but JSONValue cannot convert them;
    // absent or null arguments leave a default JSONValue.
    if (!params.isObject())
        return std::nullopt;
    const QJsonObject o = params.toObject();
    std::optional<QString> name;
    if (!readOptionalText(o, QLatin1String("name"), name) || !name)
        return std::nullopt;
    ToolCall call;
    call.name = *name;
    const QJsonValue arguments = o.value(QLatin1String("arguments"));
    if (present(arguments)) {
        // Arguments that do not convert make the params unusable; they never run as null.
        Result<JSONValue> converted = JSONValue::fromJson(arguments);
        if (!converted.isOk())
            return std::nullopt;
        call.arguments = std::move(converted.value());
    }
    return call;
}

// A client's own words, cut to the bound without splitting a surrogate pair.
QString bounded(const QString &text)
{
    // The length is counted in UTF-16 units. If the unit just before the cut is a high surrogate,
    // its low half would be lost, so one unit less is kept. The size > 0 test stops a zero bound
    // from reading text[-1].
    qsizetype size = qMin(text.size(), OlvaraMCPDispatcher::maxClientInfoLength);
    if (size < text.size() && size > 0 && text[size - 1].isHighSurrogate())
        --size;
    return text.left(size);
}

// The compact form means the replies carry no line breaks.
QByteArray serialise(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A text as a JSON string, escaped as the JSON writer does it. Measured first, then written in
// place: a tool's answer is often JSON itself, full of quotes.
void appendJSONString(QByteArray &out, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    const auto escapedSize = [](uchar c) -> qsizetype {
        if (c >= 0x20 && c != '"' && c != '\\')
            return 1;
        return (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') ? 2
                                                                                                        : 6;
    };
    // The count starts at 2 for the surrounding quotes. Example: a"b is 3 bytes and measures 2 + 1
    // + 2 + 1 = 6, written as "a\"b".
    qsizetype size = 2;
    for (const char c : utf8)
        size += escapedSize(uchar(c));
    if (size == utf8.size() + 2) { // nothing to escape
        out.reserve(out.size() + size);
        out += '"';
        out += utf8;
        out += '"';
        return;
    }
    // The buffer grows once to the measured size and is filled through a pointer. The assert
    // checks that measuring and writing agree byte for byte.
    const qsizetype start = out.size();
    out.resize(start + size);
    char *at = out.data() + start;
    *at++ = '"';
    for (const char byte : utf8) {
        const uchar c = uchar(byte);
        if (escapedSize(c) == 1) {
            *at++ = byte;
            continue;
        }
        *at++ = '\\';
        switch (c) {
        case '"':
            *at++ = '"';
            break;
        case '\\':
            *at++ = '\\';
            break;
        case '\b':
            *at++ = 'b';
            break;
        case '\f':
            *at++ = 'f';
            break;
        case '\n':
            *at++ = 'n';
            break;
        case '\r':
            *at++ = 'r';
            break;
        case '\t':
            *at++ = 't';
            break;
        default: {
            static const char hex[] = "0123456789abcdef";
            *at++ = 'u';
            *at++ = '0';
            *at++ = '0';
            *at++ = hex[c >> 4];
            *at++ = hex[c & 15];
        }
        }
    }
    *at++ = '"';
    Q_ASSERT(at == out.constData() + out.size());
}

// A result reply around a result object already in JSON text: what makeResult() gives, without
// building the whole reply as one object first.
QByteArray resultReply(const std::optional<JSONRPCId> &id, const QByteArray &result)
{
    QByteArray reply;
    // The 64 bytes cover the fixed member text and a numeric id; a text id adds its own length,
    // escapes aside.
    reply.reserve(result.size() + 64 + (id ? id->stringValue().size() : 0));
    // result is inserted verbatim, so it must already be a single JSON value in text form.
    reply += R"({"jsonrpc":"2.0","result":)";
    reply += result;
    // With no id, the "id" member is left out entirely.
    if (id) {
        reply += R"(,"id":)";
        if (id->kind() == JSONRPCId::Int) {
            // 24 bytes hold any integer of up to 64 bits with its sign, which is 20 characters at
            // most.
            char number[24];
            reply.append(number, std::to_chars(number, number + sizeof number, id->intValue()).ptr - number);
        } else {
            appendJSONString(reply, id->stringValue());
        }
    }
    reply += '}';
    return reply;
}

// The "tools/call" result object as JSON text, written directly: it is on every call's way.
QByteArray toolResult(const MCPToolCallResponse &response)
{
    // Room for the usual case (a few escapes at most) taken at once, rather than grown piece by piece.
    qsizetype room = 48;
    // Example: one 100-unit piece reserves 48 + 32 + 150 = 230 bytes. Non-ASCII text or many
    // escapes may still make the array grow.
    for (const MCPToolCallResponse::Content &piece : response.content)
        room += 32 + piece.text.size() * 3 / 2;
    QByteArray out;
    out.reserve(room);
    out += R"({"content":[)";
    bool first = true;
    for (const MCPToolCallResponse::Content &piece : response.content) {
        out += first ? R"({"type":"text","text":)" : R"(,{"type":"text","text":)";
        first = false;
        appendJSONString(out, piece.text);
        out += '}';
    }
    // An empty content list still gives {"content":[],"isError":false}.
    out += response.isError ? R"(],"isError":true})" : R"(],"isError":false})";
    return out;
}

} // namespace

// settings may be null; handleToolsCall() then reads Settings::shared() at the time of each call.
OlvaraMCPDispatcher::OlvaraMCPDispatcher(MCPToolRegistry &registry, AgentPermissionStore &permissions,
                                         Settings *settings)
    : m_registry(&registry), m_permissions(&permissions), m_settings(settings)
{
}

QByteArray OlvaraMCPDispatcher::makeResult(const std::optional<JSONRPCId> &id, const QJsonObject &result)
{
    return resultReply(id, serialise(result));
}

// Unlike result replies, errors always carry "id", which is null when the request had none or was
// unreadable.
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

void OlvaraMCPDispatcher::handle(const QByteArray &body, std::shared_ptr<MCPSession> session, Completion done,
                                 std::shared_ptr<CallCancellation> cancellation)
{
    // The common requests in their plain form are read without building a document first.
    if (std::optional<MCPScannedRequest> scanned = scanMCPRequest(body)) {
        // A scanned request that is not "tools/call" is "tools/list", which takes no params.
        if (!scanned->isToolsCall) {
            done(replyWith(handleToolsList(scanned->id)));
            return;
        }
        // Absent or null arguments reach the tool as a default JSONValue, the same as on the full
        // path.
        std::optional<ToolCall> call = ToolCall{std::move(scanned->toolName), JSONValue()};
        bool decoded = true;
        // Only the exact two bytes {} take this shortcut; "{ }" or any other text goes through
        // JSONValue::decode().
        if (scanned->arguments == "{}") {
            call->arguments = JSONValue::object({});
        } else if (!scanned->arguments.isEmpty()) {
            // The scanner leaves to the parser what it would refuse; should the two still differ,
            // the parser's way answers, as for any request the scanner does not take.
            Result<JSONValue> arguments = JSONValue::decode(scanned->arguments.toByteArray());
            decoded = arguments.isOk();
            if (decoded)
                call->arguments = std::move(arguments.value());
        }
        if (decoded) {
            handleToolsCall(scanned->id, call, *session, std::move(done), std::move(cancellation));
            return;
        }
    }
    // Everything the scanner declined, and scanned calls whose arguments failed to decode, are
    // parsed here from the same bytes.
    const std::optional<RPCEnvelope> env = decodeEnvelope(body);
    // A readable envelope without a method still gets its id echoed in the error; an unreadable
    // one gets a null id.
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
        handleToolsCall(env->id, decodeToolCall(env->params), *session, std::move(done),
                        std::move(cancellation));
    } else if (method.startsWith(QLatin1String("notifications/"))) {
        // Notifications get no reply body at all, whatever follows the prefix.
        done(Reply::ok(std::nullopt));
    } else {
        done(replyWith(makeError(env->id, -32601, QStringLiteral("Method not found: ") + method)));
    }
}

QByteArray OlvaraMCPDispatcher::handleInitialize(const std::optional<JSONRPCId> &id, const QJsonValue &params,
                                                 MCPSession &session) const
{
    std::optional<ClientInfo> client;
    // Unreadable params are not an error here: initialize always succeeds, falling back to the
    // defaults below.
    if (const auto decoded = decodeInitParams(params))
        client = *decoded;
    AgentIdentity agent;
    // The session id doubles as the agent's key, so stored permission decisions and notification
    // budgets and tiers are all per session.
    agent.apiKey = session.sessionId;
    agent.name = client ? bounded(client->name) : QStringLiteral("Unknown Client");
    agent.version = client && client->version ? bounded(*client->version) : QStringLiteral("0.0.0");
    // A repeated initialize replaces the identity the session had before.
    session.authenticatedAgent = agent;
    m_initializeLog.log(lcMCPDispatcher(), initializeLogInterval,
                        QStringLiteral("MCP initialize from client: ") + loggablePeerText(agent.name) +
                            QStringLiteral(" v") + loggablePeerText(agent.version));

    // listChanged is false, so clients are not told when the registry changes.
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
    // Tools are keyed by each one's name() in a QMap, which orders by UTF-16 code units. ASCII
    // upper-case names therefore come before lower-case ones, and the list never follows hash
    // order.
    for (const auto &tool : m_registry->tools())
        byName.insert(tool->name(), tool);
    QList<OlvaraToolDescriptor> list;
    for (const auto &tool : std::as_const(byName))
        list.append(OlvaraToolDescriptor{tool->name(), tool->description(), tool->inputSchema()});
    return list;
}

const QByteArray &OlvaraMCPDispatcher::toolsListResult() const
{
    // The list is rebuilt only when the registry's generation differs from the cached one. The
    // returned reference stays valid until the next rebuild.
    if (m_toolsGeneration != m_registry->generation()) {
        QJsonArray tools;
        for (const OlvaraToolDescriptor &d : toolDescriptors()) {
            tools.append(QJsonObject{{QStringLiteral("name"), d.name},
                                     {QStringLiteral("description"), d.description},
                                     {QStringLiteral("inputSchema"), d.inputSchema.toJson()}});
        }
        m_toolsListResult = serialise(QJsonObject{{QStringLiteral("tools"), tools}});
        m_toolsGeneration = m_registry->generation();
    }
    return m_toolsListResult;
}

QByteArray OlvaraMCPDispatcher::handleToolsList(const std::optional<JSONRPCId> &id) const
{
    return resultReply(id, toolsListResult());
}

void OlvaraMCPDispatcher::handleToolsCall(const std::optional<JSONRPCId> &id,
                                          const std::optional<ToolCall> &call, const MCPSession &session,
                                          Completion done,
                                          std::shared_ptr<CallCancellation> cancellation) const
{
    // The checks run in this order: params, tool name, session, silence. An uninitialized session
    // therefore still learns whether a tool name exists.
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
    // The setting is read per call, so a change to silence-all applies from the next call on.
    Settings &settings = m_settings ? *m_settings : Settings::shared();
    // Silence-all stops only sensitive tools; other tools run as usual.
    if (sensitive && settings.inboundMCPSilenceAll()) {
        done(replyWith(makeError(id, -32000, QStringLiteral("User has silenced external agents."))));
        return;
    }

    // The reply must go out exactly once, whatever the tool does with its completion. Captured
    // lightly: this is every tool call's way, and a copied std::function is a copied allocation.
    auto once = std::make_shared<Completion>(std::move(done));
    // run copies the id, tool, identity and arguments, so it stays usable when called later from
    // the permission callback.
    auto run = [id, tool, agent, arguments = call->arguments, once]() {
        auto complete = [id, once](Result<MCPToolCallResponse> result) {
            if (!*once)
                return;
            // The completion is taken out before it is called. A tool that completes again, even
            // from inside finish, is then ignored.
            const Completion finish = std::exchange(*once, nullptr);
            if (result.isOk())
                finish(replyWith(resultReply(id, toolResult(result.value()))));
            else
                finish(replyWith(makeError(
                    id, -32000, QStringLiteral("Tool execution failed: ") + result.error().description())));
        };
        // A throw becomes a -32000 error carrying what(). If the tool had already completed, the
        // once check drops it.
        try {
            tool->call(arguments, agent, complete);
        } catch (const std::exception &e) {
            complete(Result<MCPToolCallResponse>::failure(
                Error{QStringLiteral("OlvaraMCPTool"), 0, QString::fromLocal8Bit(e.what())}));
        }
    };
    // refuse shares once with run, so whichever reaches it first sends the only reply.
    auto refuse = [id, once, toolName]() {
        if (const Completion finish = std::exchange(*once, nullptr))
            finish(replyWith(makeError(
                id, -32003, QStringLiteral("Tool ") + toolName + QStringLiteral(" denied by user"))));
    };

    // Non-sensitive tools never consult the permission store.
    if (!sensitive) {
        run();
        return;
    }
    // A stored decision answers without asking the user. When there is none, the store is asked
    // with the cancellation handed over, and the call waits for its answer.
    const std::optional<bool> stored = m_permissions->decision(agent.apiKey, toolName);
    if (stored) {
        if (*stored)
            run();
        else
            refuse();
        return;
    }
    m_permissions->requestPermission(
        agent, toolName,
        [run, refuse](bool allowed) {
            if (allowed)
                run();
            else
                refuse();
        },
        std::move(cancellation));
}
