#include "QVPopUpClickFilter.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QMouseEvent>

#include <utility>

QVPopUpClickFilter::QVPopUpClickFilter(QComboBox *popUp) : QObject(popUp), mPopUp(popUp) {}

void QVPopUpClickFilter::install(QComboBox *popUp)
{
    popUp->installEventFilter(new QVPopUpClickFilter(popUp));
}

void QVPopUpClickFilter::watchList()
{
    // At the first press, not before: a pop-up builds its list window only when asked for it.
    // After the list's own filters, so that this one sees the release first.
    if (mWatchesList)
        return;
    mWatchesList = true;
    QAbstractItemView *list = mPopUp->view();
    list->viewport()->installEventFilter(this);
    if (QWidget *frame = list->parentWidget())
        frame->installEventFilter(this);
}

bool QVPopUpClickFilter::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        if (watched == mPopUp) {
            watchList();
            const auto *press = static_cast<QMouseEvent *>(event);
            mOpening = press->button() == Qt::LeftButton && !mPopUp->view()->isVisible();
            mPressedAt = press->globalPosition();
        } else {
            mOpening = false;
        }
        break;
    case QEvent::MouseButtonRelease:
        if (watched != mPopUp && std::exchange(mOpening, false)) {
            const auto *release = static_cast<QMouseEvent *>(event);
            // The pointer has not moved since the press: the opening click's own release.
            if ((release->globalPosition() - mPressedAt).manhattanLength() < QApplication::startDragDistance())
                return true;
        }
        break;
    case QEvent::Hide:
        if (watched != mPopUp && watched != mPopUp->view()->viewport())
            mOpening = false;
        break;
    default:
        break;
    }
    return false;
}
