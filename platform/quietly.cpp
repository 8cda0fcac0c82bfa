/*
 * Turns a caught exception into one debug line: it is rethrown, and the first handler that matches
 * its type picks the wording.
 */
#include "quietly.h"

#include "exceptions.h"
#include "socketaddress.h"

#include <QLoggingCategory>

namespace {

Q_LOGGING_CATEGORY(QuietFailures, "dirlako.quiet", QtInfoMsg)

} // namespace

void LogQuietFailure(const char* where, const std::exception_ptr& failure, const sockaddr_storage* peer) noexcept
{
    if (!QuietFailures().isDebugEnabled())
        return;
    // The function is noexcept, so a failed allocation while building the text would end the
    // program if it got past this outer try.
    try {
        // Declared outside the inner try because where points into its bytes until a handler has
        // logged them.
        QByteArray place = where;
        if (peer)
            place += " (" + AddressText(*peer) + ')';
        where = place.constData();
        try {
            // failure must hold an exception: rethrowing a null pointer is undefined.
            std::rethrow_exception(failure);
        } catch (const Exception& error) {
            qCDebug(QuietFailures, "%s: %s %s", where, error.ClassName(), error.Message().constData());
        } catch (const std::exception& error) {
            qCDebug(QuietFailures, "%s: %s", where, error.what());
        } catch (...) {
            qCDebug(QuietFailures, "%s: something that is not of an exception class", where);
        }
    } catch (...) {
        // The log itself failed: there is nowhere else to tell it.
    }
}
