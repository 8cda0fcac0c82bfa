#pragma once
// Tests reach the window's controls and components through this friend of TDirlako. A test
// that uses the components includes their header (protocol/NMMSG.h) itself.

#include "app/hostoffers.h"
#include "app/linerecord.h"
#include "app/notification.h"
#include "app/offerslist.h"
#include "app/uDirlako.h"
#include "app/ui_uDirlako.h"

// The listener port that tests give their windows: any free one, so that windows of tests
// running side by side never share a port; NMMSGServ().LocalPort() tells which one it got.
constexpr int AnyFreePort = 0;

class WindowProbe {
public:
    explicit WindowProbe(TDirlako& w) : w(w) {}
    TDirlako& w;
    QLineEdit* eHablar() { return w.ui->eHablar; }
    QLineEdit* eMsg() { return w.ui->eMsg; }
    QPushButton* bEnvia() { return w.ui->bEnvia; }
    QPushButton* bEp() { return w.ui->bEp; }
    TRichEdit* Memo() { return w.ui->Memo; }
    QWidget* Panel1() { return w.ui->Panel1; }
    QLabel* Label1() { return w.ui->Label1; }
    QWidget* Panel3() { return w.ui->Panel3; }
    TNMMsg& NMMsg() { return *w.NMMsg; }
    TNMMSGServ& NMMSGServ() { return *w.NMMSGServ; }
    QByteArray sOutMsg() { return w.sOutMsg; }
    QMenu* PopupMenu1() { return w.ui->PopupMenu1; }
    QAction* N8() { return w.ui->N8; }
    QAction* N10() { return w.ui->N10; }
    QAction* N12() { return w.ui->N12; }
    QAction* N2() { return w.ui->N2; }
    QAction* Limpiar1() { return w.ui->Limpiar1; }
    DesktopNotification* Notification() { return w.FNotification; }
    HostOffers* Offers() { return w.FOffers; }
    OffersList* OffersPopup() { return w.FOffersList; }
    MachineNames& Names() { return *w.FNames; }
};
