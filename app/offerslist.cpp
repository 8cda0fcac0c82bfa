/*
 * Filters a model of offers by a typed prefix and shows the matches in a view placed under a line
 * edit. Typing or Down leads to Open, which sets the prefix on the proxy model, makes the view
 * once and reuses it; Up and Down move its current row, and a click or Enter hands that row's fill
 * text to the box. The event filter on the box stays for good, while those on its window and the
 * application exist only while the list is open, so Open and Close must stay paired.
 */
#include "offerslist.h"

#include "hostoffers.h"
#include "windowtexts.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QScreen>
#include <QScrollBar>
#include <QSortFilterProxyModel>

// The rows of the offers that match the typed prefix, in the offers' own order.
class OffersFilter : public QSortFilterProxyModel {
public:
    explicit OffersFilter(HostOffers* offers, QObject* parent) : QSortFilterProxyModel(parent), FOffers(offers)
    {
        setSourceModel(offers);
        setDynamicSortFilter(true);
    }
    void SetPrefix(const QString& prefix)
    {
        FPrefix = prefix;
        invalidateFilter();
    }

protected:
    // Here row counts in the source model, not among the rows that passed, so it can go to the
    // offers as it is.
    bool filterAcceptsRow(int row, const QModelIndex&) const override { return FOffers->Matches(row, FPrefix); }

private:
    HostOffers* FOffers;
    QString FPrefix;
};

OffersList::OffersList(QLineEdit* box, HostOffers* offers)
    : QObject(box), FBox(box), FOffers(offers), FFilter(new OffersFilter(offers, this))
{
    FBox->installEventFilter(this);
    connect(FBox, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (text.isEmpty())
            Close();
        else
            Open(text);
    });
    connect(FFilter, &QAbstractItemModel::rowsInserted, this, &OffersList::OffersChanged);
    connect(FFilter, &QAbstractItemModel::rowsRemoved, this, &OffersList::OffersChanged);
    connect(FFilter, &QAbstractItemModel::modelReset, this, &OffersList::OffersChanged);
}

OffersList::~OffersList()
{
    // As the box's child, the list may be deleted while the box is being destroyed, so its window
    // is not asked for here; Qt itself forgets a destroyed filter.
    if (FWatchingApp)
        qApp->removeEventFilter(this);
}

QListView* OffersList::View() const
{
    return FView;
}

bool OffersList::IsOpen() const
{
    return FView && FView->isVisible();
}

void OffersList::Open(const QString& prefix)
{
    // The filter's row signals arrive before this returns. An open list may thus already have been
    // placed again by OffersChanged, or closed if the old rows went before new ones came; the
    // visibility check at the end then shows it again.
    FFilter->SetPrefix(prefix);
    if (FFilter->rowCount() == 0) {
        Close();
        return;
    }
    if (!FView) {
        // A window of its own, so that it may reach below the host box's window; a tool-tip
        // window is neither activated nor given the focus, and grabs nothing.
        FView = new QListView(FBox);
        FView->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
        FView->setAttribute(Qt::WA_ShowWithoutActivating);
        FView->setFocusPolicy(Qt::NoFocus);
        FView->setEditTriggers(QAbstractItemView::NoEditTriggers);
        FView->setSelectionMode(QAbstractItemView::SingleSelection);
        // Place relies on this too: it measures the first row for all.
        FView->setUniformItemSizes(true);
        FView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        FView->setMouseTracking(true);
        FView->setModel(FFilter);
        FView->setAccessibleName(QString::fromUtf8(windowtexts::OffersName));
        connect(FView, &QListView::clicked, this, &OffersList::Take);
    }
    // Every opening and every typed letter drops the current row, so Enter takes an offer only
    // after Up or Down has picked one.
    FView->setCurrentIndex(QModelIndex());
    FView->clearSelection();
    Place();
    if (!FView->isVisible()) {
        FView->show();
        if (QWidget* window = FBox->window())
            window->installEventFilter(this);
        qApp->installEventFilter(this);
        FWatchingApp = true;
    }
}

void OffersList::Place()
{
    const int rows = std::min(FFilter->rowCount(), VisibleRows);
    // The box's text height is the floor should the view's hint be smaller. With 20 matches, rows
    // of 18 pixels and a frame 1 pixel wide, the list is 8 * 18 + 2 = 146 pixels high.
    const int rowHeight = std::max(FView->sizeHintForRow(0), FBox->fontMetrics().height());
    const int frame = 2 * FView->frameWidth();
    const QPoint below = FBox->mapToGlobal(QPoint(0, FBox->height()));
    FView->setGeometry(QRect(below, QSize(FBox->width(), rows * rowHeight + frame)));
}

void OffersList::Close()
{
    // Close also runs when the list is closed or was never opened, as on each loss of focus; both
    // checks make that harmless.
    if (FWatchingApp) {
        qApp->removeEventFilter(this);
        if (QWidget* window = FBox->window())
            window->removeEventFilter(this);
        FWatchingApp = false;
    }
    if (FView)
        FView->hide();
}

void OffersList::Take(const QModelIndex& row)
{
    const QString fill = row.data(HostOffers::FillRole).toString();
    Close();
    // Set, not typed: the list does not open again for it.
    if (!fill.isEmpty())
        FBox->setText(fill);
}

void OffersList::Step(int by)
{
    const int count = FFilter->rowCount();
    if (count == 0)
        return;
    const QModelIndex current = FView->currentIndex();
    // With three rows, Down goes from none to 0, and from 2 to 3, cut back to 2; Up from 0 gives
    // -1, which means none. The view must exist, so callers check IsOpen first.
    int row = current.isValid() ? current.row() + by : (by > 0 ? 0 : -1);
    if (row >= count)
        row = count - 1;
    if (row < 0) {
        // Up from the first row leaves the list without a current row.
        FView->setCurrentIndex(QModelIndex());
        FView->clearSelection();
        return;
    }
    FView->setCurrentIndex(FFilter->index(row, 0));
}

void OffersList::OffersChanged()
{
    if (!IsOpen())
        return;
    if (FFilter->rowCount() == 0)
        Close();
    else
        Place();
}

bool OffersList::InList(QObject* target) const
{
    // Clicks on rows go to the view's viewport, a child of the view, hence the walk up through the
    // parents.
    for (QObject* o = target; o; o = o->parent())
        if (o == FView)
            return true;
    return false;
}

bool OffersList::eventFilter(QObject* watched, QEvent* event)
{
    // While the list is open, the application's filter brings the box's events here first, and the
    // box's own filter brings those not consumed a second time. Enter bears this: the first pass
    // closes the list, so the second does nothing.
    if (watched == FBox) {
        switch (event->type()) {
        case QEvent::KeyPress: {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier))
                break;
            switch (key->key()) {
            case Qt::Key_Down:
                if (IsOpen())
                    Step(1);
                else
                    Open(FBox->text());
                return true;
            case Qt::Key_Up:
                if (!IsOpen())
                    break;
                Step(-1);
                return true;
            case Qt::Key_Escape:
                if (!IsOpen())
                    break;
                Close();
                return true;
            case Qt::Key_Return:
            case Qt::Key_Enter:
                // The row is taken before the box handles the key, so whatever Enter sets off
                // there finds the filled text.
                if (IsOpen()) {
                    const QModelIndex current = FView->currentIndex();
                    if (current.isValid())
                        Take(current);
                    else
                        Close();
                }
                // On to the box, as without the list.
                break;
            default:
                break;
            }
            break;
        }
        case QEvent::FocusOut:
        case QEvent::Hide:
            Close();
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }
    if (!IsOpen())
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    // A press reaches the native window object before the widget in it. That object is not below
    // the view, so without the widget test a press on a row would close the list before its click.
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::NonClientAreaMouseButtonPress:
        // A click elsewhere closes the list and goes on to where it was aimed.
        if (!InList(watched) && watched->isWidgetType())
            Close();
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::WindowDeactivate:
        // The application's filter sees every object's moves and resizes, the list's own from
        // Place among them; only those of the box's window count.
        if (watched == FBox->window())
            Close();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
