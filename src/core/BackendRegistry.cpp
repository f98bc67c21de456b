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
            QTimer::singleShot(0, this, [released = std::exchange(*holder, nullptr)] {});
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
void walk(const QList<AgentBackendPtr> &list, qsizetype index,
          const std::function<void(const AgentBackendPtr &, std::function<void()>)> &step,
          std::function<void()> done)
{
    if (index >= list.size()) {
        if (done)
            done();
        return;
    }
    step(list.at(index), [list, index, step, done] { walk(list, index + 1, step, done); });
}

} // namespace

void BackendRegistry::connectAll(std::function<void()> done)
{
    walk(m_backends, 0,
         [](const AgentBackendPtr &b, std::function<void()> next) {
             b->connect([next](Result<void>) { next(); });
         },
         std::move(done));
}

void BackendRegistry::disconnectAll(std::function<void()> done)
{
    walk(m_backends, 0,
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
    found->disconnect([self, backendId, done] {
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
    m_primaryBackendId.reset();
    Q_EMIT backendsChanged();
    Q_EMIT primaryBackendIdChanged();
}
