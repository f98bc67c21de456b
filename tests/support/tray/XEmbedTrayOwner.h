#pragma once

// The part of an XEmbed system tray that tells clients it is there: it owns the selection
// _NET_SYSTEM_TRAY_S<screen> and announces that with a MANAGER message to the root window.

#include "support/tray/XScreen.h"

#include <QByteArray>
#include <QString>

#include <xcb/xcb.h>

#include <cstdlib>

class XEmbedTrayOwner
{
public:
    explicit XEmbedTrayOwner(const QString &display)
    {
        int screenNumber = 0;
        m_x = xcb_connect(display.toLocal8Bit().constData(), &screenNumber);
        if (xcb_connection_has_error(m_x))
            return;
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_x)).data;
        m_root = screen->root;
        m_window = xcb_generate_id(m_x);
        xcb_create_window(m_x, XCB_COPY_FROM_PARENT, m_window, m_root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        m_selection = atom("_NET_SYSTEM_TRAY_S" + QByteArray::number(screenNumber));
        m_manager = atom("MANAGER");
        m_opcode = atom("_NET_SYSTEM_TRAY_OPCODE");
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_x, m_window, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_x);
    }

    ~XEmbedTrayOwner()
    {
        if (m_x)
            xcb_disconnect(m_x);
    }

    // Takes the selection and, like a tray that has just started, tells the root window.
    bool claim()
    {
        if (!m_x || xcb_connection_has_error(m_x))
            return false;
        xcb_set_selection_owner(m_x, m_window, m_selection, XCB_CURRENT_TIME);
        xcb_client_message_event_t message = {};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = m_root;
        message.type = m_manager;
        message.data.data32[0] = XCB_CURRENT_TIME;
        message.data.data32[1] = m_selection;
        message.data.data32[2] = m_window;
        xcb_send_event(m_x, 0, m_root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&message));
        // A round trip: the selection is taken and the message sent when this returns.
        std::free(xcb_get_input_focus_reply(m_x, xcb_get_input_focus(m_x), nullptr));
        return true;
    }

    // How many icons have asked to be docked so far (each sends SYSTEM_TRAY_REQUEST_DOCK to the owner).
    int dockRequests()
    {
        if (!m_x)
            return 0;
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_x)) {
            const auto *message = reinterpret_cast<xcb_client_message_event_t *>(event);
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE && message->type == m_opcode &&
                message->data.data32[1] == 0)
                ++m_dockRequests;
            std::free(event);
        }
        return m_dockRequests;
    }

private:
    xcb_atom_t atom(const QByteArray &name) { return XScreen::internAtom(m_x, name); }

    xcb_connection_t *m_x = nullptr;
    xcb_window_t m_root = 0;
    xcb_window_t m_window = 0;
    xcb_atom_t m_selection = 0;
    xcb_atom_t m_manager = 0;
    xcb_atom_t m_opcode = 0;
    int m_dockRequests = 0;
};
