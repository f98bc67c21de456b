#include "core/BackendRegistry.h"

#include <QPointer>
#include <QTimer>

#include <utility>

BackendRegistry &BackendRegistry::shared()
{
    static BackendRegistry *instance = new BackendRegistry;
    return *instance;
}

BackendRegistry::BackendRegistry(QObject *parent) : QObject(parent) {}

void BackendRegistry::setPrimary(const std::optional<QString> &id)
{
    if (m_primaryBackendId == id)
        return;
    m_primaryBackendId = id;
    Q_EMIT primaryBackendIdChanged();
}

void BackendRegistry::registerBackend(const AgentBackendPtr &backend)
{
    if (!backend)
        return;
    const QString id = backend->backendId();
    m_retired.removeIf([](const AgentBackendPtr &retired) { return retired.use_count() == 1; });
    QList<AgentBackendPtr> replaced;
    m_backends.removeIf([&](const AgentBackendPtr &b) {
        if (b->backendId() != id)
            return false;
        if (b != backend)
            replaced.append(b);
        return true;
    });
    m_backends.append(backend);
    // A replaced backend would otherwise keep its child process or socket with nobody to close it.
    // It is kept until its disconnect has finished and let go from the event loop, never from
    // inside its own callback.
    for (const AgentBackendPtr &old : std::as_const(replaced)) {
        auto holder = std::make_shared<AgentBackendPtr>(old);
        old->disconnect([this, holder] {
            QTimer::singleShot(0, this, [this, released = std::exchange(*holder, nullptr)]() mutable {
                if (released.use_count() > 1)
                    m_retired.append(std::move(released));
            });
        });
    }
    Q_EMIT backendsChanged();
    if (!m_primaryBackendId)
        setPrimary(id);
}

AgentBackendPtr BackendRegistry::backend(const QString &withId) const
{
    for (const auto &b : m_backends) {
        if (b->backendId() == withId)
            return b;
    }
    return nullptr;
}

namespace {

// Walks a snapshot, waiting for each step before the next; the snapshot keeps the backends alive.
// Each step resumes from the event loop and the walk's state is handed over to it, so that a
// backend whose last owner is the snapshot is never destroyed inside its own callback (a network
// reply finishing, say).
struct Walk
{
    QList<AgentBackendPtr> list;
    qsizetype index = 0;
    std::function<void(const AgentBackendPtr &, std::function<void()>)> step;
    std::function<void()> done;
};

void advance(const std::shared_ptr<Walk> &walk)
{
    if (walk->index >= walk->list.size()) {
        if (walk->done)
            walk->done();
        return;
    }
    const AgentBackendPtr backend = walk->list.at(walk->index++);
    auto holder = std::make_shared<std::shared_ptr<Walk>>(walk);
    walk->step(backend, [holder] {
        if (auto w = std::exchange(*holder, nullptr))
            QTimer::singleShot(0, [w] { advance(w); });
    });
}

void walk(const QList<AgentBackendPtr> &list,
          std::function<void(const AgentBackendPtr &, std::function<void()>)> step,
          std::function<void()> done)
{
    advance(std::make_shared<Walk>(Walk{list, 0, std::move(step), std::move(done)}));
}

// How a start that shows only in the backend's state has ended.
Result<void> startOutcome(const BackendConnectionState &state)
{
    switch (state.kind) {
    case BackendConnectionState::Connected:
        return Result<void>::ok();
    case BackendConnectionState::Error:
        return Result<void>::failure(Error{QString(), 0, state.message});
    default:
        return Result<void>::failure(BackendError::notStarted());
    }
}

} // namespace

void BackendRegistry::connectAll(std::function<void()> done)
{
    // Each one counts as starting from now, not only from its turn: a chat for the last of a long
    // list waits as well.
    for (const AgentBackendPtr &b : std::as_const(m_backends))
        beginStart(b.get());
    QPointer<BackendRegistry> self(this);
    walk(
        m_backends,
        [self](const AgentBackendPtr &b, std::function<void()> next) {
            // The key only: a callback that held its own backend could end up destroying it.
            const AgentBackend *key = b.get();
            b->connect([self, key, next](Result<void> outcome) {
                if (self)
                    self->endStart(key, outcome);
                next();
            });
        },
        std::move(done));
}

void BackendRegistry::connectBackend(const AgentBackendPtr &backend, std::function<void(Result<void>)> done)
{
    const AgentBackend *key = backend.get();
    beginStart(key);
    QPointer<BackendRegistry> self(this);
    backend->connect([self, key, done = std::move(done)](Result<void> outcome) {
        if (self)
            self->endStart(key, outcome);
        if (done)
            done(outcome);
    });
}

bool BackendRegistry::isStarting(const AgentBackendPtr &backend) const
{
    return backend && (m_starting.contains(backend.get()) ||
                       backend->statePublisher()->state().kind == BackendConnectionState::Connecting);
}

void BackendRegistry::beginStart(const AgentBackend *backend)
{
    ++m_starting[backend].pending;
}

void BackendRegistry::endStart(const AgentBackend *backend, const Result<void> &outcome)
{
    const auto found = m_starting.find(backend);
    if (found == m_starting.end() || --found->pending > 0)
        return;
    const auto waiting = std::move(found->waiting);
    m_starting.erase(found);
    for (const auto &waiter : waiting) {
        if (waiter.first)
            QTimer::singleShot(0, waiter.first, [done = waiter.second, outcome] { done(outcome); });
    }
}

void BackendRegistry::whenStarted(const AgentBackendPtr &backend, QObject *context,
                                  std::function<void(const Result<void> &)> done)
{
    if (const auto found = m_starting.find(backend.get()); found != m_starting.end()) {
        found->waiting.append({QPointer<QObject>(context), std::move(done)});
        return;
    }
    BackendStatePublisher *state = backend ? backend->statePublisher() : nullptr;
    if (!state || state->state().kind != BackendConnectionState::Connecting) {
        QTimer::singleShot(0, context, [done] { done(Result<void>::ok()); });
        return;
    }
    // Started elsewhere: only its state tells how the start ended.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(
        state, &BackendStatePublisher::stateChanged, context,
        [connection, context, done](const BackendConnectionState &now) {
            if (now.kind == BackendConnectionState::Connecting)
                return;
            QObject::disconnect(*connection);
            // Not from inside the backend's own state change.
            QTimer::singleShot(0, context, [done, outcome = startOutcome(now)] { done(outcome); });
        });
}

void BackendRegistry::disconnectAll(std::function<void()> done)
{
    walk(
        m_backends,
        [](const AgentBackendPtr &b, std::function<void()> next) { b->disconnect(std::move(next)); },
        std::move(done));
}

void BackendRegistry::unregister(const QString &backendId, std::function<void()> done)
{
    const auto found = backend(backendId);
    if (!found) {
        if (done)
            done();
        return;
    }
    QPointer<BackendRegistry> self(this);
    // Held until the event loop takes over: removing the last owner must not happen inside the
    // backend's own callback.
    auto holder = std::make_shared<AgentBackendPtr>(found);
    found->disconnect([self, backendId, done, holder] {
        QTimer::singleShot(0, [released = std::exchange(*holder, nullptr)] {});
        if (self) {
            self->m_backends.removeIf([&](const AgentBackendPtr &b) { return b->backendId() == backendId; });
            Q_EMIT self->backendsChanged();
            if (self->m_primaryBackendId == backendId) {
                self->setPrimary(self->m_backends.isEmpty()
                                     ? std::nullopt
                                     : std::optional<QString>(self->m_backends.first()->backendId()));
            }
        }
        if (done)
            done();
    });
}

void BackendRegistry::resetForTesting()
{
    m_backends.clear();
    m_starting.clear();
    m_primaryBackendId.reset();
    Q_EMIT backendsChanged();
    Q_EMIT primaryBackendIdChanged();
}
