#pragma once

// SIGINT and SIGTERM end the event loop cleanly (through a self-pipe, as signal handlers may not
// touch Qt); SIGPIPE is ignored so that a write to a gone child or peer cannot stop the service.

#include <QObject>

class QSocketNotifier;

class AppLifecycle : public QObject
{
    Q_OBJECT
public:
    explicit AppLifecycle(QObject *parent = nullptr);
    ~AppLifecycle() override;

Q_SIGNALS:
    void terminationRequested(int signal);

private:
    void onSignal();
    QSocketNotifier *m_notifier = nullptr;
};
