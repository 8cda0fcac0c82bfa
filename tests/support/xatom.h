#pragma once
// An X atom by its name, for tests that talk to their X server through libxcb.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <xcb/xcb.h>

inline xcb_atom_t Intern(xcb_connection_t* connection, const char* name)
{
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}
