/*
 * Adds a label and its pop-up to a settings view's grid, one pair a row.
 */
#include "OVLAudioConverterView.h"

#include <QGridLayout>

QComboBox *OVLAudioConverterView::addRow(QGridLayout *grid, const QString &name,
                                         const QString &title, QLabel **outLabel)
{
    // An empty QGridLayout already counts one row, so the first pair lands in row 1.
    int row = grid->rowCount();
    auto *label = new QLabel(title, this);
    label->setObjectName(name + "Label");
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto *popUp = new QComboBox(this);
    popUp->setObjectName(name + "PopUp");
    popUp->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    label->setBuddy(popUp);
    grid->addWidget(label, row, 0);
    grid->addWidget(popUp, row, 1);
    *outLabel = label;
    return popUp;
}
