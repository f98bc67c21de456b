#pragma once

// X11 atoms by name, interned once per connection: a name's first use asks the server (names asked
// together share one round trip), later uses are answered from memory. Belongs to the thread that
// uses the connection.

#include <QByteArray>
#include <QByteArrayList>
#include <QHash>

#include <xcb/xcb.h>

class X11Atoms
{
public:
    explicit X11Atoms(xcb_connection_t *connection) : m_connection(connection) {}

    xcb_connection_t *connection() const { return m_connection; }

    // XCB_ATOM_NONE when the server does not answer.
    xcb_atom_t operator()(const QByteArray &name);
    // Interns the names not known yet, all requests sent before the first reply is read.
    void intern(const QByteArrayList &names);

private:
    xcb_connection_t *m_connection;
    QHash<QByteArray, xcb_atom_t> m_known;
};
