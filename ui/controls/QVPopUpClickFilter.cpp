#include "QVPopUpClickFilter.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QMouseEvent>

#include <utility>

QVPopUpClickFilter::QVPopUpClickFilter(QComboBox *popUp) : QObject(popUp), mPopUp(popUp) {}

void QVPopUpClickFilter::install(QComboBox *popUp)
{
    auto *filter = new QVPopUpClickFilter(popUp);
    popUp->installEventFilter(filter);
    // After the list's own filters, so that this one sees the release first.
    QAbstractItemView *list = popUp->view();
    list->viewport()->installEventFilter(filter);
    if (QWidget *frame = list->parentWidget())
        frame->installEventFilter(filter);
}

bool QVPopUpClickFilter::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        if (watched == mPopUp) {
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
