/*
 * Checks the agent backend's value types and helpers: error descriptions and how they nest,
 * equality of connection states, and the JSON round-trip and rejection rules of AgentCard. It also
 * checks that ChatStream defers its chunks and finishes at most once, and that
 * BackendStatePublisher gives a new subscriber the current state. Most cases are independent and
 * synchronous. The stream case waits on the event loop, because delivery and deletion happen
 * there.
 */
#include "core/AgentBackend.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

class TestAgentBackend : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void errorDescriptions_data();
    void errorDescriptions();
    void stateEquality();
    void cardRoundTrip();
    void cardDecoding_data();
    void cardDecoding();
    void streamDeliversAfterConnectAndEndsOnce();
    void lateSubscriberGetsCurrentState();
};

void TestAgentBackend::errorDescriptions_data()
{
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("expected");
    QTest::newRow("invalid")
        << BackendError::invalidResponse(QStringLiteral("Non-HTTP response")).description()
        << QStringLiteral("Invalid response: Non-HTTP response");
    QTest::newRow("unreachable") << BackendError::endpointUnreachable(QStringLiteral("x")).description()
                                 << QStringLiteral("Endpoint unreachable: x");
    // A wrapped error's description is the outer prefix followed by the inner error's own
    // description.
    QTest::newRow("transport") << BackendError::transportError(BackendError::cancelled()).description()
                               << QStringLiteral("Transport error: Request cancelled");
    QTest::newRow("notStarted") << BackendError::notStarted().description()
                                << QStringLiteral("Backend has not been started");
    QTest::newRow("cancelled") << BackendError::cancelled().description()
                               << QStringLiteral("Request cancelled");
}

void TestAgentBackend::errorDescriptions()
{
    QFETCH(QString, description);
    QFETCH(QString, expected);
    QCOMPARE(description, expected);
}

void TestAgentBackend::stateEquality()
{
    QVERIFY(BackendConnectionState::error(QStringLiteral("a")) ==
            BackendConnectionState::error(QStringLiteral("a")));
    QVERIFY(!(BackendConnectionState::error(QStringLiteral("a")) ==
              BackendConnectionState::error(QStringLiteral("b"))));
    // An error state with an empty message still differs from disconnected, so the kind is
    // compared as well as the text.
    QVERIFY(!(BackendConnectionState::error(QString()) == BackendConnectionState::disconnected()));
}

void TestAgentBackend::cardRoundTrip()
{
    AgentCard card{QStringLiteral("id"),     QStringLiteral("Name"),
                   QStringLiteral("1.0"),    AgentCard::CardSource::External,
                   {QStringLiteral("chat")}, std::nullopt};
    // With actions unset, toJson leaves the key out instead of writing null, and decoding restores
    // the unset value.
    const auto json = card.toJson();
    QVERIFY(!json.contains(QStringLiteral("actions")));
    QCOMPARE(AgentCard::fromJson(json), std::optional<AgentCard>(card));

    // An action with a map of parameters, including an allowed-values list, must also decode back
    // to an equal card.
    card.actions =
        QList<AgentAction>{{QStringLiteral("a"), QStringLiteral("d"),
                            QMap<QString, ActionParam>{
                                {QStringLiteral("p"), ActionParam{QStringLiteral("string"), std::nullopt,
                                                                  true, QStringList{QStringLiteral("x")}}}}}};
    QCOMPARE(AgentCard::fromJson(card.toJson()), std::optional<AgentCard>(card));
}

void TestAgentBackend::cardDecoding_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("decodes");
    const QByteArray base = R"("agentId":"i","displayName":"n","version":"v","capabilities":["c"])";
    QTest::newRow("bridge") << "{" + base + R"(,"source":"bridge"})" << true;
    QTest::newRow("unknown keys") << "{" + base + R"(,"source":"external","extra":1})" << true;
    // An explicit null for actions is accepted like a missing key, and unknown keys are ignored.
    QTest::newRow("null actions") << "{" + base + R"(,"source":"bridge","actions":null})" << true;
    // The source must be exactly one of the lowercase names: an empty string or "Bridge" rejects
    // the card.
    QTest::newRow("empty source") << "{" + base + R"(,"source":""})" << false;
    QTest::newRow("source case") << "{" + base + R"(,"source":"Bridge"})" << false;
    QTest::newRow("missing version")
        << QByteArray(R"({"agentId":"i","displayName":"n","source":"bridge","capabilities":[]})") << false;
    QTest::newRow("capability type")
        << QByteArray(
               R"({"agentId":"i","displayName":"n","version":"v","source":"bridge","capabilities":[1]})")
        << false;
    // One malformed parameter type deep inside an action rejects the whole card.
    QTest::newRow("bad param")
        << "{" + base +
               R"(,"source":"bridge","actions":[{"id":"a","description":"d","params":{"p":{"type":1}}}]})"
        << false;
}

void TestAgentBackend::cardDecoding()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, decodes);
    QCOMPARE(AgentCard::fromJson(QJsonDocument::fromJson(json).object()).has_value(), decodes);
}

void TestAgentBackend::streamDeliversAfterConnectAndEndsOnce()
{
    // Created with new and never deleted here: the destroyed spy shows that the stream deletes
    // itself after finishing.
    auto *stream = new ChatStream;
    stream->yieldDelta(QStringLiteral("a"));
    stream->yieldFinal(QStringLiteral("ab"));
    stream->fail(BackendError::cancelled()); // after the end: ignored
    // The spies are connected after all the yields, yet they still get both chunks, so delivery
    // waits for the event loop.
    QSignalSpy chunks(stream, &ChatStream::chunk);
    QSignalSpy finished(stream, &ChatStream::finished);
    QSignalSpy destroyed(stream, &QObject::destroyed);
    QVERIFY(finished.wait());
    // Two chunks (delta and final) and one finished with no error: the fail call after the final
    // one emits nothing.
    QCOMPARE(chunks.count(), 2);
    QCOMPARE(chunks.at(1).at(0).value<ChatChunk>().kind, ChatChunk::Final);
    QCOMPARE(finished.count(), 1);
    QVERIFY(!finished.at(0).at(0).value<std::optional<Error>>().has_value());
    QVERIFY(destroyed.wait());
}

void TestAgentBackend::lateSubscriberGetsCurrentState()
{
    BackendStatePublisher publisher;
    publisher.setState(BackendConnectionState::connected());
    QList<BackendConnectionState> seen;
    // Subscribing delivers the state already set, so seen holds connected before the later error
    // state.
    publisher.subscribe(this, [&](const BackendConnectionState &s) { seen.append(s); });
    publisher.setState(BackendConnectionState::error(QStringLiteral("x")));
    QCOMPARE(seen.size(), 2);
    QVERIFY(seen.at(0) == BackendConnectionState::connected());
    QVERIFY(seen.at(1) == BackendConnectionState::error(QStringLiteral("x")));
}

QTEST_GUILESS_MAIN(TestAgentBackend)
#include "tst_agentbackend.moc"
