#include "windowsystem.h"

#include <QGuiApplication>

#include <dlfcn.h>

namespace windowsystem {

void Flush()
{
#if QT_CONFIG(xcb)
    const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return;
    // The X connection is Qt's, and so is the libxcb that serves it: the xcb platform plugin
    // loaded it. It is looked up among the libraries already loaded (RTLD_NOLOAD), so that
    // the program itself neither links nor loads libxcb and needs nothing beyond Qt.
    void* library = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!library)
        return;
    using FlushFunction = int (*)(xcb_connection_t*);
    if (const auto flush = reinterpret_cast<FlushFunction>(::dlsym(library, "xcb_flush")))
        flush(connection);
    ::dlclose(library);
#endif
}

} // namespace windowsystem
