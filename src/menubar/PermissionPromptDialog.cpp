#include "menubar/PermissionPromptDialog.h"

#include "platform/Logging.h"
#include "platform/X11WindowState.h"
#include "widgets/ViewStyle.h"
#include "widgets/WindowStacking.h"

#include <QApplication>
#include <QCursor>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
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
#include <optional>
#include <utility>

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

// Keys a button of the alert takes: pressing one (Space), moving between them, refusing (Escape).
bool takenByAButton(int key)
{
    switch (key) {
    case Qt::Key_Space:
    case Qt::Key_Select:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Escape:
        return true;
    default:
        return false;
    }
}

// How far each prompt open at once stands from the one before, down and to the right.
constexpr int kCascade = 32;
// How far a new prompt's frame stands from the pointer, at least.
constexpr int kPointerRoom = 24;
// A window frame's side, as a guess before the window manager has drawn it.
constexpr int kFrameGuess = 8;

// Where `frame` goes so that the pointer is not over it: where it is when it is clear already, else
// the nearest of just above, below, left or right of the pointer that fits on `screen`.
QPoint pointerFree(const QRect &frame, const QPoint &pointer, const QRect &screen)
{
    if (!frame.adjusted(-kPointerRoom, -kPointerRoom, kPointerRoom, kPointerRoom).contains(pointer))
        return frame.topLeft();
    const auto within = [&screen](QRect r) {
        r.moveLeft(
            std::clamp(r.left(), screen.left(), std::max(screen.left(), screen.right() - r.width() + 1)));
        r.moveTop(
            std::clamp(r.top(), screen.top(), std::max(screen.top(), screen.bottom() - r.height() + 1)));
        return r;
    };
    const QList<QPoint> ways{
        {frame.left(), pointer.y() - kPointerRoom - frame.height()},
        {frame.left(), pointer.y() + kPointerRoom + 1},
        {pointer.x() - kPointerRoom - frame.width(), frame.top()},
        {pointer.x() + kPointerRoom + 1, frame.top()},
    };
    std::optional<QPoint> best;
    for (const QPoint &way : ways) {
        const QRect r = within(QRect(way, frame.size()));
        if (r.adjusted(-kPointerRoom, -kPointerRoom, kPointerRoom, kPointerRoom).contains(pointer))
            continue;
        if (!best ||
            (r.topLeft() - frame.topLeft()).manhattanLength() < (*best - frame.topLeft()).manhattanLength())
            best = r.topLeft();
    }
    return best.value_or(frame.topLeft());
}

// The clock of input events (ms), as their source stamps them: the X server's on X11. Moments the
// app only learns of (a window shown, the keyboard gained) are read on it as the local time they were
// handled plus the largest lead of an event's stamp over its handling seen so far: a moment is never
// placed earlier than it came, and input handled late is still timed as it came.
class EventClock
{
public:
    static EventClock &shared()
    {
        static EventClock clock;
        return clock;
    }
    qint64 local() const { return m_local.elapsed(); }
    void observe(qint64 stamp)
    {
        const qint64 lead = stamp - local();
        // A clock that went back by much (the X server's 32-bit time wrapped) is taken afresh.
        if (!m_lead || lead > *m_lead || *m_lead - lead > (qint64(1) << 31))
            m_lead = lead;
    }
    qint64 at(qint64 localTime) const { return localTime + m_lead.value_or(0); }
    qint64 now() const { return at(local()); }

private:
    EventClock() { m_local.start(); }
    QElapsedTimer m_local;
    std::optional<qint64> m_lead;
};

// Holds back keys and clicks on one alert, its close box included, by the times the events carry.
// A click counts once the alert has been on screen (shown, not minimised, not covered whole) for
// `guard`; a key once it has also had the keyboard that long, counted anew from each held key that a
// button would take. Either is held while it follows the last key or click on any prompt within the
// pace's pause (typing or clicking carried on from elsewhere). So keys meant for another window, and
// a click aimed at a window that stood where the alert appeared, answer nothing; the click of a
// person who has looked at the alert does, the one that brings it forward too. Keys reach it only
// while no other window stands over it. A held click moves no focus, nor does a held key typed on
// from elsewhere; a lone key that moves between the buttons shows where it goes even while held,
// first to the answer that lasts least, so that the Space pressed later presses what the person
// sees. While it holds input, its buttons are unavailable (but the one with the focus) and a line asks
// the person to take a moment. Escape and the close box close it unanswered once they count.
class InputGuard : public QObject
{
public:
    // `buttons` in the order they stand; `firstStop` is where the keyboard goes first.
    InputGuard(QMessageBox *box, QList<QPushButton *> buttons, QPushButton *firstStop, QLabel *line,
               std::chrono::milliseconds guard, std::shared_ptr<PermissionPromptDialog::Pace> pace)
        : QObject(box), m_box(box), m_buttons(std::move(buttons)), m_firstStop(firstStop), m_line(line),
          m_guard(guard), m_pace(std::move(pace))
    {
        box->installEventFilter(this);
        const auto children = box->findChildren<QWidget *>();
        for (QWidget *child : children)
            child->installEventFilter(this);
        m_refresh.setSingleShot(true);
        QObject::connect(&m_refresh, &QTimer::timeout, this, &InputGuard::showHold);
        QObject::connect(m_pace.get(), &PromptPace::input, this, &InputGuard::showHold);
        showHold();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window) {
            // Exposed once mapped, not exposed once unmapped or minimised.
            if (event->type() == QEvent::Expose)
                onScreen(m_window->isExposed() && !m_covered);
            return false;
        }
        switch (event->type()) {
        case QEvent::Show:
            if (watched == m_box) {
                onScreen(false);
                m_box->winId();
                if (m_box->windowHandle() != m_window)
                    followWindow();
            }
            return false;
        case QEvent::Hide:
            if (watched == m_box)
                onScreen(false);
            return false;
        case QEvent::WindowStateChange:
            if (watched == m_box && m_box->isMinimized())
                onScreen(false);
            else if (watched == m_box && !m_shownAt)
                m_box->update(); // back from the taskbar: counted once drawn again
            return false;
        case QEvent::Paint:
            // A window not yet on screen is not yet seen, even with the keyboard.
            if (watched == m_box && !m_covered)
                onScreen(true);
            return false;
        case QEvent::WindowActivate:
        case QEvent::WindowDeactivate:
            if (watched == m_box) {
                m_active = event->type() == QEvent::WindowActivate;
                followKeyboard();
            }
            return false;
        case QEvent::ShortcutOverride:
            // Taken as a plain key, so that no shortcut (the menu's lent ones) fires from here early.
            if (keyHeld(timeOf(event))) {
                event->accept();
                return true;
            }
            return false;
        case QEvent::KeyPress: {
            const auto *key = static_cast<QKeyEvent *>(event);
            if (isModifier(key->key()))
                return false;
            if (hasKeyboard() != bool(m_keyboardAt))
                followKeyboard(); // a change not heard of yet: counted from now
            const qint64 at = timeOf(event);
            // Another window stands over it: the person reads that one, not this.
            const bool front = inFront();
            // A key that carries on typing from elsewhere moves nothing, held or not.
            const bool typedOn = m_pace->inStream(at);
            const int step = focusStep(key->key());
            if (input(watched, event, !front || keyHeld(at), takenByAButton(key->key()))) {
                m_heldKeys.insert(key->key());
                // A lone key held by the first moment still shows where the keyboard goes, so that
                // the Space pressed once the moment is over presses what the person sees.
                if (front && !typedOn && step != 0)
                    moveFocus(step);
                return true;
            }
            if (step != 0) {
                moveFocus(step);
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
            if (!input(watched, event, clickHeld(timeOf(event)), false))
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
            return keyHeld(EventClock::shared().now());
        case QEvent::Close:
            // Closing as it is answered or refused.
            if (watched != m_box || m_refusing || m_box->clickedButton())
                return false;
            // The close box is clicked on the window manager's frame: a click whose time the app
            // does not hear of, taken as now.
            if (clickHeld(EventClock::shared().now())) {
                event->ignore();
                showHold();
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
    // Where a key moves the keyboard among the buttons: 1 on, -1 back, 0 not a move.
    static int focusStep(int key)
    {
        switch (key) {
        case Qt::Key_Tab:
        case Qt::Key_Right:
        case Qt::Key_Down:
            return 1;
        case Qt::Key_Backtab:
        case Qt::Key_Left:
        case Qt::Key_Up:
            return -1;
        default:
            return 0;
        }
    }

    // From the alert itself to the first stop, whichever way; from a button to its neighbour as they
    // stand, round at the ends. The button it lands on stays available to show the focus.
    void moveFocus(int step)
    {
        const qsizetype at = m_buttons.indexOf(qobject_cast<QPushButton *>(QApplication::focusWidget()));
        QPushButton *next =
            at < 0 ? m_firstStop : m_buttons.at((at + step + m_buttons.size()) % m_buttons.size());
        next->setEnabled(true);
        next->setFocus(step > 0 ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        showHold();
    }

    bool inFront() const { return !X11WindowState::available() || X11WindowState::inFront(m_box->winId()); }

    // A prompt that came up under the pointer goes where the pointer is not, before a click meant for
    // the window that stood there can land on it.
    void clearOfPointer()
    {
        const QPoint pointer = QCursor::pos();
        const QRect frame = m_box->frameGeometry();
        const QPoint to = pointerFree(frame, pointer, m_box->screen()->availableGeometry());
        if (to != frame.topLeft())
            m_box->move(m_box->pos() + (to - frame.topLeft()));
    }

    void followWindow()
    {
        m_window = m_box->windowHandle();
        m_window->installEventFilter(this);
        QObject::connect(m_window, &QWindow::activeChanged, this, &InputGuard::followKeyboard);
        // On X11 the keyboard is where the server says: Qt may count a modal window active before
        // the window manager focuses it.
        delete m_focus;
        m_focus = nullptr;
        if (X11WindowState::available()) {
            m_focus = new X11WindowState::FocusWatch(m_window->winId(), this);
            m_focus->serverTime = [](quint32 time) { EventClock::shared().observe(time); };
            m_focus->gained = [this] {
                followKeyboard();
                // Looked at now: no need to flash any more.
                X11WindowState::setUrgent(m_box->winId(), false);
            };
            m_focus->lost = [this] {
                followKeyboard();
                if (m_box->isVisible())
                    X11WindowState::setUrgent(m_box->winId(), true);
            };
            m_focus->coveredChanged = [this](bool covered) {
                m_covered = covered;
                onScreen(!covered && m_box->isVisible() && !m_box->isMinimized());
            };
        }
    }

    // A moment the app learns of: the server's clock is read again so that it is placed on it soon.
    qint64 moment()
    {
        if (m_focus)
            m_focus->askTime();
        return EventClock::shared().local();
    }

    // An event's own time; one made without a time (sent by the app itself) is taken as now.
    static qint64 timeOf(QEvent *event)
    {
        const qint64 time = qint64(static_cast<QInputEvent *>(event)->timestamp());
        if (time == 0)
            return EventClock::shared().now();
        EventClock::shared().observe(time);
        return time;
    }

    bool clickHeld(qint64 at) const
    {
        return !m_shownAt || at - EventClock::shared().at(*m_shownAt) < m_guard.count() ||
               m_pace->inStream(at);
    }
    bool keyHeld(qint64 at) const
    {
        if (!m_shownAt || !m_keyboardAt || !hasKeyboard())
            return true;
        const EventClock &clock = EventClock::shared();
        qint64 from = std::max(clock.at(*m_shownAt), clock.at(*m_keyboardAt));
        if (m_heldKeyAt)
            from = std::max(from, *m_heldKeyAt);
        return at - from < m_guard.count() || m_pace->inStream(at);
    }

    // A key or click reaches the alert (`held`: whether it is held): it sets the pace of input, and
    // a held key that a button takes starts the keyboard's hold again. Qt passes an event a widget
    // ignores on to its parent: counted once.
    bool input(QObject *watched, QEvent *event, bool held, bool restarts)
    {
        const qint64 at = timeOf(event);
        // Passed on to a parent of the widget that had it (a click as a copy): the same input.
        const Seen seen{int(event->type()), at};
        auto *widget = qobject_cast<QWidget *>(watched);
        if (m_lastInput == seen && m_lastWatched && widget && widget != m_lastWatched &&
            widget->isAncestorOf(m_lastWatched))
            return m_lastHeld;
        m_lastInput = seen;
        m_lastWatched = widget;
        m_lastHeld = held;
        const EventClock &clock = EventClock::shared();
        const auto since = [&clock, at](const std::optional<qint64> &moment) {
            return moment ? at - clock.at(*moment) : qint64(-1);
        };
        qCDebug(lcMenuBar,
                "Permission prompt %s a %s: %lld ms on screen, %lld ms with the keyboard, %lld ms "
                "after the last input (-1: none)",
                held ? "held" : "took", event->type() == QEvent::KeyPress ? "key" : "click", since(m_shownAt),
                since(m_keyboardAt), m_pace->last ? at - *m_pace->last : qint64(-1));
        if (held && restarts)
            m_heldKeyAt = at;
        m_pace->note(at, held); // shows a hold on every prompt
        return held;
    }

    void onScreen(bool shown)
    {
        if (shown && !m_shownAt) {
            m_shownAt = moment();
            clearOfPointer();
        } else if (!shown)
            m_shownAt.reset();
        showHold();
    }
    // Whether it has the keyboard, read again whenever that may have changed: since when is kept
    // while it has it, and counted anew once it gets it back.
    void followKeyboard()
    {
        if (!hasKeyboard())
            m_keyboardAt.reset();
        else if (!m_keyboardAt)
            m_keyboardAt = moment();
        showHold();
    }

    // Buttons unavailable and the line shown while the alert has not been on screen for its guard,
    // and after held input for as long as it holds on; looked at again when that ends. Input let
    // through shows nothing: the button it presses stays available for its release.
    void showHold()
    {
        const EventClock &clock = EventClock::shared();
        const qint64 now = clock.now();
        qint64 clicksUntil = m_shownAt ? clock.at(*m_shownAt) + m_guard.count() : now + 1;
        if (m_pace->last && m_pace->lastHeld)
            clicksUntil = std::max(clicksUntil, *m_pace->last + m_pace->pause.count());
        qint64 until = clicksUntil;
        if (m_heldKeyAt && m_keyboardAt && hasKeyboard())
            until =
                std::max({until, *m_heldKeyAt + m_guard.count(), clock.at(*m_keyboardAt) + m_guard.count()});
        const bool held = now < until;
        const QWidget *focus = QApplication::focusWidget();
        for (QPushButton *button : std::as_const(m_buttons))
            button->setEnabled(!held || button == focus);
        m_line->setVisible(held);
        takesFocus(now >= clicksUntil || hasKeyboard());
        const qint64 next = now < clicksUntil ? clicksUntil : until;
        if (held && m_shownAt)
            m_refresh.start(int(std::min<qint64>(next - now, 60000)));
        else
            m_refresh.stop();
    }

    // On X11 the window manager gives the keyboard to a window clicked: one that holds clicks is marked
    // as taking no focus, so that a click meant for another program leaves the keyboard with it.
    void takesFocus(bool takes)
    {
        if (!m_window || !X11WindowState::available() || !m_box->isVisible())
            return;
        if (bool(m_window->flags() & Qt::WindowDoesNotAcceptFocus) == !takes)
            return;
        m_window->setFlag(Qt::WindowDoesNotAcceptFocus, !takes);
    }

    void refuse()
    {
        m_refusing = true;
        m_box->reject();
    }

    QMessageBox *m_box;
    QList<QPushButton *> m_buttons;
    QPushButton *m_firstStop;
    QLabel *m_line;
    QPointer<QWindow> m_window;
    X11WindowState::FocusWatch *m_focus = nullptr;
    std::chrono::milliseconds m_guard;
    std::shared_ptr<PermissionPromptDialog::Pace> m_pace;
    bool m_active = false;
    bool m_covered = false;
    bool m_refusing = false;
    // On the local clock: since when it has been on screen and had the keyboard (none: not now).
    std::optional<qint64> m_shownAt;
    std::optional<qint64> m_keyboardAt;
    // On the events' clock: the last held key that a button takes.
    std::optional<qint64> m_heldKeyAt;
    struct Seen
    {
        int type;
        qint64 at;
        bool operator==(const Seen &) const = default;
    };
    std::optional<Seen> m_lastInput;
    QPointer<QWidget> m_lastWatched;
    bool m_lastHeld = false;
    QTimer m_refresh;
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
                    // On X11 the input guard lets it take the focus once it takes clicks.
                    if (!X11WindowState::available())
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

} // namespace

bool PromptPace::inStream(qint64 at) const
{
    // An event stamped before the last one (a clock that went back) is held as well.
    return last && at - *last < pause.count();
}

void PromptPace::note(qint64 at, bool held)
{
    last = at;
    lastHeld = held;
    Q_EMIT input();
}

qint64 PermissionPromptDialog::eventClock()
{
    return EventClock::shared().now();
}

std::chrono::milliseconds PermissionPromptDialog::platformPause()
{
    // No quicker than a double click, and never under half a second.
    const int doubleClick = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    return std::max(std::chrono::milliseconds(doubleClick), std::chrono::milliseconds(500));
}

PermissionPromptDialog::PermissionPromptDialog(QObject *parent)
    : QObject(parent), m_pace(std::make_shared<Pace>())
{
    m_pace->pause = platformPause();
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
    // The person asked for them: shown, above other windows, each keeping its place among them, and
    // the one in front (as the window manager stacks them, which need not be the newest) with the
    // keyboard; its first second counts from then.
    QList<QWidget *> prompts = m_prompts;
    const QList<quintptr> stack = X11WindowState::stacking();
    std::stable_sort(prompts.begin(), prompts.end(), [&stack](QWidget *a, QWidget *b) {
        return stack.indexOf(a->winId()) < stack.indexOf(b->winId());
    });
    for (QWidget *prompt : std::as_const(prompts)) {
        if (prompt->isMinimized())
            prompt->showNormal();
        prompt->raise();
    }
    if (!prompts.isEmpty())
        prompts.last()->activateWindow();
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
    // The agent names itself: shown as the characters it sent, never as markup or a link.
    box->setTextFormat(Qt::PlainText);
    box->setText(agent.name + QStringLiteral(" wants permission"));
    box->setInformativeText(QStringLiteral("Allow ") + agent.name + QStringLiteral(" to use ") + tool +
                            QStringLiteral("? This can be changed later in Settings."));
    // The informative text keeps a format of its own.
    for (QLabel *label : box->findChildren<QLabel *>()) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
    }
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
    // While it holds input, a line says why nothing happens; it keeps its room when hidden, so that
    // the buttons stay where the person aims.
    auto *line = new QLabel(QStringLiteral("Take a moment to read this first."), box);
    line->setObjectName(QStringLiteral("holdLine"));
    QSizePolicy keepRoom = line->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    line->setSizePolicy(keepRoom);
    // Between the text and the buttons, which stay at the foot.
    auto *grid = qobject_cast<QGridLayout *>(box->layout());
    auto *buttonRow = box->findChild<QDialogButtonBox *>();
    const int at = grid && buttonRow ? grid->indexOf(buttonRow) : -1;
    if (at >= 0) {
        int row = 0, column = 0, rows = 0, columns = 0;
        grid->getItemPosition(at, &row, &column, &rows, &columns);
        grid->removeWidget(buttonRow);
        grid->addWidget(line, row, column, 1, columns);
        grid->addWidget(buttonRow, row + 1, column, rows, columns);
    } else if (grid) {
        grid->addWidget(line, grid->rowCount(), 0, 1, grid->columnCount());
    }
    // The keyboard's first stop is the answer that lasts least.
    auto *guard = new InputGuard(box, {allow, allowOnce, deny}, allowOnce, line, m_inputGuard, m_pace);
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
    // In the middle of the pointer's screen; prompts open at once stand apart, each a step down and
    // right from the last, so that none hides another; one that would leave the screen starts again at
    // its top left. None comes up under the pointer, where a click meant for another window would land.
    QMessageBox *last = nullptr;
    for (QMessageBox *other : std::as_const(m_open)) {
        if (other->isVisible())
            last = other;
    }
    box->adjustSize();
    const QPoint pointer = QCursor::pos();
    QScreen *screen = last ? last->screen() : QGuiApplication::screenAt(pointer);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect room = screen->availableGeometry();
        // The frame is not known before the window manager has framed it: room for a title bar.
        const QMargins frame(kFrameGuess, 4 * kFrameGuess, kFrameGuess, kFrameGuess);
        const QSize size = box->size().grownBy(frame);
        QPoint at = room.center() - QRect(QPoint(), size).center();
        if (last) {
            at = last->frameGeometry().topLeft() + QPoint(kCascade, kCascade);
            if (!room.contains(QRect(at, size)))
                at = room.topLeft() + QPoint(kCascade, kCascade);
        }
        at = pointerFree(QRect(at, size), pointer, room);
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
