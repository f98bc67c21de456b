// The JSON-RPC and MCP dispatcher with the ten real tools on any body, in a session whose agent has
// said "initialize". The person allows each sensitive call once; relay messages cannot be sent, so
// every call ends at once. Whatever comes in, exactly one completion runs, and a reply is one JSON
// object with "jsonrpc" "2.0".

#include "inbound/AgentPermissionStore.h"
#include "inbound/AgentTools.h"
#include "inbound/MCPRequestScanner.h"
#include "inbound/MCPToolRegistry.h"
#include "inbound/OlvaraMCPDispatcher.h"
#include "inbound/PermissionPrompter.h"
#include "platform/Settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdint>
#include <cstdlib>

namespace {

class AllowOnce : public PermissionPrompter
{
public:
    void ask(const AgentIdentity &, const QString &, std::function<void(Answer)> answer,
             std::shared_ptr<CallCancellation>) override
    {
        QTimer::singleShot(0, [answer] { answer(Answer::AllowOnce); });
    }
};

struct World
{
    QCoreApplication *app;
    QTemporaryDir dir;
    Settings *settings;
    AllowOnce prompter;
    MCPToolRegistry registry;
    std::unique_ptr<OlvaraMCPDispatcher> dispatcher;
    MCPSession session;

    World()
    {
        static int argc = 1;
        static char name[] = "fuzz_dispatcher";
        static char *argv[] = {name, nullptr};
        app = new QCoreApplication(argc, argv);
        QLoggingCategory::setFilterRules(QStringLiteral("chat.olvara.bridge.*=false"));
        settings = new Settings(dir.filePath(QStringLiteral("settings.json")));
        Settings::setSharedForTesting(settings);
        AgentPermissionStore::shared().setPrompter(&prompter);

        // Sending fails at once, so no call waits for a reply that never comes.
        const RelaySender relay(
            [](const QJsonObject &) {
                return Result<void>::failure(Error{QStringLiteral("Fuzz"), 1, QStringLiteral("not sent")});
            },
            [] { return true; });
        for (const auto &tool : makeAgentTools(relay, [] { return QList<ConnectedSurface>(); }))
            registry.registerTool(tool);
        dispatcher =
            std::make_unique<OlvaraMCPDispatcher>(registry, AgentPermissionStore::shared(), settings);
        // One agent throughout, so that what the stores keep per agent stays bounded.
        session = MCPSession::create();
        session.authenticatedAgent =
            AgentIdentity{session.sessionId, QStringLiteral("fuzz"), QStringLiteral("1")};
    }
};

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static World *world = new World;
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    // Whatever the scanner reads, Qt's parser reads the same way.
    if (const std::optional<MCPScannedRequest> scan = scanMCPRequest(body)) {
        QJsonParseError error;
        const QJsonObject o = QJsonDocument::fromJson(body, &error).object();
        check(error.error == QJsonParseError::NoError);
        const QJsonValue id = o.value(QLatin1String("id"));
        check(scan->id.has_value() == (!id.isUndefined() && !id.isNull()));
        check(!scan->id || *scan->id == JSONRPCId::fromJson(id).value());
        const QString method = o.value(QLatin1String("method")).toString();
        check(method == (scan->isToolsCall ? QLatin1String("tools/call") : QLatin1String("tools/list")));
        if (scan->isToolsCall) {
            const QJsonObject params = o.value(QLatin1String("params")).toObject();
            check(scan->toolName == params.value(QLatin1String("name")).toString());
            const QJsonValue arguments = params.value(QLatin1String("arguments"));
            check(scan->arguments.isEmpty() == (arguments.isUndefined() || arguments.isNull()));
            check(scan->arguments.isEmpty() || JSONValue::decode(scan->arguments.toByteArray()).value() ==
                                                   JSONValue::fromJson(arguments).value());
        }
    }
    auto session = std::make_shared<MCPSession>(world->session);
    int completions = 0;
    std::optional<QByteArray> reply;
    world->dispatcher->handle(body, session, [&](Result<std::optional<QByteArray>> r) {
        ++completions;
        check(r.isOk());
        reply = r.value();
    });
    QElapsedTimer clock;
    clock.start();
    while (completions == 0 && clock.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::processEvents(); // a second completion would show here
    check(completions == 1);
    if (reply) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(*reply, &error);
        check(error.error == QJsonParseError::NoError && document.isObject());
        check(document.object().value(QLatin1String("jsonrpc")) == QLatin1String("2.0"));
        check(document.object().contains(QLatin1String("result")) !=
              document.object().contains(QLatin1String("error")));
    }
    return 0;
}
