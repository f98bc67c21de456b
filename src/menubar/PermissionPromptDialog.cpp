#include "menubar/PermissionPromptDialog.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <memory>

PermissionPromptDialog::PermissionPromptDialog(QObject *parent) : QObject(parent)
{
    // Every way of closing the app (the tray's Quit, a signal, the end of the session) comes as the
    // application's Quit event, which Qt refuses while a window will not close; the alerts go first.
    if (QCoreApplication *app = QCoreApplication::instance()) {
        app->installEventFilter(this);
        if (auto *gui = qobject_cast<QGuiApplication *>(app))
            connect(gui, &QGuiApplication::commitDataRequest, this, &PermissionPromptDialog::dismissAll);
    }
}

PermissionPromptDialog::~PermissionPromptDialog()
{
    // Closing them answers their calls as dismissed.
    const QList<QMessageBox *> open = m_open;
    for (QMessageBox *box : open)
        box->deleteLater();
}

bool PermissionPromptDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance())
        dismissAll();
    return QObject::eventFilter(watched, event);
}

void PermissionPromptDialog::dismissAll()
{
    // Answered now, not queued: the loop may not turn again before the process ends, and the
    // refused calls' answers should reach their clients first.
    const QList<QMessageBox *> open = m_open;
    for (QMessageBox *box : open) {
        box->done(QMessageBox::Cancel); // `finished` without a clicked button: Dismissed
        delete box;
    }
}

QList<QMessageBox *> PermissionPromptDialog::openPrompts() const
{
    return m_open;
}

void PermissionPromptDialog::ask(const AgentIdentity &agent, const QString &tool,
                                 std::function<void(Answer)> answer,
                                 std::shared_ptr<CallCancellation> withdrawn)
{
    auto *box = new QMessageBox();
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Information);
    box->setWindowTitle(QStringLiteral("Olvara Bridge"));
    box->setText(agent.name + QStringLiteral(" wants permission"));
    box->setInformativeText(QStringLiteral("Allow ") + agent.name + QStringLiteral(" to use ") + tool +
                            QStringLiteral("? This can be changed later in Settings."));
    // One role for all three keeps them in this order on every desktop.
    QPushButton *allow = box->addButton(QStringLiteral("Allow"), QMessageBox::ActionRole);
    QPushButton *allowOnce = box->addButton(QStringLiteral("Allow Once"), QMessageBox::ActionRole);
    QPushButton *deny = box->addButton(QStringLiteral("Deny"), QMessageBox::ActionRole);
    box->setDefaultButton(allowOnce);

    auto answered = std::make_shared<bool>(false);
    auto deliver = [answered, answer](Answer a) {
        if (*answered)
            return;
        *answered = true;
        answer(a);
    };
    QPointer<PermissionPromptDialog> self(this);
    connect(box, &QMessageBox::finished, this, [box, allow, allowOnce, deny, deliver] {
        QAbstractButton *clicked = box->clickedButton();
        if (clicked == allow)
            deliver(Answer::Allow);
        else if (clicked == allowOnce)
            deliver(Answer::AllowOnce);
        else if (clicked == deny)
            deliver(Answer::Deny);
        else
            deliver(Answer::Dismissed);
    });
    // A prompt that goes away unanswered still resumes its call, later, on the main thread.
    connect(box, &QObject::destroyed, qApp, [self, box, deliver] {
        if (self)
            self->m_open.removeOne(box);
        QMetaObject::invokeMethod(
            qApp, [deliver] { deliver(Answer::Dismissed); }, Qt::QueuedConnection);
    });
    m_open.append(box);
    // The caller has gone: the question closes with it.
    if (withdrawn) {
        QPointer<QMessageBox> guard(box);
        withdrawn->onCancel([guard] {
            if (guard) {
                guard->done(QMessageBox::Cancel);
                guard->deleteLater();
            }
        });
    }

    box->open();
    box->raise();
    box->activateWindow();
    Q_EMIT promptOpened(box);
}
