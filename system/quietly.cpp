/*
 * Rethrows a caught failure to learn its type, then writes it as one debug message to a logging
 * category.
 */
#include "system/quietly.h"

#include "system/exceptions.h"

#include <QLoggingCategory>

namespace {

// The QtInfoMsg threshold keeps debug messages off by default.
Q_LOGGING_CATEGORY(QuietFailures, "dirlako.quiet", QtInfoMsg)

} // namespace

bool QuietLogOn() noexcept
{
    return QuietFailures().isDebugEnabled();
}

void LogQuietFailure(const char* where, const std::exception_ptr& failure) noexcept
{
    if (!QuietLogOn())
        return;
    // The outer try takes what the inner handlers throw while they format; an exception leaving
    // this noexcept function would end the process.
    try {
        try {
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
