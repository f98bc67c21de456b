/*
 * Exercises the shared backend registry with fake backends: the order and primary choice on
 * register and unregister, connect-all walks that go on past a failure, and the rules for when a
 * backend counts as starting and when a whenStarted waiter is called. FakeBackend counts connects
 * and disconnects and answers from a 1 ms timer, or keeps each completion in `held` so a test
 * answers them in the order it chooses. The registry is a singleton, so init() empties it before
 * every test. The helpers waitFor, drained and recordInto turn callbacks into values that QTRY and
 * QCOMPARE can check.
 */
#include "core/BackendRegistry.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace {

// Records what the registry asks of it; connect may be told to fail, or to wait until the test
// answers it from `held`.
class FakeBackend : public AgentBackend
{
public:
    // With failConnect set, every connect that is not held publishes an error state and completes
    // with notStarted.
    FakeBackend(QString id, bool failConnect = false) : m_id(std::move(id)), m_failConnect(failConnect) {}
    QString backendId() const override { return m_id; }
    QString displayName() const override { return m_id; }
    AgentCard agentCard() const override { return {}; }
    BackendStatePublisher *statePublisher() override { return &m_publisher; }
    // The state is published before `done` runs, so a completion already sees the publisher at
    // connected or error.
    void connect(std::function<void(Result<void>)> done) override
    {
        ++connects;
        if (holdConnects) {
            held.append(std::move(done));
            return;
        }
        // Answer later, as a real backend does.
        QTimer::singleShot(1, [this, done] {
            if (m_failConnect) {
                m_publisher.setState(BackendConnectionState::error(QStringLiteral("no")));
                done(Result<void>::failure(BackendError::notStarted()));
            } else {
                m_publisher.setState(BackendConnectionState::connected());
                done(Result<void>::ok());
            }
        });
    }
    // The 1 ms delay keeps a disconnect open across a turn of the event loop, which
    // reRegisteringMovesToTheEndAndKeepsPrimary uses to see a replaced backend kept alive until it
    // finishes.
    void disconnect(std::function<void()> done) override
    {
        ++disconnects;
        QTimer::singleShot(1, [done] { done(); });
    }
    ChatStream *streamChat(const ChatRequest &) override { return new ChatStream; }

    // connects and disconnects count calls, whether they were held or not.
    int connects = 0;
    int disconnects = 0;
    bool holdConnects = false;
    // Completions in call order, so takeFirst() answers the oldest connect first.
    QList<std::function<void(Result<void>)>> held;

private:
    QString m_id;
    bool m_failConnect;
    BackendStatePublisher m_publisher;
};

// Keeps its completion as a real backend keeps it in a pending network reply, and drops it only
// after calling it: the walk must not make that drop destroy the backend from inside.
class CallbackOwningBackend : public FakeBackend
{
public:
    using FakeBackend::FakeBackend;
    // destroyedWhileBusy becomes true only if the object dies between calling m_pending and
    // clearing it, that is from inside its own completion.
    ~CallbackOwningBackend() override
    {
        destroyed = true;
        destroyedWhileBusy = destroyedWhileBusy || m_busy;
    }
    // Counts no connect and publishes no state; it only stores `done` and calls it from a 1 ms
    // timer.
    void connect(std::function<void(Result<void>)> done) override
    {
        m_pending = std::move(done);
        QTimer::singleShot(1, [this] {
            m_busy = true;
            m_pending(Result<void>::ok());
            // Releasing the std::function drops whatever the registry captured in it, which may be
            // the last owner of this backend.
            m_pending = nullptr;
            m_busy = false;
        });
    }
    // Static so they can still be read after the object is gone; nothing resets them, so only one
    // test relies on them.
    static inline bool destroyed = false;
    static inline bool destroyedWhileBusy = false;

private:
    std::function<void(Result<void>)> m_pending;
    bool m_busy = false;
};

// Backend ids in the registry's own order.
QStringList ids(const BackendRegistry &r)
{
    QStringList out;
    for (const auto &b : r.backends())
        out << b->backendId();
    return out;
}

// Gives `call` a completion that sets a local flag, then spins the event loop until the flag is
// set or QTRY_VERIFY's timeout fails the test.
void waitFor(const std::function<void(std::function<void()>)> &call)
{
    bool done = false;
    call([&] { done = true; });
    QTRY_VERIFY(done);
}

// Lets the event loop run what is already queued on it: a zero timer queued now runs after them.
bool drained()
{
    // qWaitFor returns false if the zero timer has not run within its default timeout.
    bool ran = false;
    QTimer::singleShot(0, [&] { ran = true; });
    return QTest::qWaitFor([&] { return ran; });
}

// What a waiter has heard: nothing yet, started, or the start's error.
using Heard = std::optional<std::optional<Error>>;
// An engaged outer optional with an empty inner one: heard, with no error. A default Heard stays
// empty and means nothing heard.
Heard started()
{
    return Heard(std::in_place);
}

// The conditional has type std::optional<Error>, so a success still engages the outer optional and
// compares equal to started(). heard and calls are captured by reference and must outlive any call
// of the waiter.
std::function<void(const Result<void> &)> recordInto(Heard &heard, int &calls)
{
    return [&heard, &calls](const Result<void> &outcome) {
        ++calls;
        heard = outcome.isOk() ? std::nullopt : std::optional<Error>(outcome.error());
    };
}

} // namespace

class TestBackendRegistry : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Drops every backend and the primary left by an earlier test.
    void init() { BackendRegistry::shared().resetForTesting(); }
    void reRegisteringMovesToTheEndAndKeepsPrimary();
    void unregisterChoosesNextPrimary();
    void unregisterUnknownChangesNothing();
    void connectAllGoesOnAfterAFailure();
    void lookup();
    void aBackendLeftOnlyToTheWalkOutlivesItsCallback();
    void startingUntilItsConnectHasAnswered();
    void aSecondStartKeepsItStartingUntilBothHaveAnswered();
    void waitersHearFromTheEventLoopWhileTheirContextLives_data();
    void waitersHearFromTheEventLoopWhileTheirContextLives();
    void aStartRetriedFromItsOwnFailureIsWaitedFor();
};

// The start-up walk and a direct connectBackend both reach the held backend, so two completions
// wait in `held`, the walk's first.
void TestBackendRegistry::aSecondStartKeepsItStartingUntilBothHaveAnswered()
{
    auto &r = BackendRegistry::shared();
    auto b = std::make_shared<FakeBackend>(QStringLiteral("A"));
    b->holdConnects = true;
    r.registerBackend(b);
    auto walked = std::make_shared<bool>(false);
    r.connectAll([walked] { *walked = true; });
    r.connectBackend(b); // the settings window starts it again while the start-up walk waits
    QCOMPARE(b->held.size(), 2);
    QObject context; // what the waiter records lives no longer than this test
    Heard heard;
    int calls = 0;
    r.whenStarted(b, &context, recordInto(heard, calls));

    // The walk's connect fails, yet the second start is still open, so the backend stays starting
    // and the waiter must not hear this failure.
    b->held.takeFirst()(Result<void>::failure(BackendError::notStarted()));
    QVERIFY(r.isStarting(b));
    // Once the queued events have run with no call, the failure was never delivered.
    QVERIFY(drained());
    QCOMPARE(calls, 0);

    // Only after both starts have answered does starting end and the waiter hear, once, with the
    // later success.
    b->held.takeFirst()(Result<void>::ok());
    QVERIFY(!r.isStarting(b));
    QTRY_COMPARE(calls, 1);
    QCOMPARE(heard, started()); // the later answer is the one that holds
    QTRY_VERIFY(*walked);
}

namespace {
// How a start begins: not at all, through the registry's connectBackend, or only as a connecting
// state set on the publisher.
enum class Start { None, ByRegistry, Elsewhere };
enum class ContextGone { Never, BeforeTheOutcome, AfterTheOutcome };
} // namespace

// Each row pairs a way of starting with the moment the waiter's context is destroyed; the "not
// starting" rows have no BeforeTheOutcome case.
void TestBackendRegistry::waitersHearFromTheEventLoopWhileTheirContextLives_data()
{
    QTest::addColumn<Start>("start");
    QTest::addColumn<ContextGone>("gone");
    QTest::newRow("not starting") << Start::None << ContextGone::Never;
    QTest::newRow("not starting, context gone") << Start::None << ContextGone::AfterTheOutcome;
    QTest::newRow("started here") << Start::ByRegistry << ContextGone::Never;
    QTest::newRow("started here, context gone first") << Start::ByRegistry << ContextGone::BeforeTheOutcome;
    QTest::newRow("started here, context gone after") << Start::ByRegistry << ContextGone::AfterTheOutcome;
    QTest::newRow("started elsewhere") << Start::Elsewhere << ContextGone::Never;
    QTest::newRow("started elsewhere, context gone first")
        << Start::Elsewhere << ContextGone::BeforeTheOutcome;
    QTest::newRow("started elsewhere, context gone after")
        << Start::Elsewhere << ContextGone::AfterTheOutcome;
}

// A waiter is never called from inside whenStarted() or the backend's own callback (its caller
// is not done setting up yet), and never once its context has gone (it points into that context).
void TestBackendRegistry::waitersHearFromTheEventLoopWhileTheirContextLives()
{
    QFETCH(Start, start);
    QFETCH(ContextGone, gone);
    auto &r = BackendRegistry::shared();
    auto b = std::make_shared<FakeBackend>(QStringLiteral("A"));
    b->holdConnects = true;
    r.registerBackend(b);
    // ByRegistry leaves a held completion; Elsewhere moves only the publisher's state, which the
    // registry must notice by itself.
    if (start == Start::ByRegistry)
        r.connectBackend(b);
    else if (start == Start::Elsewhere)
        b->statePublisher()->setState(BackendConnectionState::connecting());
    auto context = std::make_unique<QObject>();
    Heard heard;
    int calls = 0;
    r.whenStarted(b, context.get(), recordInto(heard, calls));
    // Not called from inside whenStarted, even for a backend that is not starting at all.
    QCOMPARE(calls, 0);

    // For BeforeTheOutcome the context dies before any answer, so the waiter must be dropped
    // without running.
    if (gone == ContextGone::BeforeTheOutcome)
        context.reset();
    if (start == Start::ByRegistry)
        b->held.takeFirst()(Result<void>::ok());
    else if (start == Start::Elsewhere)
        b->statePublisher()->setState(BackendConnectionState::connected());
    // Still not called from inside the completion or the state change that ended the start.
    QCOMPARE(calls, 0);
    if (gone == ContextGone::AfterTheOutcome)
        context.reset();

    QVERIFY(drained());
    // Exactly one call, and only if the context lived until the event loop ran; e.g. "not
    // starting, context gone" expects 0 because the context is reset before drained().
    QCOMPARE(calls, gone == ContextGone::Never ? 1 : 0);
    if (calls)
        QCOMPARE(heard, started());
}

// A failure answered in the same turn by a new connecting state does not end the start.
void TestBackendRegistry::aStartRetriedFromItsOwnFailureIsWaitedFor()
{
    auto &r = BackendRegistry::shared();
    auto b = std::make_shared<FakeBackend>(QStringLiteral("A"));
    BackendStatePublisher *state = b->statePublisher();
    state->setState(BackendConnectionState::connecting());
    // The backend's own handler, connected before the waiter, tries once more on a failure: the
    // waiter sees the state only as connecting again, and the start has not ended.
    bool retried = false;
    // Connected before whenStarted, so this handler runs first for each state change;
    // std::exchange lets it retry only once.
    QObject::connect(state, &BackendStatePublisher::stateChanged, this,
                     [&](const BackendConnectionState &now) {
                         if (now.kind == BackendConnectionState::Error && !std::exchange(retried, true))
                             state->setState(BackendConnectionState::connecting());
                     });
    QObject context;
    Heard heard;
    int calls = 0;
    r.whenStarted(b, &context, recordInto(heard, calls));

    // The error leads straight back to connecting inside this call, so after it the registry still
    // reports starting and the waiter has heard nothing.
    state->setState(BackendConnectionState::error(QStringLiteral("first try failed")));
    QVERIFY(retried);
    QVERIFY(r.isStarting(b));
    QVERIFY(drained());
    QCOMPARE(calls, 0);

    // The connected state ends the start and the waiter hears one success.
    state->setState(BackendConnectionState::connected());
    QTRY_COMPARE(calls, 1);
    QCOMPARE(heard, started());
}

void TestBackendRegistry::startingUntilItsConnectHasAnswered()
{
    auto &r = BackendRegistry::shared();
    // A fails its connect, B is queued behind it, C is started only through its state, and D is
    // never registered or started.
    auto failing = std::make_shared<FakeBackend>(QStringLiteral("A"), true);
    auto queued = std::make_shared<FakeBackend>(QStringLiteral("B"));
    auto elsewhere = std::make_shared<FakeBackend>(QStringLiteral("C"));
    auto idle = std::make_shared<FakeBackend>(QStringLiteral("D"));
    r.registerBackend(failing);
    r.registerBackend(queued);

    QHash<QString, std::optional<Error>> outcomes; // no error: started
    const auto await = [&](const AgentBackendPtr &b) {
        r.whenStarted(b, this, [&outcomes, id = b->backendId()](const Result<void> &outcome) {
            outcomes.insert(id, outcome.isOk() ? std::nullopt : std::optional<Error>(outcome.error()));
        });
    };
    bool walked = false;
    r.connectAll([&] { walked = true; });
    // B counts as starting while it waits for A's connect, before its own has begun.
    QVERIFY(r.isStarting(failing) && r.isStarting(queued));
    QCOMPARE(queued->connects, 0);
    // A connect that someone else started shows only in the backend's state.
    elsewhere->statePublisher()->setState(BackendConnectionState::connecting());
    QVERIFY(r.isStarting(elsewhere));
    QVERIFY(!r.isStarting(idle));
    for (const auto &b : {failing, queued, elsewhere, idle})
        await(b);
    // D is not starting, so its waiter hears a success from the event loop without waiting on any
    // connect.
    QTRY_VERIFY(outcomes.contains(QStringLiteral("D")));
    QVERIFY(!outcomes.value(QStringLiteral("D")));

    QTRY_VERIFY(walked);
    // After the walk, A, B and D have answered; C still waits because only its state can end its
    // start.
    QTRY_COMPARE(outcomes.size(), 3);
    QCOMPARE(outcomes.value(QStringLiteral("A")), std::optional<Error>(BackendError::notStarted()));
    QVERIFY(!outcomes.value(QStringLiteral("B")));
    QVERIFY(!r.isStarting(failing) && !r.isStarting(queued));
    // C's error state ends its start, and the error's description becomes the waiter's error.
    elsewhere->statePublisher()->setState(
        BackendConnectionState::error(QStringLiteral("Failed to launch x")));
    QTRY_COMPARE(outcomes.size(), 4);
    QCOMPARE(outcomes.value(QStringLiteral("C"))->description(), QStringLiteral("Failed to launch x"));
}

// CallbackOwningBackend calls into the walk from inside its own timer and only afterwards releases
// the completion.
void TestBackendRegistry::aBackendLeftOnlyToTheWalkOutlivesItsCallback()
{
    auto &r = BackendRegistry::shared();
    r.registerBackend(std::make_shared<CallbackOwningBackend>(QStringLiteral("A")));
    bool done = false;
    r.connectAll([&] { done = true; });
    // After this reset the walk's copy is the only owner, so the backend must live until its
    // completion has returned and then be freed.
    r.resetForTesting(); // the walk's snapshot is now the backend's only owner
    QTRY_VERIFY(done);
    QTRY_VERIFY(CallbackOwningBackend::destroyed);
    // Destroyed, but not while it was still inside its callback.
    QVERIFY(!CallbackOwningBackend::destroyedWhileBusy);
}

// A new object under a known id moves to the end of the list, while the primary keeps naming that
// id.
void TestBackendRegistry::reRegisteringMovesToTheEndAndKeepsPrimary()
{
    auto &r = BackendRegistry::shared();
    auto a = std::make_shared<FakeBackend>(QStringLiteral("A"));
    r.registerBackend(a);
    r.registerBackend(std::make_shared<FakeBackend>(QStringLiteral("B")));
    r.registerBackend(std::make_shared<FakeBackend>(QStringLiteral("A")));
    QCOMPARE(ids(r), (QStringList{QStringLiteral("B"), QStringLiteral("A")}));
    QCOMPARE(r.primaryBackendId(), std::optional<QString>(QStringLiteral("A")));
    // The lookup now returns the new object, not the one first registered.
    QVERIFY(r.backend(QStringLiteral("A")) != a);
    // The replaced object gets exactly one disconnect.
    QCOMPARE(a->disconnects, 1); // replaced by another object: nothing of it may be left running
    const std::weak_ptr<FakeBackend> old = a;
    a.reset();
    // The registry keeps the old object alive while its 1 ms disconnect is open, and releases it
    // once that has answered.
    QVERIFY(!old.expired()); // kept until its disconnect has finished
    QTRY_VERIFY(old.expired());
    const auto current = r.backend(QStringLiteral("A"));
    // Registering the object that is already there causes no disconnect.
    r.registerBackend(current); // the same object again is not disconnected
    QCOMPARE(std::static_pointer_cast<FakeBackend>(current)->disconnects, 0);
}

// Removing the primary makes the first remaining backend primary; removing any other leaves the
// primary alone.
void TestBackendRegistry::unregisterChoosesNextPrimary()
{
    auto &r = BackendRegistry::shared();
    for (const char *id : {"A", "B", "D"})
        r.registerBackend(std::make_shared<FakeBackend>(QString::fromLatin1(id)));
    waitFor([&](auto done) { r.unregister(QStringLiteral("A"), done); });
    QCOMPARE(ids(r), (QStringList{QStringLiteral("B"), QStringLiteral("D")}));
    QCOMPARE(r.primaryBackendId(), std::optional<QString>(QStringLiteral("B")));
    waitFor([&](auto done) { r.unregister(QStringLiteral("D"), done); });
    QCOMPARE(r.primaryBackendId(), std::optional<QString>(QStringLiteral("B")));
    waitFor([&](auto done) { r.unregister(QStringLiteral("B"), done); });
    // With the list empty there is no primary, and the next registration becomes primary.
    QVERIFY(r.backends().isEmpty());
    QVERIFY(!r.primaryBackendId());
    r.registerBackend(std::make_shared<FakeBackend>(QStringLiteral("E")));
    QCOMPARE(r.primaryBackendId(), std::optional<QString>(QStringLiteral("E")));
}

// An unknown id still calls the completion, but emits no backendsChanged and keeps the primary.
void TestBackendRegistry::unregisterUnknownChangesNothing()
{
    auto &r = BackendRegistry::shared();
    r.registerBackend(std::make_shared<FakeBackend>(QStringLiteral("A")));
    QSignalSpy spy(&r, &BackendRegistry::backendsChanged);
    waitFor([&](auto done) { r.unregister(QStringLiteral("Z"), done); });
    QCOMPARE(spy.count(), 0);
    QCOMPARE(r.primaryBackendId(), std::optional<QString>(QStringLiteral("A")));
}

// A's failed connect does not stop the walk: B is still connected once and ends in the connected
// state.
void TestBackendRegistry::connectAllGoesOnAfterAFailure()
{
    auto &r = BackendRegistry::shared();
    auto a = std::make_shared<FakeBackend>(QStringLiteral("A"), true);
    auto b = std::make_shared<FakeBackend>(QStringLiteral("B"));
    r.registerBackend(a);
    r.registerBackend(b);
    waitFor([&](auto done) { r.connectAll(done); });
    QCOMPARE(a->connects, 1);
    QCOMPARE(b->connects, 1);
    QVERIFY(b->statePublisher()->state() == BackendConnectionState::connected());
    // disconnectAll disconnects but keeps both backends registered.
    waitFor([&](auto done) { r.disconnectAll(done); });
    QCOMPARE(b->disconnects, 1);
    QCOMPARE(r.backends().size(), 2);
}

// Lookup is by exact, case-sensitive id; an empty id finds nothing.
void TestBackendRegistry::lookup()
{
    auto &r = BackendRegistry::shared();
    r.registerBackend(std::make_shared<FakeBackend>(QStringLiteral("A")));
    QVERIFY(!r.backend(QString()));
    QVERIFY(!r.backend(QStringLiteral("a")));
    QVERIFY(r.backend(QStringLiteral("A")));
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, whose event loop the timers used
// here need.
QTEST_GUILESS_MAIN(TestBackendRegistry)
#include "tst_backendregistry.moc"
