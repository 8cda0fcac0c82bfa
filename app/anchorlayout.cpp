/*
 * Places children from recorded rectangles. Add goes through the base class to addItem, which
 * records the child's rectangle, and then sets its anchors. setGeometry runs Place once per axis
 * on these records and leaves them unchanged, so the result depends on the new rectangle alone: a
 * control squeezed to nothing gets its full length back when the parent grows again.
 */
#include "app/anchorlayout.h"

#include <QWidget>
#include <algorithm>

namespace {

// One axis of a child: its start and length in a parent of the given length, from its stored
// start and length in the parent's stored length.
std::pair<int, int> Place(int start, int length, int storedParent, int parent, bool nearSide, bool farSide)
{
    // A child at 150, 40 long, in a stored length of 200 has a far gap of 10. In a parent of 300,
    // both sides give start 150 and length 140; the far side alone gives start 250 and length 40.
    const int farGap = storedParent - (start + length);
    if (nearSide && farSide)
        return {start, std::max(0, parent - start - farGap)};
    if (farSide)
        return {parent - farGap - length, length};
    return {start, length};
}

} // namespace

AnchorLayout::AnchorLayout(QWidget* parent) : QLayout(parent), FStoredSize(parent->size())
{
    setContentsMargins(0, 0, 0, 0);
    setSpacing(0);
}

AnchorLayout::~AnchorLayout()
{
    // The layout owns its items, not the widgets in them; takeAt answers null once the list is
    // empty.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void AnchorLayout::Add(QWidget* child, Qt::Edges anchors)
{
    // addWidget calls addItem, which appends the entry, so the last one is this child's.
    addWidget(child);
    FEntries.back().anchors = anchors;
}

void AnchorLayout::addItem(QLayoutItem* item)
{
    // Read now, because setGeometry later overwrites the widget's own rectangle.
    const QRect stored = item->widget() ? item->widget()->geometry() : item->geometry();
    FEntries.push_back({item, Qt::LeftEdge | Qt::TopEdge, stored});
}

int AnchorLayout::count() const
{
    return int(FEntries.size());
}

QLayoutItem* AnchorLayout::itemAt(int index) const
{
    return index >= 0 && index < FEntries.size() ? FEntries[index].item : nullptr;
}

QLayoutItem* AnchorLayout::takeAt(int index)
{
    if (index < 0 || index >= FEntries.size())
        return nullptr;
    return FEntries.takeAt(index).item;
}

QSize AnchorLayout::sizeHint() const
{
    return FStoredSize;
}

QSize AnchorLayout::minimumSize() const
{
    return {0, 0};
}

Qt::Orientations AnchorLayout::expandingDirections() const
{
    return Qt::Horizontal | Qt::Vertical;
}

void AnchorLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    for (const Entry& e : FEntries) {
        const auto [x, width] = Place(e.stored.x(), e.stored.width(), FStoredSize.width(), rect.width(),
                                      e.anchors & Qt::LeftEdge, e.anchors & Qt::RightEdge);
        const auto [y, height] = Place(e.stored.y(), e.stored.height(), FStoredSize.height(), rect.height(),
                                       e.anchors & Qt::TopEdge, e.anchors & Qt::BottomEdge);
        const QRect placed(rect.x() + x, rect.y() + y, width, height);
        // Exactly there: a widget item would keep the widget within its size limits.
        if (QWidget* widget = e.item->widget())
            widget->setGeometry(placed);
        else
            e.item->setGeometry(placed);
    }
}
