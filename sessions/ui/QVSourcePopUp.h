#pragma once
// A source pop-up that says when it is about to open, so its menu is rebuilt from the session
// and the keyboard at that moment. Main thread only.
#include <QComboBox>

class QVSourcePopUp : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;
    void showPopup() override
    {
        emit willPopUp();
        QComboBox::showPopup();
    }

signals:
    void willPopUp();
};
