/*
 * Turns SIGINT and SIGTERM into an orderly quit: the handler writes the signal number as one byte
 * into a socket pair, and a notifier on the event loop reads it back, announces it and quits.
 */
#include "platform/AppLifecycle.h"

#include "platform/Logging.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Both ends of the socket pair; when it cannot be made they stay -1 and no handler is installed.
int g_fds[2] = {-1, -1};

void handleSignal(int sig)
{
    const char c = char(sig);
    [[maybe_unused]] auto n = ::write(g_fds[0], &c, 1);
}
} // namespace

AppLifecycle::AppLifecycle(QObject *parent) : QObject(parent)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_fds) != 0) {
        qCWarning(lcPlatform, "Cannot install signal handlers");
        return;
    }
    m_notifier = new QSocketNotifier(g_fds[1], QSocketNotifier::Read, this);
    QObject::connect(m_notifier, &QSocketNotifier::activated, this, &AppLifecycle::onSignal);
    struct sigaction action = {};
    action.sa_handler = handleSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

AppLifecycle::~AppLifecycle()
{
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

void AppLifecycle::onSignal()
{
    char c = 0;
    [[maybe_unused]] auto n = ::read(g_fds[1], &c, 1);
    // The byte read is the signal number handleSignal wrote.
    Q_EMIT terminationRequested(int(c));
    QCoreApplication::quit();
}
