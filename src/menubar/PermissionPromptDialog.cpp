#include "menubar/PermissionPromptDialog.h"

#include "widgets/ViewStyle.h"
#include "widgets/WindowStacking.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <memory>

namespace {

// Holds back every key and click on one alert until it has been on screen for `guard`, its close
// box included; after that, Escape closes the alert unanswered.
class InputGuard : public QObject
{
public:
    InputGuard(QMessageBox *box, std::chrono::milliseconds guard) : QObject(box), m_box(box), m_guard(guard)
    {
        box->installEventFilter(this);
        const auto children = box->findChildren<QWidget *>();
        for (QWidget *child : children)
            child->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::Paint:
            // The clock starts once the alert is drawn: a window not yet mapped is not yet seen.
            if (watched == m_box && !m_shown.isValid())
                m_shown.start();
            return false;
        case QEvent::ShortcutOverride:
            // Taken as a plain key, so that no shortcut (the menu's lent ones) fires from here early.
            if (held()) {
                event->accept();
                return true;
            }
            return false;
        case QEvent::KeyPress:
            if (held())
                return true;
            // The alert has no escape button (none of its answers fits Escape): closed unanswered.
            if (static_cast<QKeyEvent *>(event)->matches(QKeySequence::Cancel)) {
                m_box->reject();
                return true;
            }
            return false;
        case QEvent::KeyRelease:
        case QEvent::Shortcut:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
            return held();
        case QEvent::Close:
            if (watched == m_box && held()) {
                event->ignore();
                return true;
            }
            return false;
        default:
            return false;
        }
    }

private:
    bool held() const { return !m_shown.isValid() || m_shown.elapsed() < m_guard.count(); }

    QMessageBox *m_box;
    std::chrono::milliseconds m_guard;
    QElapsedTimer m_shown;
};

} // namespace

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
    // No default button, and none that becomes one when it has the focus: Return answers nothing.
    for (QPushButton *button : {allow, allowOnce, deny})
        button->setAutoDefault(false);
    // Above every window of the app, the floating setup wizard too, and in front of other programs.
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    ViewStyle::showFocus(box);
    WindowStacking::keepAboveFloating(box);
    new InputGuard(box, m_inputGuard);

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
    // The focus on the alert itself, not on a button that Space would press.
    box->setFocus(Qt::ActiveWindowFocusReason);
    Q_EMIT promptOpened(box);
}
