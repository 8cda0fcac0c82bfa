#pragma once
// Tests reach the window's controls and components through this friend of TDirlako.

#include "hostoffers.h"
#include "linerecord.h"
#include "notification.h"
#include "offerslist.h"
#include "uDirlako.h"

// The listener port that tests give their windows: any free one, so that windows of tests
// running side by side never share a port; NMMSGServ().LocalPort() tells which one it got.
constexpr int AnyFreePort = 0;

class WindowProbe {
public:
    explicit WindowProbe(TDirlako& w) : w(w) {}
    TDirlako& w;
    QLineEdit* eHablar() { return w.eHablar; }
    QLineEdit* eMsg() { return w.eMsg; }
    QPushButton* bEnvia() { return w.bEnvia; }
    QPushButton* bEp() { return w.bEp; }
    TRichEdit* Memo() { return w.Memo; }
    QWidget* Panel1() { return w.Panel1; }
    QLabel* Label1() { return w.Label1; }
    QWidget* Panel3() { return w.Panel3; }
    TNMMsg& NMMsg() { return *w.NMMsg; }
    TNMMSGServ& NMMSGServ() { return *w.NMMSGServ; }
    QByteArray sOutMsg() { return w.sOutMsg; }
    QMenu* PopupMenu1() { return w.PopupMenu1; }
    QAction* N8() { return w.N8; }
    QAction* N10() { return w.N10; }
    QAction* N12() { return w.N12; }
    QAction* N2() { return w.N2; }
    QAction* Limpiar1() { return w.Limpiar1; }
    DesktopNotification* Notification() { return w.FNotification; }
    HostOffers* Offers() { return w.FOffers; }
    OffersList* OffersPopup() { return w.FOffersList; }
    MachineNames& Names() { return *w.FNames; }
};
