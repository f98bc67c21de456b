// The ten agent tools on their own: arguments, refusals, relay messages and result texts, with a
// recording relay sender in place of the relay link.

#include "inbound/AgentMemoryAccessStore.h"
#include "inbound/AgentNotificationDispatcher.h"
#include "inbound/AgentPermissionStore.h"
#include "inbound/AgentPersonalityStore.h"
#include "inbound/AgentTools.h"
#include "inbound/ConnectedSurfaceTracker.h"
#include "inbound/GetConnectedSurfacesTool.h"
#include "inbound/GetUserPresenceTool.h"
#include "inbound/MemoryRequestDispatcher.h"
#include "inbound/NotificationBudget.h"
#include "inbound/NotifyUserTool.h"
#include "inbound/OlvaraMCPDispatcher.h"
#include "inbound/ReadUserMemoryTool.h"
#include "inbound/SendMessageTool.h"
#include "inbound/SetPersonalityHintTool.h"
#include "inbound/ShowArtifactTool.h"
#include "inbound/SpeakTool.h"
#include "inbound/StreamSpeakTool.h"
#include "inbound/UserPresenceMonitor.h"
#include "inbound/WriteUserMemoryTool.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/StoredNames.h"
#include "support/SharedStores.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <sys/inotify.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Stands in for the relay link: records every message, can refuse, can report the link down.
struct RelayRecorder
{
    // Every message the sender accepted, in the order sent.
    QList<QJsonObject> sent;
    // While true, each send fails with "link gone" and nothing is recorded.
    bool fail = false;
    // Answered by the second function handed to RelaySender; notify refuses with "relay not
    // connected" when it is false.
    bool connected = true;

    RelaySender sender()
    {
        // Built from two lambdas, the send function and the connected check, both capturing this;
        // m_relay is a member, so it outlives every tool a test builds from it.
        return RelaySender(
            [this](const QJsonObject &message) {
                if (fail)
                    return Result<void>::failure(
                        Error{QStringLiteral("Test"), 1, QStringLiteral("link gone")});
                sent.append(message);
                return Result<void>::ok();
            },
            [this] { return connected; });
    }
};

// Decodes a JSON literal into the tools' argument type; value() is taken unchecked, so the text
// must be valid JSON.
JSONValue args(const char *json)
{
    return JSONValue::decode(QByteArray(json)).value();
}

// The two identities differ in key and name: tools report the name as agent_id, while streams,
// hints, artifacts and access are keyed by the key.
AgentIdentity agentA()
{
    return AgentIdentity{QStringLiteral("session-a"), QStringLiteral("Agent A"), QStringLiteral("1.0")};
}

AgentIdentity agentB()
{
    return AgentIdentity{QStringLiteral("session-b"), QStringLiteral("Agent B"), QStringLiteral("2.0")};
}

// Runs one call to its end (waiting on the event loop for tools that wait for the relay).
MCPToolCallResponse run(OlvaraMCPTool &tool, const JSONValue &arguments,
                        const AgentIdentity &agent = agentA())
{
    std::optional<Result<MCPToolCallResponse>> outcome;
    tool.call(arguments, agent,
              [&outcome](Result<MCPToolCallResponse> result) { outcome = std::move(result); });
    // Tools that finish synchronously have already set outcome; only otherwise does it wait on the
    // event loop, for up to 10 s.
    if (!outcome)
        [&] { QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 10000); }();
    // A call that never finished or returned a failure yields a marker error response, so the
    // caller's text comparison fails visibly instead of reading an empty value.
    if (!outcome || !outcome->isOk())
        return MCPToolCallResponse::text(QStringLiteral("<no result>"), true);
    return outcome->value();
}

QString onlyText(const MCPToolCallResponse &response)
{
    // Text of a single-piece response; any other count yields a marker naming the count, so it
    // never matches real text.
    return response.content.size() == 1 ? response.content.first().text
                                        : QStringLiteral("<%1 pieces>").arg(response.content.size());
}

QJsonObject jsonText(const MCPToolCallResponse &response)
{
    // Parses the response text as JSON; text that is not a JSON object gives an empty object.
    return QJsonDocument::fromJson(onlyText(response).toUtf8()).object();
}

// Upper-case hex form expected of generated message, request and artifact ids.
const QRegularExpression
    upperUuid(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
// Whole seconds in UTC with a trailing Z and no fraction.
const QRegularExpression isoSeconds(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));

// Gives an agent a tier by writing a full record beside any existing ones in the shared settings,
// then reloading the shared permission store so it sees the new record.
void setTier(const QString &agentKey, AgentPermissionStore::NotificationTier tier)
{
    AgentPermissionStore::AgentRecord record;
    record.agentKey = agentKey;
    record.displayName = QStringLiteral("Agent");
    record.firstSeen = QDateTime::currentDateTimeUtc();
    record.notificationTier = tier;
    QJsonObject stored = Settings::shared().value(SettingsKey::agentPermissions).toObject();
    stored.insert(agentKey, record.toJson());
    Settings::shared().setValue(SettingsKey::agentPermissions, stored);
    AgentPermissionStore::shared().load();
}

// Counts the times the settings file is written (each write replaces the file under its name).
class SettingsWrites
{
public:
    // Keeps only the file name, because inotify reports names relative to the watched folder.
    explicit SettingsWrites(const QString &path) : m_name(QFileInfo(path).fileName().toLocal8Bit())
    {
        // Non-blocking, so count can drain queued events and stop once read has nothing left. The
        // folder is watched rather than the file: a replacement shows up as a move into the
        // folder, a direct write as a close after writing.
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ::inotify_add_watch(m_fd, QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                            IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~SettingsWrites() { ::close(m_fd); }
    // Drains every queued event and adds those for the watched name; the count accumulates across
    // calls.
    int count()
    {
        // Aligned for inotify_event so the cast below is valid; events are of variable length.
        alignas(inotify_event) char buffer[16384];
        ssize_t got;
        while ((got = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (char *p = buffer; p < buffer + got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(p);
                // Events with no name concern the folder itself; the rest count only when the name
                // matches.
                if (event->len > 0 && m_name == event->name)
                    ++m_count;
                // Each event is its fixed header followed by len bytes of name.
                p += sizeof(inotify_event) + event->len;
            }
        }
        return m_count;
    }

private:
    QByteArray m_name;
    int m_fd = -1;
    int m_count = 0;
};

} // namespace

// Shared settings whose file cannot be written (its folder is a file), for as long as it lives.
struct UnwritableSettings
{
    // Installs its own blocked settings as the shared ones on construction, and puts the given
    // settings back on destruction.
    explicit UnwritableSettings(Settings &restored) : restored(restored)
    {
        Settings::setSharedForTesting(&settings);
    }
    ~UnwritableSettings() { Settings::setSharedForTesting(&restored); }
    bool blocked() const { return folderIsAFile; }

    Settings &restored;
    // Members are built in declaration order: the folder, then a plain file named "folder", then
    // settings whose path runs through that file.
    QTemporaryDir dir;
    // True when the file named "folder" was created, so the settings path has a file where its
    // folder should be and every write fails.
    const bool folderIsAFile = QFile(dir.filePath(QStringLiteral("folder"))).open(QIODevice::WriteOnly);
    Settings settings{dir.filePath(QStringLiteral("folder/settings.json"))};
};

class TestAgentTools : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SharedStores> m_stores;
    RelayRecorder m_relay;

private Q_SLOTS:
    void initTestCase() { m_stores = std::make_unique<SharedStores>(SharedStores::Secrets::untouched); }

    // Every test starts from cleared settings keys and reloaded shared stores, so no state passes
    // between test functions or data rows.
    void init()
    {
        const QStringList keys = {
            QStringLiteral("activePersonalityId"),  SettingsKey::inboundMCPSilenceAll,
            SettingsKey::agentPermissions,          SettingsKey::agentPersonalityHints,
            SettingsKey::agentPersonalityOverrides, SettingsKey::allowPersonalityHints,
            SettingsKey::agentMemoryAccess,
        };
        for (const QString &key : keys)
            Settings::shared().remove(key);
        // Reloaded after the removals so the stores see the cleared keys.
        AgentPermissionStore::shared().load();
        AgentPersonalityStore::shared().resetForTesting();
        AgentMemoryAccessStore::shared().load();
        NotificationBudget::shared().resetForTesting();
        UserPresenceMonitor::shared().resetForTesting();
        // A fresh recorder: nothing sent, sends succeed and the link reports as up.
        m_relay = RelayRecorder();
    }

    void cleanupTestCase() { m_stores.reset(); }

    // ---- olvara.speak

    void speakRefusesMissingText_data()
    {
        QTest::addColumn<QByteArray>("arguments");
        QTest::newRow("null arguments") << QByteArray("null");
        QTest::newRow("empty text") << QByteArray(R"({"text":""})");
        QTest::newRow("text as number") << QByteArray(R"({"text":42})");
        QTest::newRow("arguments not an object") << QByteArray(R"(["hello"])");
    }
    // All four argument shapes get the same refusal and nothing is sent.
    void speakRefusesMissingText()
    {
        QFETCH(QByteArray, arguments);
        SpeakTool tool(m_relay.sender());
        const MCPToolCallResponse response = run(tool, args(arguments.constData()));
        QCOMPARE(onlyText(response), QStringLiteral("Missing or empty 'text' argument."));
        QVERIFY(response.isError);
        QVERIFY(m_relay.sent.isEmpty());
    }

    void speakSendsAgentSpeak_data()
    {
        QTest::addColumn<QByteArray>("arguments");
        QTest::addColumn<QString>("surface");
        QTest::newRow("default surface")
            << QByteArray(R"({"text":"Hello <happy>"})") << QStringLiteral("auto");
        // A surface name outside the usual values is passed through unchanged.
        QTest::newRow("unlisted surface passes")
            << QByteArray(R"({"text":"Hello <happy>","target_surface":"fridge"})")
            << QStringLiteral("fridge");
    }
    void speakSendsAgentSpeak()
    {
        QFETCH(QByteArray, arguments);
        QFETCH(QString, surface);
        SpeakTool tool(m_relay.sender());
        const MCPToolCallResponse response = run(tool, args(arguments.constData()));
        QCOMPARE(onlyText(response), QStringLiteral("Spoken to %1.").arg(surface));
        QVERIFY(!response.isError);
        QCOMPARE(m_relay.sent.size(), 1);
        const QJsonObject message = m_relay.sent.first();
        QCOMPARE(message.value("type").toString(), QStringLiteral("agent_speak"));
        QCOMPARE(message.value("text").toString(), QStringLiteral("Hello <happy>"));
        QCOMPARE(message.value("target_surface").toString(), surface);
        // agent_id carries the display name, not the key.
        QCOMPARE(message.value("agent_id").toString(), QStringLiteral("Agent A"));
        QCOMPARE(message.value("personality_id").toString(), QStringLiteral("default"));
        QVERIFY(isoSeconds.match(message.value("timestamp").toString()).hasMatch());
        // Exactly six members: nothing is sent beyond those checked above.
        QCOMPARE(message.size(), 6);
    }

    void speakResolvesPersonality_data()
    {
        QTest::addColumn<QString>("active"); // "activePersonalityId", empty: unset
        QTest::addColumn<bool>("allowHints");
        QTest::addColumn<QString>("hint");       // set through the hint tool, empty: none
        QTest::addColumn<QString>("overrideId"); // stored override, empty: none
        QTest::addColumn<QString>("expected");
        // Rows in rising priority: the built-in default, the active setting, an allowed hint, then
        // an override for the agent, which wins with or without hints.
        QTest::newRow("nothing set") << "" << false << ""
                                     << ""
                                     << "default";
        QTest::newRow("active setting") << "calm" << false << ""
                                        << ""
                                        << "calm";
        QTest::newRow("hint not allowed") << "calm" << false << "Cheerful"
                                          << ""
                                          << "calm";
        // The hint is used exactly as given, its capital kept.
        QTest::newRow("hint allowed keeps case") << "calm" << true << "Cheerful"
                                                 << ""
                                                 << "Cheerful";
        QTest::newRow("override beats hint") << "calm" << true << "Cheerful"
                                             << "stern"
                                             << "stern";
        QTest::newRow("override without hints") << "" << false << ""
                                                << "stern"
                                                << "stern";
    }
    void speakResolvesPersonality()
    {
        QFETCH(QString, active);
        QFETCH(bool, allowHints);
        QFETCH(QString, hint);
        QFETCH(QString, overrideId);
        QFETCH(QString, expected);
        // Stored before the reset so the reloaded store sees them.
        if (!active.isEmpty())
            Settings::shared().setValue(QStringLiteral("activePersonalityId"), active);
        if (!overrideId.isEmpty())
            Settings::shared().setValue(SettingsKey::agentPersonalityOverrides,
                                        QJsonObject{{agentA().apiKey, overrideId}});
        AgentPersonalityStore::shared().resetForTesting();
        // Set after the reset, because the reset reloads the allow flag from the settings, where
        // init removed it.
        AgentPersonalityStore::shared().setAllowHints(allowHints);
        if (!hint.isEmpty()) {
            SetPersonalityHintTool hintTool;
            // The hint goes in through the tool as agent A, run's default.
            QVERIFY(!run(hintTool, JSONValue::object({{"personality_id", JSONValue::string(hint)}})).isError);
        }
        SpeakTool tool(m_relay.sender());
        run(tool, args(R"({"text":"hi"})"));
        QCOMPARE(m_relay.sent.value(0).value("personality_id").toString(), expected);
        // Another agent's hint never applies to this one.
        run(tool, args(R"({"text":"hi"})"), agentB());
        // Agent B has neither hint nor override, so it gets the active setting or the default.
        QCOMPARE(m_relay.sent.value(1).value("personality_id").toString(),
                 active.isEmpty() ? QStringLiteral("default") : active);
    }

    void speakReportsSendFailure()
    {
        m_relay.fail = true;
        SpeakTool tool(m_relay.sender());
        const MCPToolCallResponse response = run(tool, args(R"({"text":"hi"})"));
        QCOMPARE(onlyText(response), QStringLiteral("Failed to speak: link gone"));
        QVERIFY(response.isError);
    }

    // ---- olvara.stream_speak

    void streamSpeakJoinsChunksAndCloses()
    {
        StreamSpeakTool tool(m_relay.sender());
        // The first chunk opens stream s1 for agent A and fixes its surface as "phone".
        QCOMPARE(onlyText(run(tool, args(R"({"stream_id":"s1","chunk":"Hé!","target_surface":"phone"})"))),
                 QStringLiteral("Chunk appended to s1."));
        // A later surface does not move an open stream.
        QCOMPARE(
            onlyText(run(tool, args(R"({"stream_id":"s1","chunk":"👍🏽x","target_surface":"desktop"})"))),
            QStringLiteral("Chunk appended to s1."));
        // Closing with an empty chunk sends an end message carrying all the text so far.
        const MCPToolCallResponse closed = run(tool, args(R"({"stream_id":"s1","chunk":"","final":true})"));
        // Five characters as a person counts them: the thumbs-up with its skin tone is one.
        QCOMPARE(onlyText(closed), QStringLiteral("Stream s1 closed (5 chars)."));
        QVERIFY(!closed.isError);

        // Three messages: two chunk messages and the end; the empty closing chunk is not sent as a
        // chunk of its own.
        QCOMPARE(m_relay.sent.size(), 3);
        QCOMPARE(m_relay.sent[0].value("type").toString(), QStringLiteral("agent_stream_chunk"));
        QCOMPARE(m_relay.sent[0].value("chunk").toString(), QStringLiteral("Hé!"));
        QCOMPARE(m_relay.sent[1].value("target_surface").toString(), QStringLiteral("phone"));
        QCOMPARE(m_relay.sent[1].value("agent_id").toString(), QStringLiteral("Agent A"));
        const QJsonObject end = m_relay.sent[2];
        QCOMPARE(end.value("type").toString(), QStringLiteral("agent_stream_end"));
        QCOMPARE(end.value("stream_id").toString(), QStringLiteral("s1"));
        QCOMPARE(end.value("final_text").toString(), QStringLiteral("Hé!👍🏽x"));
        QCOMPARE(end.value("target_surface").toString(), QStringLiteral("phone"));
        // Closing removes the stream from the open set.
        QVERIFY(tool.activeStreams().isEmpty());
    }

    void streamSpeakEdgeCalls()
    {
        StreamSpeakTool tool(m_relay.sender());
        // Missing id, and "final" as text counting as false.
        QCOMPARE(onlyText(run(tool, args(R"({"chunk":"x"})"))), QStringLiteral("Missing stream_id."));
        QCOMPARE(onlyText(run(tool, args(R"({"stream_id":"","chunk":"x"})"))),
                 QStringLiteral("Missing stream_id."));
        // "final" given as the text "true" is not a boolean, so stream t stays open.
        QCOMPARE(onlyText(run(tool, args(R"({"stream_id":"t","chunk":"a","final":"true"})"))),
                 QStringLiteral("Chunk appended to t."));
        // An empty first chunk opens the stream without sending.
        m_relay.sent.clear();
        // With no chunk member the call acts as an empty chunk.
        QCOMPARE(onlyText(run(tool, args(R"({"stream_id":"e"})"))), QStringLiteral("Chunk appended to e."));
        QVERIFY(m_relay.sent.isEmpty());
        // Streams "t" and "e" are open.
        QCOMPARE(tool.activeStreams().size(), 2);
        // Closing a stream that was never opened sends just this chunk, with this call's surface.
        QCOMPARE(onlyText(run(
                     tool, args(R"({"stream_id":"new","chunk":"ok","final":true,"target_surface":"all"})"))),
                 QStringLiteral("Stream new closed (2 chars)."));
        QCOMPARE(m_relay.sent.last().value("final_text").toString(), QStringLiteral("ok"));
        QCOMPARE(m_relay.sent.last().value("target_surface").toString(), QStringLiteral("all"));
    }

    void streamSpeakStreamsBelongToTheirAgent()
    {
        StreamSpeakTool tool(m_relay.sender());
        // Streams are keyed by agent key and stream id together, so the same id under two keys
        // gives two streams.
        run(tool, args(R"({"stream_id":"shared","chunk":"mine"})"), agentA());
        // Agent B uses the same id: it gets a stream of its own and cannot close A's.
        QCOMPARE(
            onlyText(run(tool, args(R"({"stream_id":"shared","chunk":"theirs","final":true})"), agentB())),
            QStringLiteral("Stream shared closed (6 chars)."));
        QCOMPARE(m_relay.sent.last().value("final_text").toString(), QStringLiteral("theirs"));
        QCOMPARE(m_relay.sent.last().value("agent_id").toString(), QStringLiteral("Agent B"));
        // A's stream was untouched by B's close: four characters from "mine".
        QCOMPARE(onlyText(run(tool, args(R"({"stream_id":"shared","chunk":"","final":true})"), agentA())),
                 QStringLiteral("Stream shared closed (4 chars)."));
        QCOMPARE(m_relay.sent.last().value("final_text").toString(), QStringLiteral("mine"));
    }

    void streamSpeakDropsStreamsByOpeningAge()
    {
        StreamSpeakTool tool(m_relay.sender());
        QDateTime now = QDateTime::currentDateTimeUtc();
        // Replaces the tool's clock with one that reads now by reference.
        tool.clock = [&now] { return now; };
        run(tool, args(R"({"stream_id":"s","chunk":"old"})"));
        now = now.addSecs(599);
        // 599 s after opening the stream is still alive and the chunk is appended.
        run(tool, args(R"({"stream_id":"s","chunk":"+"})"));
        QCOMPARE(tool.activeStreams().value({agentA().apiKey, "s"}).accumulated, QStringLiteral("old+"));
        // Age counts from the opening, not from the last chunk.
        now = now.addSecs(1);
        // At 600 s after opening the old stream is dropped, so this closing call starts from
        // nothing and sends only "fresh".
        QCOMPARE(onlyText(run(tool, args(R"({"stream_id":"s","chunk":"fresh","final":true})"))),
                 QStringLiteral("Stream s closed (5 chars)."));
        QCOMPARE(m_relay.sent.last().value("final_text").toString(), QStringLiteral("fresh"));
    }

    void streamSpeakSendFailureKeepsNothing_data()
    {
        QTest::addColumn<QByteArray>("arguments");
        QTest::addColumn<QString>("expected");
        QTest::newRow("chunk") << QByteArray(R"({"stream_id":"s","chunk":"b"})")
                               << QStringLiteral("Failed to stream chunk: link gone");
        QTest::newRow("close") << QByteArray(R"({"stream_id":"s","chunk":"","final":true})")
                               << QStringLiteral("Failed to close stream: link gone");
    }
    void streamSpeakSendFailureKeepsNothing()
    {
        QFETCH(QByteArray, arguments);
        QFETCH(QString, expected);
        StreamSpeakTool tool(m_relay.sender());
        // Opens stream s holding "a" while sends still succeed.
        run(tool, args(R"({"stream_id":"s","chunk":"a"})"));
        m_relay.fail = true;
        const MCPToolCallResponse response = run(tool, args(arguments.constData()));
        QCOMPARE(onlyText(response), expected);
        QVERIFY(response.isError);
        // A failed chunk or close leaves the stream as it was: still open, its text still "a".
        QCOMPARE(tool.activeStreams().value({agentA().apiKey, "s"}).accumulated, QStringLiteral("a"));
    }

    // ---- olvara.show_artifact

    void showArtifactRefusesMissingArguments_data()
    {
        QTest::addColumn<QByteArray>("arguments");
        QTest::newRow("no content") << QByteArray(R"({"kind":"text"})");
        QTest::newRow("no kind") << QByteArray(R"({"content":"x"})");
        QTest::newRow("content not text") << QByteArray(R"({"kind":"text","content":1})");
        QTest::newRow("null") << QByteArray("null");
    }
    // Any missing or non-text kind or content gives the one refusal; an empty content string is
    // accepted (next test).
    void showArtifactRefusesMissingArguments()
    {
        QFETCH(QByteArray, arguments);
        ShowArtifactTool tool(m_relay.sender());
        const MCPToolCallResponse response = run(tool, args(arguments.constData()));
        QCOMPARE(onlyText(response), QStringLiteral("Missing required arguments 'kind' or 'content'."));
        QVERIFY(response.isError);
        QVERIFY(m_relay.sent.isEmpty());
    }

    void showArtifactSendsArtifact()
    {
        ShowArtifactTool tool(m_relay.sender());
        // An empty content is accepted; a title that is not text is left out of the message.
        const MCPToolCallResponse fresh =
            run(tool, args(R"({"kind":"code","content":"","language":"python","title":7})"));
        // Without an artifact_id the tool generates one in the upper-case form and reports it in
        // the result text.
        const QString freshId = m_relay.sent.value(0).value("artifact_id").toString();
        QVERIFY2(upperUuid.match(freshId).hasMatch(), qPrintable(freshId));
        QCOMPARE(onlyText(fresh), QStringLiteral("Artifact shown with id %1.").arg(freshId));
        const QJsonObject message = m_relay.sent.value(0);
        QCOMPARE(message.value("type").toString(), QStringLiteral("artifact_create"));
        QCOMPARE(message.value("kind").toString(), QStringLiteral("code"));
        QCOMPARE(message.value("content").toString(), QString());
        QCOMPARE(message.value("language").toString(), QStringLiteral("python"));
        QVERIFY(!message.contains("title")); // not a string
        QCOMPARE(message.value("agent_id").toString(), QStringLiteral("Agent A"));

        // A given artifact_id is used as is, and a text title is passed on.
        QCOMPARE(onlyText(run(
                     tool, args(R"({"kind":"chart","content":"a,b","artifact_id":"mine-1","title":"T"})"))),
                 QStringLiteral("Artifact shown with id mine-1."));
        QCOMPARE(m_relay.sent.value(1).value("artifact_id").toString(), QStringLiteral("mine-1"));
        QCOMPARE(m_relay.sent.value(1).value("kind").toString(), QStringLiteral("chart"));
        QCOMPARE(m_relay.sent.value(1).value("title").toString(), QStringLiteral("T"));
    }

    void showArtifactBelongsToItsAgent()
    {
        ShowArtifactTool tool(m_relay.sender());
        // The first show of "doc" makes agent A its owner.
        run(tool, args(R"({"kind":"text","content":"v1","artifact_id":"doc"})"), agentA());
        const MCPToolCallResponse foreign =
            run(tool, args(R"({"kind":"text","content":"evil","artifact_id":"doc"})"), agentB());
        QCOMPARE(onlyText(foreign), QStringLiteral("Artifact doc belongs to another agent."));
        QVERIFY(foreign.isError);
        // The owner can show it again, replacing the content; B's refused call sent nothing, so
        // two messages in all.
        QVERIFY(!run(tool, args(R"({"kind":"text","content":"v2","artifact_id":"doc"})"), agentA()).isError);
        QCOMPARE(m_relay.sent.size(), 2);
        QCOMPARE(m_relay.sent.last().value("content").toString(), QStringLiteral("v2"));

        m_relay.fail = true;
        const MCPToolCallResponse failed =
            run(tool, args(R"({"kind":"text","content":"x","artifact_id":"other"})"), agentB());
        QCOMPARE(onlyText(failed), QStringLiteral("Failed to show artifact: link gone"));
        QVERIFY(!tool.owners().contains("other")); // a failed show claims nothing
    }

    // ---- olvara.set_personality_hint

    void personalityHintRecordsAndClears_data()
    {
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("storedHint"); // empty: no entry left
        QTest::newRow("recorded with its case")
            << "Playful"
            << "Hint recorded (Playful). Applied only if the user has opted in."
            << "Playful";
        QTest::newRow("none clears") << "none"
                                     << "Hint cleared."
                                     << "";
        // "none" matches without regard to case...
        QTest::newRow("NoNe clears") << "NoNe"
                                     << "Hint cleared."
                                     << "";
        // ...but only as the whole text: with a leading space it is stored as an ordinary hint.
        QTest::newRow("leading space is a hint")
            << " none"
            << "Hint recorded ( none). Applied only if the user has opted in."
            << " none";
    }
    void personalityHintRecordsAndClears()
    {
        QFETCH(QString, identifier);
        QFETCH(QString, expected);
        QFETCH(QString, storedHint);
        Settings::shared().setValue(SettingsKey::inboundMCPSilenceAll,
                                    true); // no effect here
        SetPersonalityHintTool tool;
        // Not sensitive, unlike the tools that reach the user.
        QVERIFY(!tool.isSensitive());
        // An earlier hint, so that each row's call changes the stored state: the clearing rows
        // have something to clear.
        run(tool, args(R"({"personality_id":"earlier"})"));
        // Watching starts after the earlier hint, so only the write made by the call under test is
        // counted.
        SettingsWrites settingsWrites(m_stores->settingsPath());
        const MCPToolCallResponse response =
            run(tool, JSONValue::object({{"personality_id", JSONValue::string(identifier)}}));
        QCOMPARE(onlyText(response), expected);
        QVERIFY(!response.isError);
        // The change is written once (the overrides are not the tool's), and read back by a fresh start.
        QCOMPARE(settingsWrites.count(), 1);
        const QJsonObject stored = Settings::shared().value(SettingsKey::agentPersonalityHints).toObject();
        QCOMPARE(stored.value(agentA().apiKey).toString(), storedHint);
        QVERIFY(!Settings::shared().contains(SettingsKey::agentPersonalityOverrides));
        // The reset reloads from the settings, showing the written value is what a fresh start
        // reads.
        AgentPersonalityStore::shared().resetForTesting();
        QCOMPARE(AgentPersonalityStore::shared().hints().value(agentA().apiKey), storedHint);
    }

    void personalityHintWriteFailuresAreCountedNotLoggedEach()
    {
        // A settings file that cannot be written (its folder is a file), and a keyed agent calling
        // as fast as it likes: one warning, the rest at debug; other writers still warn.
        UnwritableSettings unwritable(m_stores->settings());
        QVERIFY(unwritable.blocked());
        // Turns on debug output for the category so debug messages reach the capture.
        QLoggingCategory::setFilterRules(QStringLiteral("chat.olvara.bridge.Platform.debug=true"));
        // Clears the filter rules when the test leaves, even on failure.
        const auto rules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
        // Counts captured messages of one type that begin with the settings write-failure text.
        const auto count = [](const LogCapture &log, QtMsgType type) {
            const QList<LogCapture::Entry> entries = log.entries();
            return std::count_if(entries.begin(), entries.end(), [type](const LogCapture::Entry &e) {
                return e.type == type && e.message.startsWith(QLatin1String("Cannot write settings file "));
            });
        };
        LogCapture log;
        SetPersonalityHintTool tool;
        // Two hundred different hints, each one a change, each one a failed write.
        for (int i = 0; i < 200; ++i)
            run(tool, JSONValue::object({{"personality_id", JSONValue::string(QString::number(i))}}));
        QCOMPARE(count(log, QtWarningMsg), 1);
        QCOMPARE(count(log, QtDebugMsg), 199);
        // A direct write through the same blocked settings also fails and raises the warning count
        // to two.
        QVERIFY(!unwritable.settings.setValue(QStringLiteral("k"), 1));
        QCOMPARE(count(log, QtWarningMsg), 2);
    }

    void personalityHintSaysWhenItCannotBeStored_data()
    {
        QTest::addColumn<QStringList>("identifiers"); // sent in turn; the last one's answer is checked
        QTest::addColumn<QString>("expected");
        const QString recorded =
            QStringLiteral("Could not record the hint (Calm): the bridge's settings cannot "
                           "be written. It holds only until the bridge quits.");
        QTest::newRow("a hint") << QStringList{QStringLiteral("Calm")} << recorded;
        // Repeating the same hint still reports the failure, since the first one was never saved.
        QTest::newRow("the same hint again")
            << QStringList{QStringLiteral("Calm"), QStringLiteral("Calm")} << recorded;
        // Clearing after an unsaved hint reports its own message.
        QTest::newRow("cleared") << QStringList{QStringLiteral("Calm"), QStringLiteral("none")}
                                 << QStringLiteral(
                                        "Could not save the cleared hint: the bridge's settings "
                                        "cannot be written. It is cleared only until the bridge quits.");
    }
    void personalityHintSaysWhenItCannotBeStored()
    {
        // A settings file that cannot be written: the tool's error result, not "Hint recorded".
        QFETCH(QStringList, identifiers);
        QFETCH(QString, expected);
        UnwritableSettings unwritable(m_stores->settings());
        QVERIFY(unwritable.blocked());
        // Reset after the swap, so the store starts from the blocked settings.
        AgentPersonalityStore::shared().resetForTesting();
        SetPersonalityHintTool tool;
        MCPToolCallResponse response;
        for (const QString &identifier : identifiers)
            response = run(tool, JSONValue::object({{"personality_id", JSONValue::string(identifier)}}));
        QVERIFY(response.isError);
        QCOMPARE(onlyText(response), expected);
    }

    void personalityHintRefusesMissingId()
    {
        SetPersonalityHintTool tool;
        // Null arguments, a non-text id and a missing id get the same refusal.
        for (const char *arguments : {"null", R"({"personality_id":3})", R"({})"}) {
            const MCPToolCallResponse response = run(tool, args(arguments));
            QCOMPARE(onlyText(response), QStringLiteral("Missing 'personality_id'."));
            QVERIFY(response.isError);
        }
        // Clearing a hint that does not exist answers and writes nothing; nor does the same hint again.
        SettingsWrites settingsWrites(m_stores->settingsPath());
        // Upper-case also clears; with no hint there is nothing to write, and the key stays
        // absent.
        QCOMPARE(onlyText(run(tool, args(R"({"personality_id":"NONE"})"))), QStringLiteral("Hint cleared."));
        QVERIFY(!Settings::shared().contains(SettingsKey::agentPersonalityHints));
        run(tool, args(R"({"personality_id":"Calm"})"));
        run(tool, args(R"({"personality_id":"Calm"})"));
        // Only the first "Calm" is written; the repeat changes nothing.
        QCOMPARE(settingsWrites.count(), 1);
    }

    void personalityHintsAreBounded()
    {
        SetPersonalityHintTool tool;
        // The longest id allowed, maxPersonalityIdLength characters (128 per the message).
        const QString longest(AgentPersonalityStore::maxPersonalityIdLength, QLatin1Char('p'));
        const MCPToolCallResponse tooLong =
            run(tool, JSONValue::object({{"personality_id", JSONValue::string(longest + QLatin1Char('p'))}}));
        QVERIFY(tooLong.isError);
        QCOMPARE(onlyText(tooLong), QStringLiteral("'personality_id' is too long (at most 128 characters)."));
        QVERIFY(AgentPersonalityStore::shared().hints().isEmpty());
        QVERIFY(!run(tool, JSONValue::object({{"personality_id", JSONValue::string(longest)}})).isError);
        QCOMPARE(AgentPersonalityStore::shared().hints().value(agentA().apiKey), longest);

        // One hint per agent, at most 256: the oldest makes room; a renewed hint counts as new.
        const auto agent = [](int i) {
            return AgentIdentity{QStringLiteral("session-%1").arg(i), QStringLiteral("A"),
                                 QStringLiteral("1")};
        };
        // Trace: A holds the oldest hint, then 300 agents add "Calm". At 200 agent 10 is renewed
        // with a new value and moves to newest. 301 distinct keys over the bound of 256 drop the
        // 45 oldest: A, agents 0 to 9 and 11 to 44. So agent 44 is gone, 45 stays and 10 keeps
        // "Bright".
        for (int i = 0; i < 300; ++i) {
            run(tool, args(R"({"personality_id":"Calm"})"), agent(i));
            if (i == 100)
                run(tool, JSONValue::object({{"personality_id", JSONValue::string(longest)}})); // unchanged
            if (i == 200)
                run(tool, args(R"({"personality_id":"Bright"})"), agent(10));
        }
        const QMap<QString, QString> hints = AgentPersonalityStore::shared().hints();
        QCOMPARE(hints.size(), AgentPersonalityStore::maxHints);
        QVERIFY(!hints.contains(agentA().apiKey));
        QVERIFY(!hints.contains(agent(44).apiKey));
        QCOMPARE(hints.value(agent(10).apiKey), QStringLiteral("Bright"));
        QVERIFY(hints.contains(agent(45).apiKey) && hints.contains(agent(299).apiKey));
        QCOMPARE(Settings::shared().value(SettingsKey::agentPersonalityHints).toObject().size(),
                 AgentPersonalityStore::maxHints);
    }

    void personalityStoreOverTheBoundsIsMendedOnLoad()
    {
        // As a store written before the bounds may hold: more hints than are kept, and huge ones.
        QJsonObject stored;
        // Three hundred hints under zero-padded keys.
        for (int i = 0; i < 300; ++i)
            stored.insert(QStringLiteral("s%1").arg(i, 3, 10, QLatin1Char('0')), QStringLiteral("Calm"));
        // One hint of a mebibyte, far over the length bound.
        stored.insert(QStringLiteral("huge"), QString(1024 * 1024, QLatin1Char('x')));
        Settings::shared().setValue(SettingsKey::agentPersonalityHints, stored);
        // Loading trims the store: the over-long hint is dropped and only maxHints are kept, and
        // the trimmed map is written back, as the stored count and file size show.
        AgentPersonalityStore::shared().resetForTesting();
        const QMap<QString, QString> hints = AgentPersonalityStore::shared().hints();
        QCOMPARE(hints.size(), AgentPersonalityStore::maxHints);
        QVERIFY(!hints.contains(QStringLiteral("huge")));
        QCOMPARE(Settings::shared().value(SettingsKey::agentPersonalityHints).toObject().size(),
                 AgentPersonalityStore::maxHints);
        // Under 64 KiB only if the huge hint left the file.
        QVERIFY(QFileInfo(m_stores->settingsPath()).size() < 64 * 1024);
    }

    // ---- olvara.get_user_presence, olvara.get_connected_surfaces

    void presenceReportsWordAndLastActive()
    {
        GetUserPresenceTool tool;
        QVERIFY(!tool.isSensitive());
        // Arguments are ignored. With no recorded activity the monitor reports its distant past,
        // and presence is offline.
        QJsonObject result = jsonText(run(tool, args(R"({"ignored":true})")));
        QCOMPARE(result.value("presence").toString(), QStringLiteral("offline"));
        QCOMPARE(result.value("last_active").toString(), QStringLiteral("0001-01-01T00:00:00Z"));

        const QDateTime now = QDateTime::currentDateTimeUtc();
        // A fixed clock, so the ten-second gap is exact.
        tool.clock = [now] { return now; };
        UserPresenceMonitor::shared().setLastActivityDate(now.addSecs(-10));
        QCOMPARE(jsonText(run(tool, JSONValue())).value("presence").toString(), QStringLiteral("active"));
        // Do-not-disturb overrides the word, while last_active still reports the activity time.
        UserPresenceMonitor::shared().setDndEnabled(true);
        result = jsonText(run(tool, JSONValue()));
        QCOMPARE(result.value("presence").toString(), QStringLiteral("dnd"));
        QCOMPARE(result.value("last_active").toString(), now.addSecs(-10).toString(Qt::ISODate));
    }

    void presenceThresholds_data()
    {
        QTest::addColumn<qint64>("agoMs");
        QTest::addColumn<QString>("expected");
        QTest::newRow("10 s") << qint64(10000) << "active";
        QTest::newRow("29.9 s") << qint64(29900) << "active";
        // Each bound falls into the later state: under 30 s is active, under 300 s idle, 300 s and
        // more offline; activity in the future counts as active.
        QTest::newRow("30 s") << qint64(30000) << "idle";
        QTest::newRow("299 s") << qint64(299000) << "idle";
        QTest::newRow("300 s") << qint64(300000) << "offline";
        QTest::newRow("in the future") << qint64(-5000) << "active";
    }
    void presenceThresholds()
    {
        QFETCH(qint64, agoMs);
        QFETCH(QString, expected);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // presence takes the last activity, the do-not-disturb flag and the current time; with the
        // flag set the answer is "dnd" at every age.
        QCOMPARE(GetUserPresenceTool::presence(now.addMSecs(-agoMs), false, now), expected);
        QCOMPARE(GetUserPresenceTool::presence(now.addMSecs(-agoMs), true, now), QStringLiteral("dnd"));
    }

    // The tools' timestamps are written by hand; they must read exactly as QDateTime writes them.
    void timestampsReadAsISODate_data()
    {
        QTest::addColumn<QDateTime>("when");
        QTest::newRow("distant past") << UserPresenceMonitor::distantPast();
        QTest::newRow("epoch") << QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
        QTest::newRow("last millisecond before the epoch") << QDateTime::fromMSecsSinceEpoch(-1, Qt::UTC);
        QTest::newRow("leap day, milliseconds dropped")
            << QDateTime(QDate(2000, 2, 29), QTime(23, 59, 59, 999), Qt::UTC);
        QTest::newRow("not a leap year") << QDateTime(QDate(2100, 3, 1), QTime(0, 0, 1), Qt::UTC);
        QTest::newRow("another offset")
            << QDateTime(QDate(2026, 1, 1), QTime(0, 30), Qt::OffsetFromUTC, 3600);
        QTest::newRow("last second of 9999") << QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC);
        QTest::newRow("year 10000") << QDateTime(QDate(10000, 1, 1), QTime(0, 0), Qt::UTC);
        QTest::newRow("before year 1") << QDateTime(QDate(-1, 12, 31), QTime(12, 0), Qt::UTC);
        QTest::newRow("invalid") << QDateTime();
    }
    void timestampsReadAsISODate()
    {
        QFETCH(QDateTime, when);
        // For every row, including invalid times and years outside four digits, the hand-written
        // timestamp must equal Qt's ISO text of the same time in UTC.
        QCOMPARE(AgentToolBase::timestamp(when), when.toUTC().toString(Qt::ISODate));
    }

    void surfacesListsTheTrackerAtEachCall()
    {
        // The source function runs on each call, so tracker changes show up without rebuilding the
        // tool.
        GetConnectedSurfacesTool tool([] { return ConnectedSurfaceTracker::shared().surfaces(); });
        QVERIFY(!tool.isSensitive());
        // With no surfaces the array is still present, only empty.
        const QJsonObject empty = jsonText(run(tool, JSONValue()));
        QVERIFY(empty.value("surfaces").isArray());
        QVERIFY(empty.value("surfaces").toArray().isEmpty());

        const QDateTime since = QDateTime(QDate(2026, 3, 1), QTime(8, 30, 15, 250), Qt::UTC);
        QSignalSpy changed(&ConnectedSurfaceTracker::shared(), &ConnectedSurfaceTracker::surfacesChanged);
        ConnectedSurfaceTracker::shared().setSurfaces({
            {QStringLiteral("p1"), ConnectedSurface::Kind::Phone, QStringLiteral("Phone"), since},
            {QStringLiteral("c1"), ConnectedSurface::Kind::Carplay, QStringLiteral("Car"), since},
        });
        // One setSurfaces call emits one change signal.
        QCOMPARE(changed.size(), 1);
        const MCPToolCallResponse response = run(tool, args(R"({"x":1})"));
        QVERIFY(onlyText(response).contains(QLatin1Char('\n'))); // pretty-printed
        const QJsonArray surfaces = jsonText(response).value("surfaces").toArray();
        QCOMPARE(surfaces.size(), 2);
        // Fields per surface: kind as lower-case text, connected_since without milliseconds.
        QCOMPARE(surfaces[0].toObject(), (QJsonObject{{"surface_id", "p1"},
                                                      {"kind", "phone"},
                                                      {"display_name", "Phone"},
                                                      {"connected_since", "2026-03-01T08:30:15Z"}}));
        QCOMPARE(surfaces[1].toObject().value("kind").toString(), QStringLiteral("carplay"));
        // Cleared so later tests see no surfaces.
        ConnectedSurfaceTracker::shared().setSurfaces({});
    }

    // ---- olvara.notify_user

    void notifyRefusals_data()
    {
        QTest::addColumn<QByteArray>("arguments");
        QTest::addColumn<bool>("silenced");
        QTest::addColumn<int>("tier"); // -1: no record
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("isError");
        // Missing arguments give an error response; every refusal after that is an ordinary result
        // carrying a JSON note.
        QTest::newRow("no summary") << QByteArray(R"({"urgency":"high"})") << false << -1 << true
                                    << "Missing urgency or summary." << true;
        QTest::newRow("urgency not text") << QByteArray(R"({"urgency":1,"summary":"s"})") << false << -1
                                          << true << "Missing urgency or summary." << true;
        // Silence is checked before the tier: this agent has no record, yet the note is
        // "silenced".
        QTest::newRow("silenced") << QByteArray(R"({"urgency":"high","summary":"s"})") << true << -1 << true
                                  << R"({"note":"silenced","result":"unavailable"})" << false;
        // Without a record the tier still allows "high" (the relay-down row passes it) but
        // declines "medium".
        QTest::newRow("no record, medium")
            << QByteArray(R"({"urgency":"medium","summary":"s"})") << false << -1 << true
            << R"({"note":"agent tier disallows this urgency","result":"declined"})" << false;
        // Urgency is matched with its case, so "HIGH" is not taken as high and is declined.
        QTest::newRow("urgentOnly, HIGH")
            << QByteArray(R"({"urgency":"HIGH","summary":"s"})") << false
            << int(AgentPermissionStore::NotificationTier::UrgentOnly) << true
            << R"({"note":"agent tier disallows this urgency","result":"declined"})" << false;
        QTest::newRow("asyncOnly, high")
            << QByteArray(R"({"urgency":"high","summary":"s"})") << false
            << int(AgentPermissionStore::NotificationTier::AsyncOnly) << true
            << R"({"note":"agent tier disallows this urgency","result":"declined"})" << false;
        QTest::newRow("none, low") << QByteArray(R"({"urgency":"low","summary":"s"})") << false
                                   << int(AgentPermissionStore::NotificationTier::None) << true
                                   << R"({"note":"agent tier disallows this urgency","result":"declined"})"
                                   << false;
        // Passes the tier check, then stops because the link reports down.
        QTest::newRow("relay down") << QByteArray(R"({"urgency":"high","summary":"s"})") << false << -1
                                    << false << R"({"note":"relay not connected","result":"unavailable"})"
                                    << false;
    }
    void notifyRefusals()
    {
        QFETCH(QByteArray, arguments);
        QFETCH(bool, silenced);
        QFETCH(int, tier);
        QFETCH(bool, connected);
        QFETCH(QString, expected);
        QFETCH(bool, isError);
        Settings::shared().setValue(SettingsKey::inboundMCPSilenceAll, silenced);
        if (tier >= 0)
            setTier(agentA().apiKey, AgentPermissionStore::NotificationTier(tier));
        m_relay.connected = connected;
        NotifyUserTool tool(m_relay.sender());
        const MCPToolCallResponse response = run(tool, args(arguments.constData()));
        QCOMPARE(onlyText(response), expected);
        QCOMPARE(response.isError, isError);
        // No refusal sends anything or leaves a wait pending.
        QVERIFY(m_relay.sent.isEmpty());
        QCOMPARE(AgentNotificationDispatcher::shared().pendingCount(), 0);
    }

    void notifySendsAndWaitsForTheReply_data()
    {
        QTest::addColumn<QByteArray>("arguments");
        QTest::addColumn<QJsonObject>("expectedFields");
        // Defaults: no response required, ring 30 s, surface "auto", no handoff; body is left out
        // when not given.
        QTest::newRow("defaults") << QByteArray(R"({"urgency":"high","summary":""})")
                                  << QJsonObject{
                                         {"urgency", "high"},         {"summary", ""},
                                         {"require_response", false}, {"ring_timeout_seconds", 30},
                                         {"target_surface", "auto"},  {"conversation_handoff", false}};
        QTest::newRow("all given")
            << QByteArray(R"({"urgency":"high","summary":"Build done","body":"All green",
            "require_response":true,"ring_timeout_seconds":45,"target_surface":"phone","conversation_handoff":true})")
            << QJsonObject{{"summary", "Build done"},   {"body", "All green"},
                           {"require_response", true},  {"ring_timeout_seconds", 45},
                           {"target_surface", "phone"}, {"conversation_handoff", true}};
        // Values of the wrong type fall back to their defaults, a fractional ring time too, and a
        // non-text body is left out.
        QTest::newRow("odd values fall back") << QByteArray(R"({"urgency":"high","summary":"s","body":5,
            "require_response":1,"ring_timeout_seconds":12.5,"target_surface":null,"conversation_handoff":"yes"})")
                                              << QJsonObject{{"require_response", false},
                                                             {"ring_timeout_seconds", 30},
                                                             {"target_surface", "auto"},
                                                             {"conversation_handoff", false}};
        QTest::newRow("ring as text")
            << QByteArray(R"({"urgency":"high","summary":"s","ring_timeout_seconds":"45"})")
            << QJsonObject{{"ring_timeout_seconds", 30}};
        // A number far too large falls back to 30 as well.
        QTest::newRow("ring out of range")
            << QByteArray(R"({"urgency":"high","summary":"s","ring_timeout_seconds":1e300})")
            << QJsonObject{{"ring_timeout_seconds", 30}};
    }
    void notifySendsAndWaitsForTheReply()
    {
        QFETCH(QByteArray, arguments);
        QFETCH(QJsonObject, expectedFields);
        NotifyUserTool tool(m_relay.sender());
        std::optional<Result<MCPToolCallResponse>> outcome;
        // call returns before any reply; outcome is set only once the dispatcher is handed the
        // reply below.
        tool.call(args(arguments.constData()), agentA(),
                  [&outcome](Result<MCPToolCallResponse> r) { outcome = r; });
        QVERIFY(!outcome); // waits for the relay
        QCOMPARE(m_relay.sent.size(), 1);
        const QJsonObject message = m_relay.sent.first();
        QCOMPARE(message.value("type").toString(), QStringLiteral("agent_notification"));
        QCOMPARE(message.value("agent_id").toString(), QStringLiteral("Agent A"));
        QVERIFY(upperUuid.match(message.value("message_id").toString()).hasMatch());
        QVERIFY(isoSeconds.match(message.value("timestamp").toString()).hasMatch());
        // body is present only when given.
        QCOMPARE(message.contains("body"), expectedFields.contains("body"));
        for (auto it = expectedFields.begin(); it != expectedFields.end(); ++it)
            QVERIFY2(message.value(it.key()) == it.value(), qPrintable(it.key()));

        // The result passes on result and user_response, but not the reply's error member.
        QVERIFY(
            AgentNotificationDispatcher::shared().handleReply({{"message_id", message.value("message_id")},
                                                               {"result", "delivered"},
                                                               {"user_response", "On my way"},
                                                               {"error", "not passed on"}}));
        QVERIFY(outcome && outcome->isOk());
        QCOMPARE(onlyText(outcome->value()),
                 QStringLiteral(R"({"result":"delivered","user_response":"On my way"})"));
        QVERIFY(!outcome->value().isError);
    }

    void notifyGivesUpWithoutReply()
    {
        NotifyUserTool tool(m_relay.sender());
        // With ring 0 the tool waits only this grace for a reply, kept short for the test.
        tool.replyGrace = 20ms;
        const MCPToolCallResponse response =
            run(tool, args(R"({"urgency":"high","summary":"s","ring_timeout_seconds":0})"));
        QCOMPARE(onlyText(response),
                 QStringLiteral(R"({"note":"no reply from relay","result":"unavailable"})"));
        QCOMPARE(AgentNotificationDispatcher::shared().pendingCount(), 0);
        // A reply that comes later changes nothing.
        QVERIFY(!AgentNotificationDispatcher::shared().handleReply(
            {{"message_id", m_relay.sent.first().value("message_id")}, {"result", "late"}}));

        tool.responseWait = 20ms; // require_response waits this long whatever the ring time
        const MCPToolCallResponse answered = run(
            tool,
            args(R"({"urgency":"high","summary":"s","ring_timeout_seconds":3600,"require_response":true})"));
        QCOMPARE(jsonText(answered).value("note").toString(), QStringLiteral("no reply from relay"));
    }

    void notifySendFailureIsAnError()
    {
        m_relay.fail = true;
        NotifyUserTool tool(m_relay.sender());
        const MCPToolCallResponse response = run(tool, args(R"({"urgency":"high","summary":"s"})"));
        // A failed send reports result "error" in JSON but is not an error response.
        QCOMPARE(onlyText(response), QStringLiteral(R"({"result":"error"})"));
        QVERIFY(!response.isError);
        QCOMPARE(AgentNotificationDispatcher::shared().pendingCount(), 0);
    }

    void notifyBudgetCountsDeclinedCalls()
    {
        // A declined "medium" call still uses the budget: five of them, then a "high" is over the limit.
        NotifyUserTool tool(m_relay.sender());
        // Without a record "medium" is declined, yet each of the five counts toward agent A's hour
        // budget.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(
                jsonText(run(tool, args(R"({"urgency":"medium","summary":"s"})"))).value("result").toString(),
                QStringLiteral("declined"));
        // The budget is checked before the tier, so the sixth call is refused for the rate even
        // though "high" would pass the tier.
        QCOMPARE(onlyText(run(tool, args(R"({"urgency":"high","summary":"s"})"))),
                 QStringLiteral(R"({"note":"rate limit exceeded","result":"unavailable"})"));
        // "low" is never limited (and, without tier, declined).
        QCOMPARE(jsonText(run(tool, args(R"({"urgency":"low","summary":"s"})"))).value("result").toString(),
                 QStringLiteral("declined"));
        // Another agent has its own budget.
        setTier(agentB().apiKey, AgentPermissionStore::NotificationTier::All);
        // Agent B, at tier All and with its own budget, is sent; a reply without a result ends its
        // wait as "unavailable".
        std::optional<Result<MCPToolCallResponse>> outcome;
        tool.call(args(R"({"urgency":"medium","summary":"s"})"), agentB(),
                  [&outcome](Result<MCPToolCallResponse> r) { outcome = r; });
        QCOMPARE(m_relay.sent.size(), 1);
        AgentNotificationDispatcher::shared().handleReply(
            {{"message_id", m_relay.sent.first().value("message_id")}});
        QCOMPARE(onlyText(outcome->value()), QStringLiteral(R"({"result":"unavailable"})"));
    }

    // ---- olvara.send_message

    void sendMessage_data()
    {
        QTest::addColumn<QByteArray>("arguments");
        QTest::addColumn<bool>("silenced");
        QTest::addColumn<int>("tier");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("isError");
        using Tier = AgentPermissionStore::NotificationTier;
        QTest::newRow("missing body")
            << QByteArray(R"({"thread_id":"t"})") << false << -1 << "Missing body." << true;
        QTest::newRow("empty body") << QByteArray(R"({"body":""})") << false << -1 << "Missing body." << true;
        QTest::newRow("silenced") << QByteArray(R"({"body":"b"})") << true << -1
                                  << "User has silenced external agents." << true;
        QTest::newRow("tier none") << QByteArray(R"({"body":"b"})") << false << int(Tier::None)
                                   << "Agent tier disallows messaging." << true;
        // With no record messaging is allowed, and a body of spaces is not empty.
        QTest::newRow("no record") << QByteArray(R"({"body":"  "})") << false << -1 << "Message sent."
                                   << false;
        QTest::newRow("asyncOnly") << QByteArray(R"({"body":"b","thread_id":"t-9"})") << false
                                   << int(Tier::AsyncOnly) << "Message sent." << false;
        // A numeric thread_id is accepted but not passed on.
        QTest::newRow("thread as number") << QByteArray(R"({"body":"b","thread_id":9})") << false
                                          << int(Tier::UrgentOnly) << "Message sent." << false;
    }
    void sendMessage()
    {
        QFETCH(QByteArray, arguments);
        QFETCH(bool, silenced);
        QFETCH(int, tier);
        QFETCH(QString, expected);
        QFETCH(bool, isError);
        Settings::shared().setValue(SettingsKey::inboundMCPSilenceAll, silenced);
        if (tier >= 0)
            setTier(agentA().apiKey, AgentPermissionStore::NotificationTier(tier));
        SendMessageTool tool(m_relay.sender());
        const MCPToolCallResponse response = run(tool, args(arguments.constData()));
        QCOMPARE(onlyText(response), expected);
        QCOMPARE(response.isError, isError);
        QCOMPARE(m_relay.sent.size(), isError ? 0 : 1);
        if (isError)
            return;
        const QJsonObject message = m_relay.sent.first();
        // The same arguments turned back into an object, to compare the fields passed on.
        const QJsonObject given = args(arguments.constData()).toJson().toObject();
        QCOMPARE(message.value("type").toString(), QStringLiteral("agent_initiated_message"));
        QVERIFY(upperUuid.match(message.value("message_id").toString()).hasMatch());
        QCOMPARE(message.value("body"), given.value("body"));
        // thread_id appears only when given as text.
        QCOMPARE(message.contains("thread_id"), given.value("thread_id").isString());
        QVERIFY(isoSeconds.match(message.value("timestamp").toString()).hasMatch());
    }

    void sendMessageReportsSendFailure()
    {
        m_relay.fail = true;
        SendMessageTool tool(m_relay.sender());
        QCOMPARE(onlyText(run(tool, args(R"({"body":"b"})"))), QStringLiteral("Failed to send: link gone"));
    }

    // ---- olvara.read_user_memory, olvara.write_user_memory

    void memoryToolsNeedAccess()
    {
        ReadUserMemoryTool read(m_relay.sender());
        WriteUserMemoryTool write(m_relay.sender());
        // Refused before the arguments are looked at.
        QCOMPARE(
            onlyText(run(read, JSONValue())),
            QStringLiteral(
                "Memory access not granted to this agent. Enable in Olvara Desktop -> Connected Agents."));
        QCOMPARE(onlyText(run(write, JSONValue())),
                 QStringLiteral("Memory write access not granted to this agent."));
        // Only agent B has access, so A is refused even with valid arguments.
        Settings::shared().setValue(SettingsKey::agentMemoryAccess, QJsonArray{agentB().apiKey});
        AgentMemoryAccessStore::shared().load();
        QVERIFY(run(read, args(R"({"query":"x"})"), agentA()).isError);
        QVERIFY(m_relay.sent.isEmpty());

        // With access the argument checks apply.
        const MCPToolCallResponse noQuery = run(read, args(R"({"query":5})"), agentB());
        QCOMPARE(onlyText(noQuery), QStringLiteral("Missing query."));
        QVERIFY(noQuery.isError);
        // Empty, non-text and null facts get the same refusal.
        for (const char *arguments : {R"({"fact":""})", R"({"fact":1})", "null"})
            QCOMPARE(onlyText(run(write, args(arguments), agentB())), QStringLiteral("Missing fact."));
        QVERIFY(m_relay.sent.isEmpty());
    }

    void memoryReadSendsMaxResults_data()
    {
        QTest::addColumn<QByteArray>("arguments");
        QTest::addColumn<qint64>("maxResults");
        // A missing max_results sends 10; an empty query is accepted here.
        QTest::newRow("absent") << QByteArray(R"({"query":""})") << qint64(10);
        // Fractions are cut toward zero, negatives pass as given, and text or values beyond 64
        // bits fall back to 10.
        QTest::newRow("7.9") << QByteArray(R"({"query":"q","max_results":7.9})") << qint64(7);
        QTest::newRow("-3") << QByteArray(R"({"query":"q","max_results":-3})") << qint64(-3);
        QTest::newRow("text") << QByteArray(R"({"query":"q","max_results":"5"})") << qint64(10);
        QTest::newRow("beyond 64 bits") << QByteArray(R"({"query":"q","max_results":1e19})") << qint64(10);
    }
    void memoryReadSendsMaxResults()
    {
        QFETCH(QByteArray, arguments);
        QFETCH(qint64, maxResults);
        Settings::shared().setValue(SettingsKey::agentMemoryAccess, QJsonArray{agentA().apiKey});
        AgentMemoryAccessStore::shared().load();
        ReadUserMemoryTool tool(m_relay.sender());
        std::optional<Result<MCPToolCallResponse>> outcome;
        tool.call(args(arguments.constData()), agentA(),
                  [&outcome](Result<MCPToolCallResponse> r) { outcome = r; });
        QCOMPARE(m_relay.sent.size(), 1);
        const QJsonObject message = m_relay.sent.first();
        QCOMPARE(message.value("type").toString(), QStringLiteral("agent_memory_read"));
        QVERIFY(upperUuid.match(message.value("request_id").toString()).hasMatch());
        QCOMPARE(message.value("agent_id").toString(), QStringLiteral("Agent A"));
        QCOMPARE(message.value("max_results").toInteger(), maxResults);
        // The reply ends the wait so the shared dispatcher holds nothing afterwards.
        QVERIFY(MemoryRequestDispatcher::shared().handleReply(
            {{"request_id", message.value("request_id")}, {"result", "[]"}}));
        QVERIFY(outcome);
    }

    void memoryReadReturnsTheReply_data()
    {
        QTest::addColumn<QJsonObject>("reply"); // without "request_id"
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("isError");
        QTest::newRow("plain text") << QJsonObject{{"result", "Likes tea; lives in Lyon"}}
                                    << "Likes tea; lives in Lyon" << false;
        // Text that holds JSON is parsed and returned in compact form.
        QTest::newRow("JSON array as text") << QJsonObject{{"result", R"([ {"fact": "Likes tea"} ])"}}
                                            << R"([{"fact":"Likes tea"}])" << false;
        // An object result comes back as compact JSON text, a missing one as "{}".
        QTest::newRow("JSON object") << QJsonObject{{"result", QJsonObject{{"facts", QJsonArray{"a"}}}}}
                                     << R"({"facts":["a"]})" << false;
        QTest::newRow("no result") << QJsonObject{} << "{}" << false;
        // An error wins over a result and becomes an error response carrying the dispatcher's
        // text.
        QTest::newRow("relay error") << QJsonObject{{"error", "store offline"}, {"result", "x"}}
                                     << "Memory read failed: Invalid response: store offline" << true;
    }
    void memoryReadReturnsTheReply()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, expected);
        QFETCH(bool, isError);
        Settings::shared().setValue(SettingsKey::agentMemoryAccess, QJsonArray{agentA().apiKey});
        AgentMemoryAccessStore::shared().load();
        ReadUserMemoryTool tool(m_relay.sender());
        std::optional<Result<MCPToolCallResponse>> outcome;
        tool.call(args(R"({"query":"tea"})"), agentA(),
                  [&outcome](Result<MCPToolCallResponse> r) { outcome = r; });
        // The reply gets the id the tool generated and sent.
        reply.insert("request_id", m_relay.sent.first().value("request_id"));
        QVERIFY(MemoryRequestDispatcher::shared().handleReply(reply));
        QVERIFY(outcome && outcome->isOk());
        QCOMPARE(onlyText(outcome->value()), expected);
        QCOMPARE(outcome->value().isError, isError);
    }

    void memoryWriteStoresAFact()
    {
        Settings::shared().setValue(SettingsKey::agentMemoryAccess, QJsonArray{agentA().apiKey});
        AgentMemoryAccessStore::shared().load();
        WriteUserMemoryTool tool(m_relay.sender());
        std::optional<Result<MCPToolCallResponse>> outcome;
        // A category that is not text is left out of the message.
        tool.call(args(R"({"fact":"Prefers mornings.","category":3})"), agentA(),
                  [&outcome](Result<MCPToolCallResponse> r) { outcome = r; });
        const QJsonObject message = m_relay.sent.first();
        QCOMPARE(message.value("type").toString(), QStringLiteral("agent_memory_write"));
        QCOMPARE(message.value("fact").toString(), QStringLiteral("Prefers mornings."));
        QVERIFY(!message.contains("category"));
        MemoryRequestDispatcher::shared().handleReply(
            {{"request_id", message.value("request_id")}, {"result", "ignored"}});
        // Any successful reply gives this fixed text, whatever its result.
        QCOMPARE(onlyText(outcome->value()), QStringLiteral("Fact stored."));

        // The same outcome variable is reused for the second call; a text category is passed on.
        tool.call(args(R"({"fact":"f","category":"event"})"), agentA(),
                  [&outcome](Result<MCPToolCallResponse> r) { outcome = r; });
        QCOMPARE(m_relay.sent.last().value("category").toString(), QStringLiteral("event"));
        MemoryRequestDispatcher::shared().handleReply(
            {{"request_id", m_relay.sent.last().value("request_id")}, {"error", "full"}});
        QCOMPARE(onlyText(outcome->value()), QStringLiteral("Memory write failed: Invalid response: full"));
    }

    void memoryCallsTimeOutAndFailToSend()
    {
        Settings::shared().setValue(SettingsKey::agentMemoryAccess, QJsonArray{agentA().apiKey});
        AgentMemoryAccessStore::shared().load();
        ReadUserMemoryTool read(m_relay.sender());
        read.requestTimeout = 20ms;
        QCOMPARE(onlyText(run(read, args(R"({"query":"q"})"))),
                 QStringLiteral("Memory read failed: Request cancelled"));
        // After the timeout the id is no longer pending.
        QVERIFY(!MemoryRequestDispatcher::shared().handleReply(
            {{"request_id", m_relay.sent.first().value("request_id")}}));

        WriteUserMemoryTool write(m_relay.sender());
        m_relay.fail = true;
        QCOMPARE(onlyText(run(write, args(R"({"fact":"f"})"))),
                 QStringLiteral("Memory write failed: link gone"));
        QCOMPARE(MemoryRequestDispatcher::shared().pendingCount(), 0);
    }

    void concurrentReadsAreAnsweredApart()
    {
        Settings::shared().setValue(SettingsKey::agentMemoryAccess, QJsonArray{agentA().apiKey});
        AgentMemoryAccessStore::shared().load();
        ReadUserMemoryTool tool(m_relay.sender());
        std::optional<Result<MCPToolCallResponse>> first, second;
        tool.call(args(R"({"query":"one"})"), agentA(),
                  [&first](Result<MCPToolCallResponse> r) { first = r; });
        tool.call(args(R"({"query":"two"})"), agentA(),
                  [&second](Result<MCPToolCallResponse> r) { second = r; });
        QCOMPARE(m_relay.sent.size(), 2);
        // Each call gets its own request id, so replies are matched by id, not by order.
        QVERIFY(m_relay.sent[0].value("request_id") != m_relay.sent[1].value("request_id"));
        MemoryRequestDispatcher::shared().handleReply(
            {{"request_id", m_relay.sent[1].value("request_id")}, {"result", "2"}});
        // Answering the second call first completes only the second.
        QVERIFY(!first && second);
        MemoryRequestDispatcher::shared().handleReply(
            {{"request_id", m_relay.sent[0].value("request_id")}, {"result", "1"}});
        QCOMPARE(onlyText(first->value()), QStringLiteral("1"));
        QCOMPARE(onlyText(second->value()), QStringLiteral("2"));
    }

    // ---- what every tool advertises

    void toolsAdvertiseTheirShape_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("sensitive");
        QTest::addColumn<QStringList>("required");
        QTest::addColumn<QStringList>("properties");
        QTest::newRow("speak") << "olvara.speak" << true << QStringList{"text"}
                               << QStringList{"target_surface", "text"};
        QTest::newRow("surfaces") << "olvara.get_connected_surfaces" << false << QStringList{}
                                  << QStringList{};
        QTest::newRow("presence") << "olvara.get_user_presence" << false << QStringList{} << QStringList{};
        QTest::newRow("stream") << "olvara.stream_speak" << true << QStringList{"stream_id", "chunk"}
                                << QStringList{"chunk", "final", "stream_id", "target_surface"};
        QTest::newRow("artifact") << "olvara.show_artifact" << true << QStringList{"kind", "content"}
                                  << QStringList{"artifact_id", "content", "kind", "language", "title"};
        QTest::newRow("hint") << "olvara.set_personality_hint" << false << QStringList{"personality_id"}
                              << QStringList{"personality_id"};
        QTest::newRow("notify")
            << "olvara.notify_user" << true << QStringList{"urgency", "summary"}
            << QStringList{"body",    "conversation_handoff", "require_response", "ring_timeout_seconds",
                           "summary", "target_surface",       "urgency"};
        QTest::newRow("message") << "olvara.send_message" << true << QStringList{"body"}
                                 << QStringList{"body", "thread_id"};
        QTest::newRow("read") << "olvara.read_user_memory" << true << QStringList{"query"}
                              << QStringList{"max_results", "query"};
        QTest::newRow("write") << "olvara.write_user_memory" << true << QStringList{"fact"}
                               << QStringList{"category", "fact"};
    }
    void toolsAdvertiseTheirShape()
    {
        QFETCH(QString, name);
        QFETCH(bool, sensitive);
        QFETCH(QStringList, required);
        QFETCH(QStringList, properties);
        std::shared_ptr<OlvaraMCPTool> tool;
        // Picks the tool by name from the full set; the surface source is an empty function and is
        // never called here.
        for (const auto &candidate :
             makeAgentTools(m_relay.sender(), GetConnectedSurfacesTool::SurfaceSource()))
            if (candidate->name() == name)
                tool = candidate;
        QVERIFY(tool);
        QCOMPARE(tool->isSensitive(), sensitive);
        QVERIFY(!tool->description().isEmpty());
        const QJsonObject schema = tool->inputSchema().toJson().toObject();
        QCOMPARE(schema.value("type").toString(), QStringLiteral("object"));
        // keys() of a QJsonObject are sorted, so the expected property lists are written sorted.
        QCOMPARE(schema.value("properties").toObject().keys(), properties);
        QStringList requiredList;
        // The required list is compared in its advertised order.
        for (const QJsonValue &entry : schema.value("required").toArray())
            requiredList.append(entry.toString());
        QCOMPARE(requiredList, required);
        // Tools with nothing required leave the member out rather than sending an empty array.
        QCOMPARE(schema.contains("required"), !required.isEmpty());
    }

    void toolDescriptionsAndSchemaDetails()
    {
        const RelaySender sender = m_relay.sender();
        QCOMPARE(SpeakTool(sender).description(),
                 QStringLiteral(
                     "Speak text through the user's Olvara avatar. Optionally target a specific surface."));
        QCOMPARE(
            NotifyUserTool(sender).description(),
            QStringLiteral(
                "Send a notification to the user. urgency='high' triggers ring-through UI; 'medium' shows a "
                "notification with sound; 'low' is a silent banner. If require_response=true, waits for the "
                "user's answer. If no surface is reachable, returns result='unavailable'."));
        QCOMPARE(
            SetPersonalityHintTool().description(),
            QStringLiteral(
                "Suggest a personality for your responses. This is a hint only — the user has final say. "
                "If the user has not opted into agent personality hints, or has set an explicit override "
                "for your agent, your hint is ignored."));
        const QJsonObject notifyProperties =
            NotifyUserTool(sender).inputSchema().toJson().toObject().value("properties").toObject();
        QCOMPARE(notifyProperties.value("urgency").toObject(),
                 (QJsonObject{{"type", "string"}, {"enum", QJsonArray{"low", "medium", "high"}}}));
        QCOMPARE(notifyProperties.value("ring_timeout_seconds").toObject(),
                 (QJsonObject{{"type", "number"}, {"default", 30}}));
        const QJsonObject streamProperties =
            StreamSpeakTool(sender).inputSchema().toJson().toObject().value("properties").toObject();
        QCOMPARE(streamProperties.value("final").toObject(),
                 (QJsonObject{{"type", "boolean"},
                              {"description", "True on the last call to close the stream."},
                              {"default", false}}));
        const QJsonObject readProperties =
            ReadUserMemoryTool(sender).inputSchema().toJson().toObject().value("properties").toObject();
        QCOMPARE(readProperties.value("max_results").toObject(),
                 (QJsonObject{{"type", "number"}, {"default", 10}}));
    }
};

QTEST_GUILESS_MAIN(TestAgentTools)
#include "tst_agenttools.moc"
