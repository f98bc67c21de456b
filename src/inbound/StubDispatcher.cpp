/*
 * Answers every body with a JSON-RPC -32601 error, echoing the request id and method name when the
 * body can be read as a request.
 */
#include "inbound/StubDispatcher.h"

#include "backends/JSONRPC.h"
#include "inbound/OlvaraMCPDispatcher.h"

#include <QJsonObject>

// The session and cancellation are ignored. done is called exactly once, before returning, with an
// ok result that carries the error bytes.
void StubDispatcher::handle(const QByteArray &body, std::shared_ptr<MCPSession>, Completion done,
                            std::shared_ptr<CallCancellation>)
{
    // Readable only as {"id"?: string|int, "method": string}; anything else has no request.
    std::optional<JSONRPCId> id;
    QString method = QStringLiteral("<unknown>");
    const Result<QJsonValue> json = JSONValue::parseText(body);
    if (json.isOk() && json.value().isObject()) {
        const QJsonObject o = json.value().toObject();
        const QJsonValue idValue = o.value(QLatin1String("id"));
        const QJsonValue methodValue = o.value(QLatin1String("method"));
        std::optional<JSONRPCId> readId;
        bool readable = methodValue.isString();
        // An absent or null id leaves the id empty but keeps the body readable. An id that
        // fromJson rejects makes the whole body unreadable, so the method name is dropped too and
        // "<unknown>" is reported.
        if (readable && !idValue.isUndefined() && !idValue.isNull()) {
            const Result<JSONRPCId> parsed = JSONRPCId::fromJson(idValue);
            if (parsed.isOk())
                readId = parsed.value();
            else
                readable = false;
        }
        // The id and method are committed together, and only when both parts passed.
        if (readable) {
            id = readId;
            method = methodValue.toString();
        }
    }
    done(Result<std::optional<QByteArray>>::ok(
        OlvaraMCPDispatcher::makeError(id, -32601, QStringLiteral("Method not found: ") + method)));
}
