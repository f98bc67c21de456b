/*
 * Acts on Qt's own xcb connection, which qtConnection() finds, and shares one X11Atoms cache
 * across every call, making it anew when the connection pointer changes. Each call gives up early
 * when there is no such connection or the window id is 0. Requests that wait for no reply are
 * flushed at once. Where several replies are needed, every request goes out before the first reply
 * is read. FocusWatch follows the same connection through Qt's native event filter, reading key,
 * pointer, property, visibility and focus events without consuming any of them.
 */
#include "platform/X11WindowState.h"

#include "platform/X11Atoms.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QRect>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace {

// ICCCM's WM_HINTS: nine 32-bit fields, the first being the flags.
constexpr int kHintsFields = 9;
// ICCCM's UrgencyHint is bit 8 of the flags field, that is 256.
constexpr uint32_t kUrgencyHint = 1u << 8;

// Qt's connection, with the atoms interned on it (once for the process).
X11Atoms *qtConnection()
{
    // Lives for the whole process, so atoms interned once serve every later call on the same
    // connection.
    static std::unique_ptr<X11Atoms> atoms;
    // qGuiApp is null before the application exists. nativeInterface gives null off the xcb
    // platform; both cases end in nullptr below.
    auto *app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *c = app ? app->connection() : nullptr;
    if (!c)
        return nullptr;
    // Atoms belong to one connection, so a different connection pointer drops the old cache rather
    // than reusing its ids.
    if (!atoms || atoms->connection() != c)
        atoms = std::make_unique<X11Atoms>(c);
    return atoms.get();
}

// The root window of the screen `window` is on: with one screen (as nearly always) without asking.
xcb_window_t rootOf(xcb_connection_t *c, xcb_window_t window)
{
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // With a single screen its root is the answer, so no round trip is made.
    if (screens.rem == 1)
        return screens.data->root;
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    // If the tree query fails, this falls back to the first screen's root, and to XCB_WINDOW_NONE
    // when the setup lists no screens.
    const xcb_window_t root =
        tree ? tree->root : (screens.rem ? screens.data->root : xcb_window_t(XCB_WINDOW_NONE));
    std::free(tree);
    return root;
}

// The window's WM_HINTS, all fields zero when it has none.
std::array<uint32_t, kHintsFields> hintsOf(xcb_connection_t *c, xcb_window_t window)
{
    std::array<uint32_t, kHintsFields> hints{};
    // Asks for at most kHintsFields 32-bit values of type WM_HINTS. A property of another type or
    // format leaves the array all zero.
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, kHintsFields), nullptr);
    if (reply && reply->format == 32) {
        // The value length is in bytes. For example, a 20-byte property gives 5 fields and leaves
        // fields 5 to 8 zero, while a longer one is cut at 9.
        const int fields = std::min(xcb_get_property_value_length(reply) / 4, kHintsFields);
        std::memcpy(hints.data(), xcb_get_property_value(reply), size_t(fields) * 4);
    }
    std::free(reply);
    return hints;
}

} // namespace

namespace X11WindowState {

bool available()
{
    return qtConnection() != nullptr;
}

bool change(quintptr window, bool add, const QByteArrayList &states)
{
    X11Atoms *atoms = qtConnection();
    if (!atoms || window == 0)
        return false;
    xcb_connection_t *c = atoms->connection();
    // All atoms are interned in one batch first, so each lookup inside the loop is answered from
    // memory.
    atoms->intern(QByteArrayList{"_NET_WM_STATE"} + states);
    const xcb_window_t root = rootOf(c, xcb_window_t(window));
    // Each change as a client asks for it (EWMH): sent to the root window, the window manager acts.
    for (const QByteArray &state : states) {
        xcb_client_message_event_t message = {};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = xcb_window_t(window);
        message.type = (*atoms)("_NET_WM_STATE");
        // EWMH's action field: 1 adds the state and 0 removes it. The second property slot stays
        // 0, so each message carries one state.
        message.data.data32[0] = add ? 1 : 0;
        message.data.data32[1] = (*atoms)(state);
        message.data.data32[3] = 1; // from an application
        // With propagate off, the event goes to the clients that selected substructure redirect or
        // notify on the root, which is where a window manager listens.
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&message));
    }
    // No reply is awaited, so the messages are pushed out now rather than at Qt's next flush.
    xcb_flush(c);
    return true;
}

bool setUrgent(quintptr window, bool urgent)
{
    X11Atoms *atoms = qtConnection();
    if (!atoms || window == 0)
        return false;
    xcb_connection_t *c = atoms->connection();
    std::array<uint32_t, kHintsFields> hints = hintsOf(c, xcb_window_t(window));
    // Only the urgency bit changes. For example, flags 0x3 become 0x103 when set, and 0x103 go
    // back to 0x3 when cleared.
    const uint32_t flags = urgent ? hints[0] | kUrgencyHint : hints[0] & ~kUrgencyHint;
    // Nothing to write, yet the window is already in the asked state, so this still counts as
    // success.
    if (flags == hints[0])
        return true;
    hints[0] = flags;
    // All nine fields are written back, so a window that had no hints gets flags of just 256 and
    // zeros elsewhere.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, xcb_window_t(window), XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS,
                        32, kHintsFields, hints.data());
    xcb_flush(c);
    return true;
}

bool isUrgent(quintptr window)
{
    X11Atoms *atoms = qtConnection();
    return atoms && window != 0 && (hintsOf(atoms->connection(), xcb_window_t(window))[0] & kUrgencyHint);
}

QList<quintptr> stacking()
{
    QList<quintptr> windows;
    X11Atoms *atoms = qtConnection();
    if (!atoms)
        return windows;
    xcb_connection_t *c = atoms->connection();
    // Reads the first screen's root.
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // Asks for up to 4096 window ids. A longer list arrives cut to that length.
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, (*atoms)("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 0, 4096),
        nullptr);
    if (reply && reply->format == 32) {
        const auto *ids = static_cast<const xcb_window_t *>(xcb_get_property_value(reply));
        // The value length is in bytes, four per window id.
        const int count = xcb_get_property_value_length(reply) / 4;
        for (int i = 0; i < count; ++i)
            windows.append(quintptr(ids[i]));
    }
    std::free(reply);
    return windows;
}

bool inFront(quintptr window)
{
    X11Atoms *atoms = qtConnection();
    const QList<quintptr> stack = stacking();
    const qsizetype at = stack.indexOf(window);
    // A window the window manager does not list, or no connection at all, counts as in front.
    if (!atoms || at < 0)
        return true;
    xcb_connection_t *c = atoms->connection();
    // Translating the window's origin to the root gives where its client area sits on screen,
    // since geometry's x and y are relative to its parent, usually the frame.
    const xcb_window_t root = rootOf(c, xcb_window_t(window));
    // A window's client area on the root window, or nothing when it is not on screen.
    struct Asked
    {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t origin;
    };
    const auto ask = [c, root](xcb_window_t w) {
        return Asked{xcb_get_window_attributes(c, w), xcb_get_geometry(c, w),
                     xcb_translate_coordinates(c, w, root, 0, 0)};
    };
    const auto area = [c](const Asked &asked) -> std::optional<QRect> {
        auto *attributes = xcb_get_window_attributes_reply(c, asked.attributes, nullptr);
        auto *geometry = xcb_get_geometry_reply(c, asked.geometry, nullptr);
        auto *origin = xcb_translate_coordinates_reply(c, asked.origin, nullptr);
        std::optional<QRect> shown;
        // Only viewable windows count. A failed request for any of the three leaves nothing, so
        // that window neither covers nor is covered.
        if (attributes && geometry && origin && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
            shown = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
        std::free(attributes);
        std::free(geometry);
        std::free(origin);
        return shown;
    };
    // Every request sent before the first reply is read: one round trip.
    const Asked own = ask(xcb_window_t(window));
    QList<Asked> above;
    // The list is bottom first, so every entry after `at` is stacked above the window.
    for (qsizetype i = at + 1; i < stack.size(); ++i)
        above.append(ask(xcb_window_t(stack.at(i))));
    const std::optional<QRect> mine = area(own);
    bool front = true;
    // The loop does not stop at the first overlap, so every pending reply is read and freed. If
    // the window itself is not viewable, `mine` is empty and the answer stays true.
    for (const Asked &other : std::as_const(above)) {
        const std::optional<QRect> theirs = area(other);
        if (mine && theirs && mine->intersects(*theirs))
            front = false;
    }
    return front;
}

FocusWatch::FocusWatch(quintptr window, QObject *parent) : QObject(parent), m_window(window)
{
    // Installed even when there is no X connection. The filter then simply never sees xcb events.
    QCoreApplication::instance()->installNativeEventFilter(this);
    // Qt does not ask for the window's visibility changes: added to what it asks for.
    X11Atoms *atoms = qtConnection();
    if (!atoms || window == 0)
        return;
    xcb_connection_t *c = atoms->connection();
    xcb_get_window_attributes_reply_t *attributes =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, xcb_window_t(window)), nullptr);
    if (attributes) {
        // ORing with this client's current mask keeps the events Qt already selected on the
        // window.
        const uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_VISIBILITY_CHANGE;
        xcb_change_window_attributes(c, xcb_window_t(window), XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c);
    }
    std::free(attributes);
}

FocusWatch::~FocusWatch()
{
    // At shutdown the application object may already be gone, and then there is no filter to
    // remove.
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

void FocusWatch::askTime()
{
    X11Atoms *atoms = qtConnection();
    if (!atoms || m_window == 0)
        return;
    xcb_connection_t *c = atoms->connection();
    // Appending nothing changes nothing but still brings a PropertyNotify with the server's time.
    xcb_change_property(c, XCB_PROP_MODE_APPEND, xcb_window_t(m_window), (*atoms)("_OLVARA_BRIDGE_TIME"),
                        XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c);
}

bool FocusWatch::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    // Every branch returns false, so Qt still handles each event; the filter only watches.
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    // The top bit marks events sent with SendEvent; masking it off gives the event type either
    // way.
    const uint8_t type = event->response_type & 0x7f;
    switch (type) {
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE:
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE:
    case XCB_MOTION_NOTIFY:
    case XCB_ENTER_NOTIFY:
    case XCB_LEAVE_NOTIFY:
        // These share their layout up to the time.
        if (serverTime)
            serverTime(static_cast<const xcb_key_press_event_t *>(message)->time);
        return false;
    case XCB_PROPERTY_NOTIFY:
        if (serverTime)
            serverTime(static_cast<const xcb_property_notify_event_t *>(message)->time);
        return false;
    case XCB_VISIBILITY_NOTIFY: {
        const auto *visibility = static_cast<const xcb_visibility_notify_event_t *>(message);
        if (visibility->window != m_window)
            return false;
        // Only FULLY_OBSCURED counts as covered; UNOBSCURED and PARTIALLY_OBSCURED both mean
        // shown. std::exchange hands back the old value, so coveredChanged fires only on a change.
        const bool now = visibility->state == XCB_VISIBILITY_FULLY_OBSCURED;
        if (now != std::exchange(m_covered, now) && coveredChanged)
            coveredChanged(now);
        return false;
    }
    case XCB_FOCUS_IN:
    case XCB_FOCUS_OUT:
        break;
    default:
        return false;
    }
    // FocusIn and FocusOut share one layout, so one cast serves both.
    const auto *focus = static_cast<const xcb_focus_in_event_t *>(message);
    // A grab (the window manager's Alt+Tab, a menu) moves no focus; pointer details are not the window.
    if (focus->event != m_window || focus->mode == XCB_NOTIFY_MODE_GRAB ||
        focus->mode == XCB_NOTIFY_MODE_UNGRAB || focus->detail == XCB_NOTIFY_DETAIL_POINTER)
        return false;
    // A repeated FocusIn without a FocusOut in between changes nothing and calls no callback.
    const bool now = type == XCB_FOCUS_IN;
    const bool changed = now != m_focused;
    m_focused = now;
    if (changed && now && gained)
        gained();
    else if (changed && !now && lost)
        lost();
    return false;
}

} // namespace X11WindowState
