#pragma once
// The placement of the window's stored description: each control keeps its distance to the
// sides of its parent that it is anchored to, and its stored size across the other sides. A
// control anchored to both sides of an axis stretches along it (down to nothing), one anchored
// to the far side only moves with that side, and one anchored to the near side only stays.
//
// AnchorLayout is the layout of one parent (a panel, or the window itself): it places the
// parent's children by the rectangles they have when they are added and the size the parent
// has when the layout is made, its stored size. Each parent places only its own children, when
// it is resized, so nested panels need no order among themselves. No margins, no spacing, and
// no minimum size: at tiny sizes the controls overlap.

#include <QLayout>
#include <QList>
#include <QRect>

class AnchorLayout : public QLayout {
public:
    // The layout of parent, which has its stored size now.
    explicit AnchorLayout(QWidget* parent);
    ~AnchorLayout() override;

    // Places child, a child of the parent that has its stored rectangle now, by anchors.
    void Add(QWidget* child, Qt::Edges anchors);

    // The parent's size at which every child stands at its stored rectangle.
    QSize StoredSize() const { return FStoredSize; }

    // QLayout. An item added otherwise than by Add is anchored to the left and the top.
    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    Qt::Orientations expandingDirections() const override;
    void setGeometry(const QRect& rect) override;

private:
    struct Entry {
        QLayoutItem* item;
        Qt::Edges anchors;
        QRect stored;
    };

    QSize FStoredSize;
    QList<Entry> FEntries;
};
