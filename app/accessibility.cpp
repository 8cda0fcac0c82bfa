#include "app/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFrame>

namespace {

constexpr char WindowClass[] = "TDirlako";

// Called for each class of an object, the most derived first, until a factory answers; the
// toolkit's own factories answer for the classes they know, from QWidget up.
QAccessibleInterface* Roles(const QString& className, QObject* object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (className == QLatin1String(WindowClass))
        return new QAccessibleWidget(widget, QAccessible::Window);
    // The panels of the window: frames of no class of their own (labels and the other framed
    // controls are answered for by their own classes first).
    if (className == QLatin1String("QFrame") && widget->window()->inherits(WindowClass))
        return new QAccessibleWidget(widget, QAccessible::Pane);
    return nullptr;
}

} // namespace

void InstallAccessibleRoles()
{
    static const bool installed = [] {
        QAccessible::installFactory(Roles);
        return true;
    }();
    (void)installed;
}
