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
#include <QSet>
#include <QStyleHints>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

bool isModifier(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
        return true;
    default:
        return false;
    }
}

// Holds back every key and click on one alert, its close box included, until it has been drawn and
// has had the keyboard for `guard`; counted anew each time it gets the keyboard back or comes back to
// the screen, and each time input reaches it while it is held. Input that follows the last key or
// click on any prompt within the pace's pause is typing or clicking carried on from elsewhere, and is
// held too. So neither keys meant for another window nor the click that brings it forward answer it,
// however long the person goes on typing. A held key or click moves no focus: the keyboard stays with
// the alert itself, never with a button that Space would press. After that, Escape and the close box
// close it unanswered.
class InputGuard : public QObject
{
public:
    InputGuard(QMessageBox *box, std::chrono::milliseconds guard,
               std::shared_ptr<PermissionPromptDialog::Pace> pace)
        : QObject(box), m_box(box), m_guard(guard), m_pace(std::move(pace))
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
                if (m_box->windowHandle() != m_window)
                    followWindow();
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
        case QEvent::KeyPress: {
            const auto *key = static_cast<QKeyEvent *>(event);
            if (isModifier(key->key()))
                return false;
            if (input()) {
                m_heldKeys.insert(key->key());
                return true;
            }
            // The alert has no escape button (none of its answers fits Escape): closed unanswered.
            if (key->matches(QKeySequence::Cancel)) {
                refuse();
                return true;
            }
            return false;
        }
        case QEvent::KeyRelease: {
            const auto *key = static_cast<QKeyEvent *>(event);
            // A release belongs to its press: one held is held, one let through completes (Space
            // presses a button on its release).
            if (key->isAutoRepeat())
                return m_heldKeys.contains(key->key());
            return m_heldKeys.remove(key->key());
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            if (!input())
                return false;
            m_heldButtons |= mouse->button();
            // Qt gave the clicked widget the focus before this filter saw the click: back to the
            // alert itself.
            if (QApplication::focusWidget() != m_box && m_box->isAncestorOf(QApplication::focusWidget()))
                m_box->setFocus(Qt::OtherFocusReason);
            return true;
        }
        case QEvent::MouseButtonRelease: {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            if (!(m_heldButtons & mouse->button()))
                return false;
            m_heldButtons &= ~mouse->button();
            return true;
        }
        case QEvent::Shortcut:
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

public:
    // The keyboard as the desktop gives it, not only as the widgets last heard of it.
    bool hasKeyboard() const
    {
        if (m_focus)
            return m_focus->focused();
        return m_window ? m_window->isActive() : m_active;
    }

private:
    void followWindow()
    {
        m_window = m_box->windowHandle();
        m_window->installEventFilter(this);
        QObject::connect(m_window, &QWindow::activeChanged, this, [this] {
            if (m_window && m_window->isActive())
                m_since.start();
        });
        // On X11 the keyboard is where the server says: Qt may count a modal window active before
        // the window manager focuses it, and the click that brings it forward must find it still
        // held.
        delete m_focus;
        m_focus = nullptr;
        if (X11WindowState::available()) {
            m_focus = new X11WindowState::FocusWatch(m_window->winId(), this);
            m_focus->gained = [this] {
                m_since.start();
                // Looked at now: no need to flash any more.
                X11WindowState::setUrgent(m_box->winId(), false);
            };
            m_focus->lost = [this] {
                if (m_box->isVisible())
                    X11WindowState::setUrgent(m_box->winId(), true);
            };
        }
    }

    bool held() const
    {
        return !m_drawn || !hasKeyboard() || m_since.elapsed() < m_guard.count() || m_pace->inStream();
    }
    // A key or click reaches the alert: whether it is held. Held input starts the hold again.
    bool input()
    {
        const bool hold = held();
        m_pace->input();
        if (hold)
            m_since.start();
        return hold;
    }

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
    std::shared_ptr<PermissionPromptDialog::Pace> m_pace;
    bool m_drawn = false;
    bool m_active = false;
    bool m_refusing = false;
    // Since the latest of its drawing on screen, its getting the keyboard and input held back.
    QElapsedTimer m_since;
    // Keys and buttons whose press was held: their releases are held too.
    QSet<int> m_heldKeys;
    Qt::MouseButtons m_heldButtons;
};

// Shows the alert without giving it the keyboard, on every window manager: some focus a new window
// of the program in use, or a dialog owned by its window, though it asks to be shown without focus.
// The window is mapped as one that takes no focus, so the window manager leaves the keyboard where
// it is; once on screen it takes the focus again, for the person who turns to it, and asks for
// attention (an alert asked for before the window manager knows the window is lost).
class ShownWithoutFocus : public QObject
{
public:
    // `hasKeyboard` says whether the X server has given the alert the keyboard (an urgent window is one
    // waiting without it).
    ShownWithoutFocus(QMessageBox *box, std::function<bool()> hasKeyboard)
        : QObject(box), m_box(box), m_hasKeyboard(std::move(hasKeyboard))
    {
        box->installEventFilter(this);
    }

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
                [box, hasKeyboard = m_hasKeyboard] {
                    if (!box || !box->windowHandle())
                        return;
                    box->windowHandle()->setFlag(Qt::WindowDoesNotAcceptFocus, false);
                    // On the next turn, once Qt has sent its own changes of the window's states.
                    QTimer::singleShot(0, box, [box, hasKeyboard] {
                        // Asked whatever Qt believes of the focus (a modal window is taken as active
                        // before the window manager gives it the keyboard); the window manager drops
                        // the state once the window has the keyboard.
                        if (!box)
                            return;
                        // Qt's own alert does not reach every X11 window manager: asked directly,
                        // and with the urgency flag for panels that read only that.
                        if (X11WindowState::available()) {
                            X11WindowState::change(box->winId(), true, {"_NET_WM_STATE_DEMANDS_ATTENTION"});
                            if (hasKeyboard && !hasKeyboard())
                                X11WindowState::setUrgent(box->winId(), true);
                        } else {
                            QApplication::alert(box);
                        }
                    });
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    QMessageBox *m_box;
    std::function<bool()> m_hasKeyboard;
    QPointer<QWindow> m_window;
    bool m_mapping = false;
};

// How far each prompt open at once stands from the one before, down and to the right.
constexpr int kCascade = 32;

} // namespace

bool PermissionPromptDialog::Pace::inStream() const
{
    return clock.isValid() && clock.elapsed() < pause.count();
}

void PermissionPromptDialog::Pace::input()
{
    clock.start();
}

std::chrono::milliseconds PermissionPromptDialog::platformPause()
{
    // No quicker than a double click, and never under half a second.
    const int doubleClick = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    return std::max(std::chrono::milliseconds(doubleClick), std::chrono::milliseconds(500));
}

PermissionPromptDialog::PermissionPromptDialog(QObject *parent)
    : QObject(parent), m_pace(std::make_shared<Pace>(Pace{{}, platformPause()}))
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

WaitingPrompts &WaitingPrompts::shared()
{
    static WaitingPrompts waiting;
    return waiting;
}

void WaitingPrompts::add(QWidget *prompt)
{
    m_prompts.append(prompt);
    Q_EMIT countChanged(count());
}

void WaitingPrompts::remove(QWidget *prompt)
{
    if (m_prompts.removeAll(prompt) > 0)
        Q_EMIT countChanged(count());
}

void WaitingPrompts::bringForward()
{
    // The person asked for them: shown, above other windows, the newest with the keyboard (its first
    // second counts from then).
    QWidget *newest = nullptr;
    for (QWidget *prompt : std::as_const(m_prompts)) {
        if (prompt->isMinimized())
            prompt->showNormal();
        prompt->raise();
        newest = prompt;
    }
    if (newest)
        newest->activateWindow();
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
    auto *guard = new InputGuard(box, m_inputGuard, m_pace);
    new ShownWithoutFocus(box, [guard] { return guard->hasKeyboard(); });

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
        WaitingPrompts::shared().remove(box);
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
    WaitingPrompts::shared().add(box);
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
