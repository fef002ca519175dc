#pragma once
// A time field that takes typed digits the way people type a time: click anywhere in it (or
// select it all) and type "0930" or "09:30:15". The digits overwrite the section under the cursor
// and move on to the next section once it is full; a separator typed right after that move does
// not skip a section. The arrows and the stepping keys work as in any time field. Main thread only.
#include <QTimeEdit>

class QVTimeField : public QTimeEdit {
    Q_OBJECT
public:
    explicit QVTimeField(QWidget *parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    Section mTyping = NoSection; // the section the last digit went into
    bool mMovedOn = false;       // the last digit filled its section and the field moved on
};
