/*
 * Adds two level meters to the editor's silence sheet and moves their low-level mark whenever a
 * new silence limit is announced. The meters exist only once loadWindow has run, so the methods
 * that drive them test the left one first; it answers for both, as they are created together. They
 * animate from the start of the sheet until it ends by ok or cancel.
 */
#include "QVSessionSilencePanel.h"

#include "QVMeters.h"

#include <QBoxLayout>
#include <QDialog>

QVSessionSilencePanel::QVSessionSilencePanel(QObject *parent) : QVEditorSilencePanel(parent)
{
    // The meters show where silence begins, also while the level is typed.
    connect(this, &QVEditorSilencePanel::changed, this, [this](const QString &key) {
        if (key != QLatin1String("silenceLimit") || !mLeftVolumeMeter)
            return;
        mLeftVolumeMeter->setLowLevel(silenceLimit());
        mRightVolumeMeter->setLowLevel(silenceLimit());
    });
}

QDialog *QVSessionSilencePanel::loadWindow(const QString &nibName)
{
    QDialog *w = QVEditorSilencePanel::loadWindow(nibName);
    auto *layout = qobject_cast<QBoxLayout *>(w->layout());
    mLeftVolumeMeter = new QVPrefsGraphMeter(w);
    mLeftVolumeMeter->setObjectName(QStringLiteral("mLeftVolumeMeter"));
    mRightVolumeMeter = new QVPrefsGraphMeter(w);
    mRightVolumeMeter->setObjectName(QStringLiteral("mRightVolumeMeter"));
    // Inserts the meters at positions 0 and 1, ahead of the controls the base class laid out. If
    // the window's layout is not a box layout, they are created but not placed.
    int at = 0;
    for (QVPrefsGraphMeter *m : {mLeftVolumeMeter, mRightVolumeMeter}) {
        m->setMinimumSize(200, 8);
        // The mark is set here too, because the changed signal only brings later changes of the
        // limit.
        m->setLowLevel(silenceLimit());
        if (layout)
            layout->insertWidget(at++, m);
    }
    return w;
}

void QVSessionSilencePanel::beginSheetForWindow(QWidget *parent, DidEnd didEnd)
{
    startAnimation();
    QVEditorSilencePanel::beginSheetForWindow(parent, std::move(didEnd));
}

void QVSessionSilencePanel::ok()
{
    endEditing();
    stopAnimation();
    QVEditorSilencePanel::ok();
}

void QVSessionSilencePanel::cancel()
{
    endEditing();
    stopAnimation();
    QVEditorSilencePanel::cancel();
}

void QVSessionSilencePanel::startAnimation()
{
    if (!mLeftVolumeMeter)
        return;
    mLeftVolumeMeter->startAnimation();
    mRightVolumeMeter->startAnimation();
}

void QVSessionSilencePanel::stopAnimation()
{
    if (!mLeftVolumeMeter)
        return;
    mLeftVolumeMeter->stopAnimation();
    mRightVolumeMeter->stopAnimation();
}

void QVSessionSilencePanel::setLeftVolume(float left, float right)
{
    if (!mLeftVolumeMeter)
        return;
    mLeftVolumeMeter->setFloatValue(left);
    mRightVolumeMeter->setFloatValue(right);
}

void QVSessionSilencePanel::setLeftPeak(float left, float right)
{
    if (!mLeftVolumeMeter)
        return;
    mLeftVolumeMeter->setPeakValue(left);
    mRightVolumeMeter->setPeakValue(right);
}
