#pragma once
// A click on a pop-up opens its list and leaves it open. The list only ignores the release of the
// opening click for a double-click interval after the press: a release that comes later (the
// first list of a run is slow to show on a busy machine) would choose the item under the pointer
// and close the list again. A press, a drag and a release on another item still chooses it.
// Main thread only.
#include <QObject>
#include <QPointF>

class QComboBox;

class QVPopUpClickFilter : public QObject {
public:
    // Owned by the pop-up.
    static void install(QComboBox *popUp);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit QVPopUpClickFilter(QComboBox *popUp);
    void watchList();

    QComboBox *mPopUp;
    bool mWatchesList = false;
    bool mOpening = false;
    QPointF mPressedAt;
};
