/*
 * Opens a connection of its own to the named X display and answers each question with a
 * synchronous round trip: it sends a request, waits for the reply and releases that reply with
 * std::free. windowsOf walks the window tree depth-first from the root of the display's screen. It
 * keeps each viewable window whose first WM_CLASS string matches and records its place, whether it
 * is override-redirect, whether it is nested and its _NET_WM_NAME. trayOwned, hasFocus and grab
 * read the server's state at the moment of the call, so a test polls them until what it waits for
 * shows. internAtom is static so that XEmbedTrayOwner can intern atoms on its own connection.
 */
#pragma once

// What a person sees of an X display: which of a program's windows are on the screen, where, and
// the root window's pixels there (what a monitor shows, whatever the program thinks it drew).

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

class XScreen
{
public:
    // A window on the screen: its place in root coordinates and how it is held there.
    struct Window
    {
        xcb_window_t id = 0;
        QRect rect;
        bool popup = false; // override-redirect: a menu or tooltip, placed by the program itself
        // Inside another window: with no window manager on the display, a tray icon docked in its tray.
        bool embedded = false;
        QByteArray name;
    };

    explicit XScreen(const QString &display)
    {
        // xcb_connect fills this with the screen part of the display name, e.g. ":7.1" gives 1 and
        // ":7" gives 0.
        int screenNumber = 0;
        m_x = xcb_connect(display.toLocal8Bit().constData(), &screenNumber);
        // A failed connection leaves m_root at 0, so windowsOf then returns an empty list;
        // xcb_connect still returns an object, which the destructor disconnects.
        if (xcb_connection_has_error(m_x))
            return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_x));
        // The roots iterator starts at screen 0 and is stepped forward to the display's own
        // screen.
        for (int i = 0; i < screenNumber && it.rem; ++i)
            xcb_screen_next(&it);
        m_root = it.data->root;
        m_screenNumber = screenNumber;
        m_netWmName = atom("_NET_WM_NAME");
    }

    ~XScreen()
    {
        if (m_x)
            xcb_disconnect(m_x);
    }

    // The object owns m_x and disconnects it on destruction, so a copy would disconnect the same
    // connection twice.
    XScreen(const XScreen &) = delete;
    XScreen &operator=(const XScreen &) = delete;

    // The viewable windows whose WM_CLASS instance is `instance`, in stacking order.
    QList<Window> windowsOf(const QByteArray &instance)
    {
        QList<Window> found;
        // m_root stays 0 only when the connection failed.
        if (m_root)
            collect(m_root, instance, 0, found);
        return found;
    }

    // Whether some program holds the XEmbed tray selection of this screen.
    bool trayOwned()
    {
        xcb_get_selection_owner_reply_t *owner = xcb_get_selection_owner_reply(
            m_x,
            xcb_get_selection_owner(m_x, atom("_NET_SYSTEM_TRAY_S" + QByteArray::number(m_screenNumber))),
            nullptr);
        // A null reply means the request failed; XCB_WINDOW_NONE means nobody holds the selection.
        // Both count as not owned.
        const bool owned = owner && owner->owner != XCB_WINDOW_NONE;
        std::free(owner);
        return owned;
    }

    static xcb_atom_t internAtom(xcb_connection_t *x, const QByteArray &name)
    {
        xcb_intern_atom_reply_t *reply =
            xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, uint16_t(name.size()), name.constData()), nullptr);
        // With only_if_exists set to 0 the server creates the atom if it is new, so XCB_ATOM_NONE
        // comes back only on a failed request.
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    }

    // Whether the keyboard goes to `window` (or to a window inside it).
    bool hasFocus(xcb_window_t window)
    {
        xcb_get_input_focus_reply_t *focus =
            xcb_get_input_focus_reply(m_x, xcb_get_input_focus(m_x), nullptr);
        xcb_window_t w = focus ? focus->focus : xcb_window_t(XCB_WINDOW_NONE);
        std::free(focus);
        // Climbs from the focused window through its parents until it reaches `window`, the root
        // or none. For example, focus on a child of `window` stops after one step and gives true,
        // while focus in another program's window climbs to the root and gives false.
        while (w != XCB_WINDOW_NONE && w != m_root && w != window) {
            xcb_query_tree_reply_t *tree = xcb_query_tree_reply(m_x, xcb_query_tree(m_x, w), nullptr);
            w = tree ? tree->parent : xcb_window_t(XCB_WINDOW_NONE);
            std::free(tree);
        }
        return w == window;
    }

    // The root window's pixels in `rect`.
    QImage grab(const QRect &rect)
    {
        // The plane mask ~0u takes every bit plane. The rectangle is cast to X's 16-bit
        // coordinates and sizes.
        xcb_get_image_reply_t *reply = xcb_get_image_reply(
            m_x,
            xcb_get_image(m_x, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, int16_t(rect.x()), int16_t(rect.y()),
                          uint16_t(rect.width()), uint16_t(rect.height()), ~0u),
            nullptr);
        if (!reply)
            return {};
        QImage image(rect.size(), QImage::Format_RGB32);
        const int length = xcb_get_image_data_length(reply);
        // Only a depth-24 reply whose data fills the whole buffer is copied byte for byte into the
        // RGB32 image (a 10×10 rect needs 400 bytes). Anything else yields a null QImage.
        if (reply->depth == 24 && length >= int(image.sizeInBytes()))
            std::memcpy(image.bits(), xcb_get_image_data(reply), size_t(image.sizeInBytes()));
        else
            image = QImage();
        std::free(reply);
        return image;
    }

private:
    // X lists a window's children from bottom to top, so this depth-first walk returns matches in
    // stacking order, each parent before the windows inside it.
    void collect(xcb_window_t parent, const QByteArray &instance, int depth, QList<Window> &found)
    {
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(m_x, xcb_query_tree(m_x, parent), nullptr);
        if (!tree)
            return;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        const int count = xcb_query_tree_children_length(tree);
        for (int i = 0; i < count; ++i) {
            const xcb_window_t child = children[i];
            xcb_get_window_attributes_reply_t *attributes =
                xcb_get_window_attributes_reply(m_x, xcb_get_window_attributes(m_x, child), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            const bool overrideRedirect = attributes && attributes->override_redirect;
            std::free(attributes);
            // A window that is not viewable is skipped together with its whole subtree, because
            // the recursion below is never reached for it.
            if (!viewable)
                continue;
            // WM_CLASS holds the instance and then the class, each ending in a NUL byte, e.g.
            // "app\0App\0". Splitting on NUL and taking the first piece gives the instance.
            if (property(child, XCB_ATOM_WM_CLASS).split('\0').value(0) == instance) {
                Window window;
                window.id = child;
                window.rect = geometry(child);
                window.popup = overrideRedirect;
                // Depth 0 is a direct child of the root, a top-level window when no window manager
                // reparents it. Anything deeper sits inside another window.
                window.embedded = depth > 0;
                window.name = property(child, m_netWmName);
                found << window;
            }
            collect(child, instance, depth + 1, found);
        }
        std::free(tree);
    }

    QRect geometry(xcb_window_t window)
    {
        xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(m_x, xcb_get_geometry(m_x, window), nullptr);
        // Translating the window's origin (0,0) into root coordinates gives its absolute position,
        // and the geometry reply gives its size. If either request fails, the result is an empty
        // QRect.
        xcb_translate_coordinates_reply_t *t = xcb_translate_coordinates_reply(
            m_x, xcb_translate_coordinates(m_x, window, m_root, 0, 0), nullptr);
        QRect rect;
        if (g && t)
            rect = QRect(t->dst_x, t->dst_y, g->width, g->height);
        std::free(g);
        std::free(t);
        return rect;
    }

    QByteArray property(xcb_window_t window, xcb_atom_t name)
    {
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            m_x, xcb_get_property(m_x, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
        QByteArray value;
        if (reply)
            value = QByteArray(static_cast<const char *>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply));
        std::free(reply);
        return value;
    }

    xcb_atom_t atom(const QByteArray &name) { return internAtom(m_x, name); }

    xcb_connection_t *m_x = nullptr;
    xcb_window_t m_root = 0;
    int m_screenNumber = 0;
    xcb_atom_t m_netWmName = XCB_ATOM_NONE;
};
