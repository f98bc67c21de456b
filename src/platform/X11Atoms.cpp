/*
 * Keeps X11 atoms interned on one connection in m_known. operator() answers a known name from it
 * and otherwise interns that name alone, while intern() sends every request of a batch before it
 * reads any reply.
 */
#include "platform/X11Atoms.h"

#include <QList>

#include <cstdlib>

xcb_atom_t X11Atoms::operator()(const QByteArray &name)
{
    if (const auto known = m_known.constFind(name); known != m_known.constEnd())
        return *known;
    intern({name});
    return m_known.value(name, XCB_ATOM_NONE);
}

void X11Atoms::intern(const QByteArrayList &names)
{
    QByteArrayList asked;
    QList<xcb_intern_atom_cookie_t> cookies;
    for (const QByteArray &name : names) {
        // A name repeated in `names` is sent only once.
        if (m_known.contains(name) || asked.contains(name))
            continue;
        asked << name;
        cookies << xcb_intern_atom(m_connection, 0, uint16_t(name.size()), name.constData());
    }
    // Replies are read in the order they were asked, so cookies.at(i) belongs to asked.at(i).
    for (qsizetype i = 0; i < asked.size(); ++i) {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(m_connection, cookies.at(i), nullptr);
        // A failed request is asked again next time rather than remembered as no atom.
        if (reply && reply->atom != XCB_ATOM_NONE)
            m_known.insert(asked.at(i), reply->atom);
        std::free(reply);
    }
}
