// The anchor layout: where it places the children of a parent of any size, from their stored
// rectangles and anchors, with nested panels placed whatever the order their layouts were made
// in; and that it asks for no room of its own.

#include "app/anchorlayout.h"

#include <QApplication>
#include <QTest>

namespace {

constexpr Qt::Edges Fixed = Qt::LeftEdge | Qt::TopEdge;
constexpr Qt::Edges All = Qt::LeftEdge | Qt::TopEdge | Qt::RightEdge | Qt::BottomEdge;

// A parent of 259 x 159 shaped as the window is: a top strip with a label, a box and a
// right-hand part holding a button; a filling middle; a bottom strip; and a corner that keeps
// its distance to the right and the bottom only. The inner layouts are made before the outer
// one, and the outer one takes its children from the bottom up.
struct Fixture {
    QWidget parent;
    QWidget* top = new QWidget(&parent);
    QWidget* label = new QWidget(top);
    QWidget* box = new QWidget(top);
    QWidget* part = new QWidget(top);
    QWidget* button = new QWidget(part);
    QWidget* middle = new QWidget(&parent);
    QWidget* bottom = new QWidget(&parent);
    QWidget* corner = new QWidget(&parent);

    explicit Fixture(QWidget* container) : parent(container)
    {
        parent.setGeometry(0, 0, 259, 159);
        top->setGeometry(0, 0, 259, 25);
        label->setGeometry(5, 4, 63, 18);
        box->setGeometry(69, 2, 164, 21);
        part->setGeometry(235, 0, 24, 25);
        button->setGeometry(1, 3, 20, 18);
        middle->setGeometry(0, 25, 259, 112);
        bottom->setGeometry(0, 137, 259, 22);
        corner->setGeometry(250, 150, 9, 9);
        (new AnchorLayout(part))->Add(button, Fixed);
        auto* strip = new AnchorLayout(top);
        strip->Add(part, Qt::TopEdge | Qt::RightEdge | Qt::BottomEdge);
        strip->Add(box, All);
        strip->Add(label, Fixed);
        auto* whole = new AnchorLayout(&parent);
        whole->Add(corner, Qt::RightEdge | Qt::BottomEdge);
        whole->Add(bottom, Qt::LeftEdge | Qt::RightEdge | Qt::BottomEdge);
        whole->Add(middle, All);
        whole->Add(top, Qt::LeftEdge | Qt::TopEdge | Qt::RightEdge);
    }

    // Where a child is in the parent.
    QRect At(QWidget* child) const { return QRect(child->mapTo(&parent, QPoint(0, 0)), child->size()); }
};

} // namespace

class tst_anchorlayout : public QObject {
    Q_OBJECT
private slots:
    void placesByAnchors_data();
    void placesByAnchors();
    void asksForNoRoom();
};

void tst_anchorlayout::placesByAnchors_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("top");
    QTest::addColumn<QRect>("box");
    QTest::addColumn<QRect>("button");
    QTest::addColumn<QRect>("middle");
    QTest::addColumn<QRect>("bottom");
    QTest::addColumn<QRect>("corner");
    // At the stored size, everything stands where it was stored.
    QTest::newRow("as stored") << QSize(259, 159) << QRect(0, 0, 259, 25) << QRect(69, 2, 164, 21)
                               << QRect(236, 3, 20, 18) << QRect(0, 25, 259, 112) << QRect(0, 137, 259, 22)
                               << QRect(250, 150, 9, 9);
    QTest::newRow("larger") << QSize(600, 400) << QRect(0, 0, 600, 25) << QRect(69, 2, 505, 21)
                            << QRect(577, 3, 20, 18) << QRect(0, 25, 600, 353) << QRect(0, 378, 600, 22)
                            << QRect(591, 391, 9, 9);
    QTest::newRow("wider only") << QSize(400, 159) << QRect(0, 0, 400, 25) << QRect(69, 2, 305, 21)
                                << QRect(377, 3, 20, 18) << QRect(0, 25, 400, 112) << QRect(0, 137, 400, 22)
                                << QRect(391, 150, 9, 9);
    QTest::newRow("taller only") << QSize(259, 300) << QRect(0, 0, 259, 25) << QRect(69, 2, 164, 21)
                                 << QRect(236, 3, 20, 18) << QRect(0, 25, 259, 253) << QRect(0, 278, 259, 22)
                                 << QRect(250, 291, 9, 9);
    // Smaller than the controls: what stretches ends at nothing, and the controls overlap.
    QTest::newRow("smaller") << QSize(60, 40) << QRect(0, 0, 60, 25) << QRect(69, 2, 0, 21) << QRect(37, 3, 20, 18)
                             << QRect(0, 25, 60, 0) << QRect(0, 18, 60, 22) << QRect(51, 31, 9, 9);
    QTest::newRow("nothing") << QSize(0, 0) << QRect(0, 0, 0, 25) << QRect(69, 2, 0, 21) << QRect(-23, 3, 20, 18)
                             << QRect(0, 25, 0, 0) << QRect(0, -22, 0, 22) << QRect(-9, -9, 9, 9);
}

void tst_anchorlayout::placesByAnchors()
{
    QFETCH(QSize, size);
    QFETCH(QRect, top);
    QFETCH(QRect, box);
    QFETCH(QRect, button);
    QFETCH(QRect, middle);
    QFETCH(QRect, bottom);
    QFETCH(QRect, corner);
    QWidget container;
    container.resize(700, 500);
    Fixture f(&container);
    container.show();
    QVERIFY(QTest::qWaitForWindowExposed(&container));
    f.parent.resize(size);
    QCOMPARE(f.parent.size(), size);
    QCOMPARE(f.At(f.top), top);
    QCOMPARE(f.At(f.box), box);
    QCOMPARE(f.At(f.button), button);
    QCOMPARE(f.At(f.middle), middle);
    QCOMPARE(f.At(f.bottom), bottom);
    QCOMPARE(f.At(f.corner), corner);
    // The label keeps its place and size in its strip, whatever the size.
    QCOMPARE(f.At(f.label), QRect(5, 4, 63, 18));
    // Back at the stored size, all is as stored again.
    f.parent.resize(259, 159);
    QCOMPARE(f.At(f.box), QRect(69, 2, 164, 21));
    QCOMPARE(f.At(f.button), QRect(236, 3, 20, 18));
    QCOMPARE(f.At(f.corner), QRect(250, 150, 9, 9));
}

void tst_anchorlayout::asksForNoRoom()
{
    QWidget window;
    window.resize(259, 159);
    auto* child = new QWidget(&window);
    child->setGeometry(69, 2, 164, 21);
    auto* layout = new AnchorLayout(&window);
    layout->Add(child, All);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.layout(), layout);
    QCOMPARE(layout->contentsMargins(), QMargins(0, 0, 0, 0));
    QCOMPARE(layout->spacing(), 0);
    QCOMPARE(layout->StoredSize(), QSize(259, 159));
    QCOMPARE(layout->sizeHint(), QSize(259, 159));
    QCOMPARE(layout->minimumSize(), QSize(0, 0));
    // No minimum size for the window, of its own or from its layout.
    QCOMPARE(window.minimumSize(), QSize(0, 0));
    QCOMPARE(window.minimumSizeHint(), QSize(0, 0));
    QCOMPARE(child->geometry(), QRect(69, 2, 164, 21));
}

QTEST_MAIN(tst_anchorlayout)
#include "tst_anchorlayout.moc"
