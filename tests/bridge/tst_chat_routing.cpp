// Relay dispatch and chat routing, driven by a companion through the relay stand-in.

#include "ScriptedBackend.h"
#include "bridge/ChatTurn.h"
#include "core/BackendRegistry.h"
#include "core/BridgeError.h"
#include "inbound/AgentNotificationDispatcher.h"
#include "inbound/MemoryRequestDispatcher.h"
#include "inbound/RelaySender.h"
#include "inbound/UserPresenceMonitor.h"
#include "platform/Logging.h"
#include "support/HostilePeerText.h"
#include "support/bridge/BridgeFixture.h"

#include <QSignalSpy>
#include <QtTest>

class TestChatRouting : public QObject
{
    Q_OBJECT

    std::unique_ptr<BridgeFixture> f;
    // Alpha keeps its default script, which these tests expect to end with "Hello" in two chunks;
    // beta answers "from beta".
    std::shared_ptr<ScriptedBackend> alpha;
    std::shared_ptr<ScriptedBackend> beta;

private Q_SLOTS:
    void init()
    {
        f = std::make_unique<BridgeFixture>();
        alpha = std::make_shared<ScriptedBackend>(QStringLiteral("alpha"), QStringLiteral("Alpha"));
        beta = std::make_shared<ScriptedBackend>(QStringLiteral("beta"), QStringLiteral("Beta"));
        beta->script = {ChatChunk::delta(QStringLiteral("from beta"))};
        BackendRegistry::shared().registerBackend(alpha); // primary
        BackendRegistry::shared().registerBackend(beta);
        // Started with no gateway argument, so the gateway WebSocket is down and turns take the
        // registry route.
        f->start();
        QVERIFY(!QTest::currentTestFailed());
    }

    void cleanup()
    {
        f.reset();
        alpha.reset();
        beta.reset();
    }

    // Pins the prompt texts by size and shape, so any change to their wording fails here.
    void promptTexts()
    {
        const QString kiosk = ChatTurn::kioskSystemPrompt();
        QCOMPARE(kiosk.toUtf8().size(), 942);
        QCOMPARE(kiosk.count(QLatin1Char('\n')), 13);
        QVERIFY(!kiosk.endsWith(QLatin1Char('\n')));
        // In kiosk mode the personality is dropped: the prompt is 959 UTF-8 bytes of framing and
        // kiosk text plus the two bytes of "hi".
        QCOMPARE(
            ChatTurn::fastPathPrompt(true, QStringLiteral("ignored"), QStringLiteral("hi")).toUtf8().size(),
            959 + 2);
        QCOMPARE(ChatTurn::fastPathPrompt(false, QStringLiteral("Be terse."), QStringLiteral("hi")),
                 QStringLiteral("[PERSONALITY — follow these instructions for your response style]\nBe "
                                "terse.\n\n[User Message]\nhi"));
        // The header counts 68 UTF-8 bytes because the em dash takes three bytes in UTF-8.
        QCOMPARE(QStringLiteral("[PERSONALITY — follow these instructions for your response style]\n")
                     .toUtf8()
                     .size(),
                 68);
        // With an empty personality the prompt is just the user's text, with no header.
        QCOMPARE(ChatTurn::fastPathPrompt(false, QString(), QStringLiteral("hi")), QStringLiteral("hi"));
    }

    void choosesBackend_data()
    {
        QTest::addColumn<QJsonValue>("backendId");
        QTest::addColumn<QString>("answer");
        QTest::newRow("named and registered")
            << QJsonValue(QStringLiteral("beta")) << QStringLiteral("from beta");
        QTest::newRow("unknown id: primary") << QJsonValue(QStringLiteral("nope")) << QStringLiteral("Hello");
        QTest::newRow("none: primary") << QJsonValue() << QStringLiteral("Hello");
        // Asking for openclaw while the gateway socket is down falls back to the primary, alpha,
        // which answers "Hello".
        QTest::newRow("openclaw, gateway socket down: primary")
            << QJsonValue(QStringLiteral("openclaw")) << QStringLiteral("Hello");
    }

    void choosesBackend()
    {
        QFETCH(QJsonValue, backendId);
        QFETCH(QString, answer);
        QJsonObject extra;
        // An undefined value means the message has no backend_id at all, and the log then names
        // the backend "primary".
        if (!backendId.isUndefined())
            extra.insert(QStringLiteral("backend_id"), backendId);
        LogCapture logs;
        const ChatReplies replies =
            f->chat(BridgeFixture::chatMessage(QStringLiteral("m1"), Entries{{"user", "hi"}}, extra));
        QCOMPARE(replies.responses.size(), 0);
        QCOMPARE(replies.ends.size(), 1);
        QCOMPARE(text(replies.ends.first(), "content"), answer);
        QCOMPARE(text(replies.ends.first(), "appUserId"), QStringLiteral("user-1"));
        QVERIFY(logs.contains(
            QStringLiteral("Processing chat m1 — 1 msgs, backend=%1")
                .arg(backendId.isUndefined() ? QStringLiteral("primary") : backendId.toString())));
        // Every row goes through the registry, which the log marks with "(registry)".
        QVERIFY(logs.contains(QStringLiteral("(registry) for m1")));
    }

    void streamsChunksThenOneEnd_data()
    {
        QTest::addColumn<QList<ChatChunk>>("script");
        QTest::addColumn<QStringList>("deltas");
        QTest::addColumn<QString>("content");
        QTest::newRow("deltas") << QList<ChatChunk>{ChatChunk::delta("Hel"), ChatChunk::delta("lo")}
                                << QStringList{"Hel", "lo"} << QStringLiteral("Hello");
        // A final chunk replaces the accumulated text in the end but is not passed on as a chunk,
        // so only "draft" is streamed.
        QTest::newRow("final wins") << QList<ChatChunk>{ChatChunk::delta("draft"),
                                                        ChatChunk::final_("Clean answer")}
                                    << QStringList{"draft"} << QStringLiteral("Clean answer");
        // An empty final does not wipe the text: the end keeps the deltas' "a".
        QTest::newRow("empty final keeps deltas")
            << QList<ChatChunk>{ChatChunk::delta("a"), ChatChunk::final_("")} << QStringList{"a"}
            << QStringLiteral("a");
        // A backend that yields nothing still closes the turn, with one end of empty content.
        QTest::newRow("ends at once") << QList<ChatChunk>{} << QStringList{} << QString();
    }

    void streamsChunksThenOneEnd()
    {
        QFETCH(QList<ChatChunk>, script);
        QFETCH(QStringList, deltas);
        QFETCH(QString, content);
        alpha->script = script;
        const ChatReplies replies =
            f->chat(BridgeFixture::chatMessage(QStringLiteral("s1"), Entries{{"user", "hi"}}));
        QCOMPARE(replies.chunks.size(), deltas.size());
        QString accumulated;
        // Accumulated is the running join of deltas; for "Hel" and "lo" the chunks carry "Hel"
        // then "Hello".
        for (int i = 0; i < deltas.size(); ++i) {
            accumulated += deltas.at(i);
            QCOMPARE(text(replies.chunks.at(i), "delta"), deltas.at(i));
            QCOMPARE(text(replies.chunks.at(i), "accumulated"), accumulated);
            QCOMPARE(text(replies.chunks.at(i), "appUserId"), QStringLiteral("user-1"));
        }
        QCOMPARE(replies.ends.size(), 1);
        QCOMPARE(text(replies.ends.first(), "content"), content);
        QCOMPARE(replies.responses.size(), 0);
    }

    // A failure after a chunk has been sent closes the turn with one error response and no end.
    void failureAfterChunkSendsOneErrorReply()
    {
        alpha->script = {ChatChunk::delta("par"),
                         ChatChunk::failure(BackendError::invalidResponse("bad frame"))};
        LogCapture logs;
        const ChatReplies replies =
            f->chat(BridgeFixture::chatMessage(QStringLiteral("e1"), Entries{{"user", "hi"}}));
        QCOMPARE(replies.chunks.size(), 1);
        QCOMPARE(replies.ends.size(), 0);
        QCOMPARE(replies.responses.size(), 1);
        const QJsonObject response = replies.responses.first();
        QCOMPARE(text(response, "content"),
                 QStringLiteral("⚠️ Bridge error: Invalid response: bad frame"));
        QCOMPARE(text(response, "reply_to"), QStringLiteral("e1"));
        QCOMPARE(text(response, "appUserId"), QStringLiteral("user-1"));
        // The error response has exactly four keys: the three checked here and one more.
        QCOMPARE(response.keys().size(), 4);
        QVERIFY(logs.contains(QStringLiteral("Chat failed for e1: Invalid response: bad frame")));
    }

    void conversationAndUserText_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QString>("reply");    // error text, or empty for a normal answer
        QTest::addColumn<int>("messagesSeen"); // by the backend

        const auto base = [](const Entries &entries, const QJsonObject &extra = {}) {
            return BridgeFixture::chatMessage(QStringLiteral("c1"), entries, extra);
        };
        QJsonObject contentOnly = base({});
        contentOnly.remove(QStringLiteral("messages"));
        contentOnly.insert(QStringLiteral("content"), QStringLiteral("hello there"));
        // A message with only "content" and no "messages" gets that text as its single user entry.
        QTest::newRow("content only becomes the user entry") << contentOnly << QString() << 1;
        QTest::newRow("content ignored beside a user entry")
            << base({{"user", "hi"}}, {{QStringLiteral("content"), QStringLiteral("other")}}) << QString()
            << 1;
        // Only the last user entry counts: if it is empty, the turn fails before the backend is
        // asked, even though an earlier user entry has text.
        QTest::newRow("last user entry empty")
            << base({{"user", "earlier"}, {"assistant", "ok"}, {"user", ""}})
            << QStringLiteral("⚠️ Bridge error: No user message found") << 0;
        // Roles are matched case-sensitively, so "User" is not a user entry.
        QTest::newRow("capitalised role is not the user")
            << base({{"User", "hi"}}) << QStringLiteral("⚠️ Bridge error: No user message found") << 0;
        QTest::newRow("no messages, no content")
            << base({}) << QStringLiteral("⚠️ Bridge error: No user message found") << 0;
        // The backend gets every entry of the conversation, system and assistant ones included.
        QTest::newRow("whole conversation goes to the backend")
            << base({{"system", "Be brief."}, {"user", "a"}, {"assistant", "b"}, {"user", "c"}}) << QString()
            << 4;
    }

    void conversationAndUserText()
    {
        QFETCH(QJsonObject, message);
        QFETCH(QString, reply);
        QFETCH(int, messagesSeen);
        const ChatReplies replies = f->chat(message);
        if (reply.isEmpty()) {
            QCOMPARE(replies.ends.size(), 1);
        } else {
            QCOMPARE(replies.responses.size(), 1);
            QCOMPARE(text(replies.responses.first(), "content"), reply);
        }
        // Zero means the backend received no request at all.
        QCOMPARE(alpha->requests.isEmpty() ? 0 : int(alpha->requests.first().messages.size()), messagesSeen);
        // Checked only for the content-only row, whose single entry must be the user "hello
        // there".
        if (messagesSeen == 1 && message.contains(QStringLiteral("content")) &&
            !message.contains(QStringLiteral("messages"))) {
            QCOMPARE(alpha->requests.first().messages.first(), (LLMMessage{"user", "hello there"}));
        }
    }

    void registryRequestShape()
    {
        QJsonObject message =
            BridgeFixture::chatMessage(QStringLiteral("r1"), Entries{{"system", "Persona"}, {"user", "q"}});
        QJsonArray entries = message.value(QStringLiteral("messages")).toArray();
        // One entry has content but no role, the other has neither.
        entries.append(QJsonObject{{QStringLiteral("content"), QStringLiteral("no role")}});
        entries.append(QJsonObject{{QStringLiteral("extra"), QStringLiteral("x")}});
        message.insert(QStringLiteral("messages"), entries);
        f->chat(message);
        QCOMPARE(alpha->requests.size(), 1);
        const ChatRequest request = alpha->requests.first();
        QCOMPARE(
            request.messages,
            (QList<LLMMessage>{{"system", "Persona"}, {"user", "q"}, {"user", "no role"}, {"user", ""}}));
        // Registry requests always stream and leave temperature and max tokens unset.
        QVERIFY(request.stream);
        QVERIFY(!request.temperature);
        QVERIFY(!request.maxTokens);
    }

    void kioskReplacesSystemEntries_data()
    {
        QTest::addColumn<bool>("fromContext");
        QTest::newRow("kiosk session id") << true;
        QTest::newRow("kiosk setting") << false;
    }

    void kioskReplacesSystemEntries()
    {
        QFETCH(bool, fromContext);
        QJsonObject extra;
        // Kiosk mode comes either from a kiosk session id in the message's context or from the
        // kioskModeEnabled setting.
        if (fromContext)
            extra.insert(QStringLiteral("context"),
                         QJsonObject{{QStringLiteral("kiosk_session_id"), QStringLiteral("abc")}});
        else
            f->env.settings().setValue(QStringLiteral("kioskModeEnabled"), true);
        LogCapture logs;
        f->chat(BridgeFixture::chatMessage(QStringLiteral("k1"),
                                           Entries{{"system", "A"}, {"user", "hi"}, {"system", "B"}}, extra));
        QCOMPARE(alpha->requests.size(), 1);
        // Every system entry, "B" after the user entry included, is removed, and the kiosk prompt
        // becomes the only system entry, placed first.
        QCOMPARE(alpha->requests.first().messages,
                 (QList<LLMMessage>{{"system", ChatTurn::kioskSystemPrompt()}, {"user", "hi"}}));
        // The routing log line appears only with a session id, which names the agent "kiosk-abc".
        QCOMPARE(logs.contains(QStringLiteral("Kiosk mode — routing to agent: kiosk-abc")), fromContext);
    }

    void peerTextsOfAChatAreEscapedInTheLog()
    {
        // The relay's texts (a message's id, type, backend and kiosk session, the reason the link
        // closed) and a backend's failure reach the log only escaped.
        const QString hostile = OlvaraTest::hostilePeerText();
        // The hostile text is put into every field the bridge logs: the id, backend_id, kiosk
        // session, failure text, message type and close reason.
        alpha->script = {ChatChunk::failure(BackendError::invalidResponse(hostile))};
        LogCapture logs;
        const ChatReplies replies = f->chat(BridgeFixture::chatMessage(
            hostile, Entries{{"user", "hi"}},
            {{QStringLiteral("backend_id"), hostile},
             {QStringLiteral("context"), QJsonObject{{QStringLiteral("kiosk_session_id"), hostile}}}}));
        QCOMPARE(replies.responses.size(), 1);
        // The reply to the relay keeps the failure text unchanged; only the log escapes it.
        QCOMPARE(text(replies.responses.first(), "content"),
                 QStringLiteral("⚠️ Bridge error: Invalid response: ") + hostile);
        f->relay.sendToBridge(QJsonObject{{QStringLiteral("type"), hostile}});
        QTRY_VERIFY(logs.contains(QStringLiteral("Ignoring message type: ")));
        f->relay.closeBridges(hostile);
        QTRY_VERIFY(logs.contains(QStringLiteral("Disconnected: ")));

        // rawPeerTextIn returns what it finds of the hostile text left unescaped in the log, so an
        // empty result means none got through.
        const QString raw = OlvaraTest::rawPeerTextIn(logs);
        QVERIFY2(raw.isEmpty(), qPrintable(raw));
        // The expected lines are built from loggablePeerText's escaped form of the same text.
        const QString id = loggablePeerText(hostile);
        for (const QString &line : {QStringLiteral("Processing chat %1 — 1 msgs, backend=%1").arg(id),
                                    QStringLiteral("Kiosk mode — routing to agent: kiosk-%1").arg(id),
                                    QStringLiteral("Chat failed for %1: Invalid response: %1").arg(id),
                                    QStringLiteral("Ignoring message type: %1").arg(id)})
            QVERIFY2(logs.containsExactly(line), qPrintable(line));
        const auto entries = logs.entries();
        // The disconnect line is checked only for starting with "Disconnected: " and containing
        // the escaped tail of the hostile text.
        QVERIFY(std::any_of(entries.begin(), entries.end(), [](const LogCapture::Entry &e) {
            return e.message.startsWith(QLatin1String("Disconnected: ")) &&
                   e.message.contains(OlvaraTest::escapedHostileTail());
        }));
    }

    void noBackendAnswersOpenClawUnreachable()
    {
        // With the registry emptied there is no backend at all, so a request for openclaw ends in
        // the "not reachable" error.
        BackendRegistry::shared().resetForTesting();
        LogCapture logs;
        const ChatReplies replies =
            f->chat(BridgeFixture::chatMessage(QStringLiteral("n1"), Entries{{"user", "hi"}},
                                               {{QStringLiteral("backend_id"), QStringLiteral("openclaw")}}));
        QCOMPARE(replies.responses.size(), 1);
        QCOMPARE(text(replies.responses.first(), "content"),
                 QStringLiteral("⚠️ Bridge error: OpenClaw is not reachable"));
        QVERIFY(logs.contains(QStringLiteral("No backend available for n1 (requested: openclaw)")));
    }

    void chatWaitsForAStartingBackend_data()
    {
        QTest::addColumn<bool>("started");         // connected as at start, after the bridge is up
        QTest::addColumn<bool>("behindAnother");   // waits its turn behind another starting backend
        QTest::addColumn<int>("startMs");          // how long its start takes
        QTest::addColumn<QString>("startFailure"); // the start's error, if any
        QTest::addColumn<int>("limitMs");          // how long a chat waits for it
        QTest::addColumn<QString>("reply");        // the end's content or the error reply
        // The same error text is expected both when a backend never starts and when its start
        // outlasts the wait limit.
        const QString notStarted = QStringLiteral("⚠️ Bridge error: Backend has not been started");
        QTest::newRow("starting: answered once started")
            << true << false << 300 << QString() << 30000 << QStringLiteral("Hello");
        QTest::newRow("waiting its turn: answered once started")
            << true << true << 300 << QString() << 30000 << QStringLiteral("Hello");
        QTest::newRow("start fails: its error")
            << true << false << 300 << QStringLiteral("no server here") << 30000
            << QStringLiteral("⚠️ Bridge error: Endpoint unreachable: no server here");
        // Its start takes far longer than the 300 ms limit; once the limit passes, the chat is
        // sent all the same and the backend answers that it has not started.
        QTest::newRow("still starting at the limit: asked all the same")
            << true << false << 60000 << QString() << 300 << notStarted;
        QTest::newRow("not starting: fails at once")
            << false << false << 300 << QString() << 30000 << notStarted;
    }

    void chatWaitsForAStartingBackend()
    {
        QFETCH(bool, started);
        QFETCH(bool, behindAnother);
        QFETCH(int, startMs);
        QFETCH(QString, startFailure);
        QFETCH(int, limitMs);
        QFETCH(QString, reply);
        // Sets how long a chat waits for a backend that is still starting.
        f->manager->startWaitLimit = std::chrono::milliseconds(limitMs);
        const auto slowBackend = [startMs](const QString &id) {
            auto backend = std::make_shared<ScriptedBackend>(id, id);
            backend->startTakes = std::chrono::milliseconds(startMs);
            return backend;
        };
        // Registering "first" ahead means slow's start waits its turn behind it.
        if (behindAnother)
            BackendRegistry::shared().registerBackend(slowBackend(QStringLiteral("first")));
        const auto slow = slowBackend(QStringLiteral("slow"));
        if (!startFailure.isEmpty())
            slow->startFailure = BackendError::endpointUnreachable(startFailure);
        BackendRegistry::shared().registerBackend(slow);
        // connectAll starts the registered backends; without it, slow is never starting and the
        // chat does not wait.
        if (started)
            BackendRegistry::shared().connectAll();

        LogCapture logs;
        const ChatReplies replies =
            f->chat(BridgeFixture::chatMessage(QStringLiteral("w1"), Entries{{"user", "hi"}},
                                               {{QStringLiteral("backend_id"), QStringLiteral("slow")}}));
        if (reply.startsWith(QStringLiteral("⚠️"))) {
            QCOMPARE(replies.responses.size(), 1);
            QCOMPARE(text(replies.responses.first(), "content"), reply);
        } else {
            QCOMPARE(replies.ends.size(), 1);
            QCOMPARE(text(replies.ends.first(), "content"), reply);
        }
        // A backend that is not starting is asked at once.
        QCOMPARE(logs.contains(QStringLiteral("Backend 'slow' is starting — w1 waits for it")), started);
        // A backend whose start failed gets no chat request; in every other row it is asked
        // exactly once.
        QCOMPARE(slow->requests.size(), startFailure.isEmpty() ? 1 : 0);
    }

    void malformedMessagesAreSkipped()
    {
        LogCapture logs;
        // The cases are a message without an id, one without appUserId, an unknown type and JSON
        // whose role is not a string.
        QJsonObject noId = BridgeFixture::chatMessage(QString(), Entries{{"user", "hi"}});
        noId.remove(QStringLiteral("id"));
        QJsonObject noUser = BridgeFixture::chatMessage(QStringLiteral("x1"), Entries{{"user", "hi"}});
        noUser.remove(QStringLiteral("appUserId"));
        f->relay.sendToBridge(noId);
        f->relay.sendToBridge(noUser);
        f->relay.sendToBridge(QJsonObject{{QStringLiteral("type"), QStringLiteral("weather_report")}});
        f->relay.sendTextToBridge(
            QStringLiteral(R"({"type":"chat_message","id":"bad","appUserId":"u","messages":[{"role":1}]})"));
        // A valid message after them is still answered, and is the only one answered.
        QSignalSpy finished(f->manager.get(), &BridgeManager::chatTurnFinished);
        f->chat(BridgeFixture::chatMessage(QStringLiteral("ok1"), Entries{{"user", "hi"}}));
        // Only the valid message produced any reply.
        QCOMPARE(f->replies.size(), 1);
        QTRY_COMPARE(finished.size(), 1);
        // chatTurnFinished carries the turn's id and true for the one turn that ran.
        QCOMPARE(finished.first(), (QVariantList{QStringLiteral("ok1"), true}));
        QCOMPARE(alpha->requests.size(), 1);
        // The malformed messages do not drop the relay link.
        QCOMPARE(f->manager->connectionState(), BridgeConnectionState::connected());
        QVERIFY(logs.contains(QStringLiteral("Message missing id or appUserId")));
        QVERIFY(logs.contains(QStringLiteral("Ignoring message type: weather_report")));
    }

    void repliesReachWaitingToolCalls_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QJsonValue>("content");
        QTest::newRow("memory read") << QStringLiteral("agent_memory_read_response")
                                     << QJsonValue(QStringLiteral("facts"));
        QTest::newRow("memory write")
            << QStringLiteral("agent_memory_write_response") << QJsonValue(QStringLiteral("stored"));
        QTest::newRow("memory read without content")
            << QStringLiteral("agent_memory_read_response") << QJsonValue();
        QTest::newRow("notification")
            << QStringLiteral("agent_notification_response") << QJsonValue(QStringLiteral("seen"));
    }

    void repliesReachWaitingToolCalls()
    {
        QFETCH(QString, type);
        QFETCH(QJsonValue, content);
        // This sender sends nothing and always reports success, so each dispatcher is left waiting
        // only for the reply that comes through the relay.
        const RelaySender nowhere([](const QJsonObject &) { return Result<void>::ok(); });
        std::optional<QJsonValue> memoryResult;
        std::optional<QString> notificationResult;
        const QString id = QStringLiteral("REQ-1");
        if (type.startsWith(QLatin1String("agent_memory"))) {
            // The pending request is keyed by id; the relay reply with the same id completes it.
            MemoryRequestDispatcher::shared().send(
                id, {}, nowhere, std::chrono::seconds(30),
                [&](const Result<QJsonValue> &r) { memoryResult = r.isOk() ? r.value() : QJsonValue(); });
        } else {
            AgentNotificationDispatcher::shared().send(id, {}, nowhere, std::chrono::seconds(30),
                                                       [&](const auto &r) { notificationResult = r.result; });
        }
        // Without content the reply has only its type and id.
        QJsonObject reply{{QStringLiteral("type"), type}, {QStringLiteral("id"), id}};
        if (!content.isNull())
            reply.insert(QStringLiteral("content"), content);
        f->relay.sendToBridge(reply);
        if (type.startsWith(QLatin1String("agent_memory"))) {
            QTRY_VERIFY(memoryResult.has_value());
            // Without "content" the reply carries no "result".
            QCOMPARE(*memoryResult, content.isNull() ? QJsonValue(QJsonObject()) : content);
        } else {
            QTRY_VERIFY(notificationResult.has_value());
            QCOMPARE(*notificationResult, content.toString());
        }
        // These replies go to their dispatchers and produce no chat replies.
        QCOMPARE(f->replies.size(), 0);
    }

    void marksPresenceOnEveryChat()
    {
        // One second of slack allows for clock resolution between this reading and the bridge's
        // own.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        f->chat(BridgeFixture::chatMessage(QStringLiteral("p1"), Entries{{"user", "hi"}}));
        // A chat turn marks the user as active.
        QVERIFY(UserPresenceMonitor::shared().lastActivityDate() >= before);
    }

    void turnsRunSideBySide()
    {
        // The first answer waits for nothing but the event loop; both turns close exactly once.
        for (const QString &id : {QStringLiteral("t1"), QStringLiteral("t2"), QStringLiteral("t3")})
            f->relay.sendToBridge(BridgeFixture::chatMessage(id, Entries{{"user", id}}));
        QTRY_COMPARE(f->replies.size(), 3);
        for (const QString &id : {QStringLiteral("t1"), QStringLiteral("t2"), QStringLiteral("t3")}) {
            // Each turn closes exactly once and streams alpha's two default chunks.
            QTRY_COMPARE(f->replies.value(id).closing(), 1);
            QCOMPARE(f->replies.value(id).chunks.size(), 2);
        }
    }
};

QTEST_GUILESS_MAIN(TestChatRouting)
#include "tst_chat_routing.moc"
