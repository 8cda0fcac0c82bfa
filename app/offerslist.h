#pragma once
// The list of offers under a line edit: the rows of a HostOffers whose text starts with what the
// user typed, or all of them for Down in an empty box.
//
// It opens only on the user's typing in the box (textEdited, not a text set by the program) and
// on Down, never on focus. It is a window of its own that takes neither the focus nor the mouse
// grab (a tool-tip window, shown without activating): while it is open, every click elsewhere
// reaches its target at once and the box keeps the keyboard, so Tab moves the focus as usual.
// A popup that grabs the mouse (as the toolkit's completer does) takes the click that closes it
// for itself. It closes when the box loses the focus, on a click anywhere outside it, on Escape,
// when the window moves or is deactivated, and when a row is chosen (click, or Enter on the row
// that Up and Down made current; Enter then goes on to the box as it does without the list).

#include <QObject>
#include <QPointer>
#include <QString>

class HostOffers;
class QLineEdit;
class QListView;
class QModelIndex;
class OffersFilter;

class OffersList : public QObject {
    Q_OBJECT
public:
    // The most rows shown at once; more scroll.
    static constexpr int VisibleRows = 8;

    OffersList(QLineEdit* box, HostOffers* offers);
    ~OffersList() override;

    bool IsOpen() const;
    // The list's view, once it has been opened (for tests and assistive technology).
    QListView* View() const;
    void Close();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Shows the rows that match prefix; closes when none does.
    void Open(const QString& prefix);
    void Place();
    void Take(const QModelIndex& row);
    void Step(int by);
    void OffersChanged();
    // Whether the event goes to the list's own window.
    bool InList(QObject* target) const;

    QLineEdit* FBox;
    HostOffers* FOffers;
    OffersFilter* FFilter;
    QPointer<QListView> FView; // made on first opening, owned by the box
    bool FWatchingApp = false;
};
