#include "menubar/PermissionPromptDialog.h"

#include "platform/X11WindowState.h"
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
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <memory>

namespace {

// Holds back every key and click on one alert, its close box included, until it has been drawn and
// has had the keyboard for `guard`; counted anew each time it gets the keyboard back or comes back to
// the screen. So neither keys meant for another window nor the click that brings it forward answer
// it. After that, Escape and the close box close it unanswered.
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
        if (watched == m_window) {
            // Exposed once mapped, not exposed once unmapped or minimised.
            if (event->type() == QEvent::Expose)
                onScreen(m_window->isExposed());
            return false;
        }
        switch (event->type()) {
        case QEvent::Show:
            if (watched == m_box) {
                m_drawn = false;
                m_box->winId();
                if (m_box->windowHandle() != m_window) {
                    m_window = m_box->windowHandle();
                    m_window->installEventFilter(this);
                    QObject::connect(m_window, &QWindow::activeChanged, this, [this] {
                        if (m_window && m_window->isActive())
                            m_since.start();
                    });
                    // On X11 the keyboard is where the server says: Qt may count a modal window
                    // active before the window manager focuses it, and the click that brings it
                    // forward must find it still held.
                    delete m_focus;
                    m_focus = nullptr;
                    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
                        m_focus = new X11WindowState::FocusWatch(m_window->winId(), this);
                        m_focus->gained = [this] { m_since.start(); };
                    }
                }
            }
            return false;
        case QEvent::Hide:
            if (watched == m_box)
                m_drawn = false;
            return false;
        case QEvent::WindowStateChange:
            if (watched == m_box && m_box->isMinimized())
                m_drawn = false;
            else if (watched == m_box && !m_drawn)
                m_box->update(); // back from the taskbar: counted once drawn again
            return false;
        case QEvent::Paint:
            // A window not yet on screen is not yet seen, even with the keyboard.
            if (watched == m_box)
                onScreen(true);
            return false;
        case QEvent::WindowActivate:
            if (watched == m_box) {
                m_active = true;
                m_since.start();
            }
            return false;
        case QEvent::WindowDeactivate:
            if (watched == m_box)
                m_active = false;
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
                refuse();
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
            if (watched != m_box || m_refusing)
                return false;
            if (held()) {
                event->ignore();
                return true;
            }
            // A message box without an escape button ignores its close box: here it refuses, as
            // Escape does.
            refuse();
            return true;
        default:
            return false;
        }
    }

private:
    // The keyboard as the desktop gives it, not only as the widgets last heard of it.
    bool active() const
    {
        if (m_focus)
            return m_focus->focused();
        return m_window ? m_window->isActive() : m_active;
    }
    bool held() const { return !m_drawn || !active() || m_since.elapsed() < m_guard.count(); }

    void onScreen(bool shown)
    {
        if (shown && !m_drawn)
            m_since.start();
        m_drawn = shown;
    }

    void refuse()
    {
        m_refusing = true;
        m_box->reject();
    }

    QMessageBox *m_box;
    QPointer<QWindow> m_window;
    X11WindowState::FocusWatch *m_focus = nullptr;
    std::chrono::milliseconds m_guard;
    bool m_drawn = false;
    bool m_active = false;
    bool m_refusing = false;
    // Since the later of its first drawing on screen and its getting the keyboard.
    QElapsedTimer m_since;
};

// Shows the alert without giving it the keyboard, on every window manager: some focus a new window
// of the program in use, or a dialog owned by its window, though it asks to be shown without focus.
// The window is mapped as one that takes no focus, so the window manager leaves the keyboard where
// it is; once on screen it takes the focus again, for the person who turns to it, and asks for
// attention (an alert asked for before the window manager knows the window is lost).
class ShownWithoutFocus : public QObject
{
public:
    explicit ShownWithoutFocus(QMessageBox *box) : QObject(box), m_box(box) { box->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_box && event->type() == QEvent::Show) {
            // Sent before the window is mapped.
            m_box->winId();
            QWindow *window = m_box->windowHandle();
            if (!window)
                return false;
            // Mapped with a zero user time, as Qt does for a window shown without activating.
            window->setProperty("_q_showWithoutActivating", true);
            window->setFlag(Qt::WindowDoesNotAcceptFocus, true);
            if (m_window != window) {
                m_window = window;
                window->installEventFilter(this);
            }
            m_mapping = true;
        } else if (m_mapping &&
                   ((watched == m_window && event->type() == QEvent::Expose && m_window->isExposed()) ||
                    (watched == m_box && event->type() == QEvent::Paint))) {
            // On screen: the window manager has settled where the focus goes.
            m_mapping = false;
            QPointer<QMessageBox> box(m_box);
            QMetaObject::invokeMethod(
                this,
                [box] {
                    if (!box || !box->windowHandle())
                        return;
                    box->windowHandle()->setFlag(Qt::WindowDoesNotAcceptFocus, false);
                    // On the next turn, once Qt has sent its own changes of the window's states.
                    QTimer::singleShot(0, box, [box] {
                        // Asked whatever Qt believes of the focus (a modal window is taken as active
                        // before the window manager gives it the keyboard); the window manager drops
                        // the state once the window has the keyboard.
                        if (!box)
                            return;
                        // Qt's own alert does not reach every X11 window manager: asked directly.
                        if (QGuiApplication::platformName() == QLatin1String("xcb"))
                            X11WindowState::change(box->winId(), true, {"_NET_WM_STATE_DEMANDS_ATTENTION"});
                        else
                            QApplication::alert(box);
                    });
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    QMessageBox *m_box;
    QPointer<QWindow> m_window;
    X11WindowState::FocusWatch *m_focus = nullptr;
    bool m_mapping = false;
};

// How far each prompt open at once stands from the one before, down and to the right.
constexpr int kCascade = 32;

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
    // Above every window of the app, the floating setup wizard too, and in front of other programs;
    // but shown without taking the keyboard from whatever has it: the person turns to it.
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    box->setAttribute(Qt::WA_ShowWithoutActivating);
    ViewStyle::showFocus(box);
    WindowStacking::keepAboveFloating(box);
    new InputGuard(box, m_inputGuard);
    new ShownWithoutFocus(box);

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
    // Prompts open at once stand apart, each a step down and right from the last, so that none
    // hides another; one that would leave the screen starts again at its top left.
    QMessageBox *last = nullptr;
    for (QMessageBox *other : std::as_const(m_open)) {
        if (other->isVisible())
            last = other;
    }
    if (last) {
        box->adjustSize();
        const QRect screen = last->screen()->availableGeometry();
        QPoint at = last->pos() + QPoint(kCascade, kCascade);
        if (!screen.contains(QRect(at, box->frameGeometry().size())))
            at = screen.topLeft() + QPoint(kCascade, kCascade);
        box->move(at);
    }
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
    // The focus on the alert itself, not on a button that Space would press, once it has the keyboard.
    box->setFocus(Qt::ActiveWindowFocusReason);
    Q_EMIT promptOpened(box);
}
