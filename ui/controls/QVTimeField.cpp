#include "QVTimeField.h"

#include <QKeyEvent>
#include <QLineEdit>

QVTimeField::QVTimeField(QWidget *parent) : QTimeEdit(parent) {}

void QVTimeField::keyPressEvent(QKeyEvent *event)
{
    // Shift on its way to a ":" is no key of the time: typing goes on where it was.
    switch (event->key()) {
    case Qt::Key_Shift: case Qt::Key_Control: case Qt::Key_Alt: case Qt::Key_AltGr: case Qt::Key_Meta:
    case Qt::Key_Super_L: case Qt::Key_Super_R: case Qt::Key_Mode_switch: case Qt::Key_CapsLock: case Qt::Key_NumLock:
        QTimeEdit::keyPressEvent(event);
        return;
    default: break;
    }
    const QString text = event->text();
    const bool digit = text.size() == 1 && text.at(0).isDigit();
    const bool separator = text.size() == 1 && text.at(0).isPunct();
    if (digit) {
        QLineEdit *edit = lineEdit();
        const bool all = edit->hasSelectedText() && edit->selectedText() == edit->text();
        if (all)
            setCurrentSectionIndex(0);
        // The field itself only takes digits into a selected section: the first digit of a
        // section selects it, the following ones go on from there.
        if (all || (!edit->hasSelectedText() && currentSection() != mTyping))
            setSelectedSection(currentSection());
        const Section before = currentSection();
        QTimeEdit::keyPressEvent(event);
        mMovedOn = currentSection() != before;
        mTyping = mMovedOn ? NoSection : currentSection();
        return;
    }
    if (separator && mMovedOn) {
        mMovedOn = false;
        event->accept();
        return;
    }
    mMovedOn = false;
    mTyping = NoSection;
    QTimeEdit::keyPressEvent(event);
}

void QVTimeField::focusInEvent(QFocusEvent *event)
{
    mTyping = NoSection;
    mMovedOn = false;
    QTimeEdit::focusInEvent(event);
}

void QVTimeField::mousePressEvent(QMouseEvent *event)
{
    mTyping = NoSection;
    mMovedOn = false;
    QTimeEdit::mousePressEvent(event);
}
