// What a person sees wrong in a window at a glance: a text cut by its control, controls lying on
// each other, a text that is a string table's key rather than its value, and artwork that does not
// exist. Each finding names the widget by its object name and class.
#pragma once

#include "LocalizedString.h"
#include "QVCustomButtonCell.h"
#include "QVRichText.h"
#include "QVScrollingTextView.h"
#include "QVUtils.h"
#include "ZKShapedButton.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTextDocument>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <functional>
#include <optional>

namespace displaycheck {

inline QString describe(const QWidget *w)
{
    QString name = w->objectName();
    for (const QWidget *p = w->parentWidget(); name.isEmpty() && p; p = p->parentWidget())
        if (!p->objectName().isEmpty())
            name = QStringLiteral("in ") + p->objectName();
    return QStringLiteral("%1 (%2)").arg(name, QString::fromLatin1(w->metaObject()->className()));
}

// Parts that Qt's own composite widgets make and lay out themselves.
inline bool isInternal(const QWidget *w)
{
    if (w->objectName().startsWith(QLatin1String("qt_")))
        return true;
    if (qobject_cast<const QScrollBar *>(w))
        return true;
    for (const QWidget *p = w->parentWidget(); p; p = p->parentWidget()) {
        if (qobject_cast<const QAbstractSpinBox *>(p) || qobject_cast<const QComboBox *>(p)
            || qobject_cast<const QTabBar *>(p) || qobject_cast<const QAbstractItemView *>(p)
            || qobject_cast<const QMenuBar *>(p) || qobject_cast<const QToolBar *>(p))
            return true;
        if (p->isWindow())
            break;
    }
    return false;
}

inline QString plain(QString text)
{
    // A mnemonic's ampersand takes no room.
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QStringLiteral("\x01"), QStringLiteral("&"));
    return text;
}

inline int advance(const QWidget *w, const QString &text)
{
    return QFontMetrics(w->font()).horizontalAdvance(plain(text));
}

// Keys of every string table the program carries whose value differs from the key.
inline const QHash<QString, QString> &tableKeys()
{
    static const QHash<QString, QString> keys = [] {
        QHash<QString, QString> all;
        for (const QString &file : QDir(QStringLiteral(":/strings")).entryList({QStringLiteral("*.strings")})) {
            QFile f(QStringLiteral(":/strings/") + file);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            QHash<QString, QString> table;
            plat::parseStringsTable(f.readAll(), &table);
            for (auto it = table.constBegin(); it != table.constEnd(); ++it)
                if (it.key() != it.value())
                    all.insert(it.key(), file);
        }
        return all;
    }();
    return keys;
}

inline void checkText(const QWidget *w, const QString &text, int room, QStringList &faults)
{
    if (text.isEmpty())
        return;
    if (tableKeys().contains(text))
        faults << QStringLiteral("%1 shows the key \"%2\" of %3").arg(describe(w), text, tableKeys().value(text));
    const int needed = advance(w, text);
    if (needed > room)
        faults << QStringLiteral("%1: \"%2\" needs %3 px, has %4").arg(describe(w), text).arg(needed).arg(room);
}

inline void checkLabel(const QLabel *label, QStringList &faults)
{
    if (label->text().isEmpty() || !label->pixmap().isNull())
        return;
    const QRect r = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
    const bool rich = label->textFormat() == Qt::RichText
                      || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (label->wordWrap() || rich) {
        // Wrapped and rich texts grow downwards: they must fit the label's height.
        const int needed = label->heightForWidth(label->width());
        if (needed > label->height() + 1)
            faults << QStringLiteral("%1: \"%2\" needs %3 px of height, has %4")
                          .arg(describe(label), label->text().left(40)).arg(needed).arg(label->height());
        if (rich)
            return;
    }
    if (tableKeys().contains(label->text()))
        faults << QStringLiteral("%1 shows the key \"%2\"").arg(describe(label), label->text());
    if (!label->wordWrap())
        checkText(label, label->text(), r.width() - label->indent() * (label->indent() > 0), faults);
}

// A drawn title: centred in its title rectangle (the bounds when it has none), it must stay
// inside the control.
inline void checkDrawnTitle(const QAbstractButton *b, const std::optional<QVTextAttributes> &attributes,
                            const QRectF &titleRect, QStringList &faults)
{
    const QFont font = attributes ? attributes->font : b->font();
    const double width = QFontMetricsF(font).horizontalAdvance(b->text());
    const QRectF frame = titleRect.height() == 0 ? QRectF(b->rect()) : titleRect;
    const double left = frame.center().x() - width / 2, right = frame.center().x() + width / 2;
    if (left < -0.5 || right > b->width() + 0.5)
        faults << QStringLiteral("%1: \"%2\" drawn from %3 to %4 px in a control %5 px wide")
                      .arg(describe(b), b->text()).arg(left, 0, 'f', 1).arg(right, 0, 'f', 1).arg(b->width());
    if (tableKeys().contains(b->text()))
        faults << QStringLiteral("%1 shows the key \"%2\"").arg(describe(b), b->text());
}

inline void checkButton(const QAbstractButton *b, QStringList &faults)
{
    if (auto *shaped = qobject_cast<const ZKShapedButton *>(b)) {
        // Its first picture is the application's icon, which a control of its own replaces.
        if (!shaped->image().isNull() && shaped->image() == QApplication::windowIcon().pixmap(32, 32).toImage())
            faults << QStringLiteral("%1 draws the application icon in place of its picture").arg(describe(b));
        if (!b->text().isEmpty())
            checkDrawnTitle(b, shaped->isChecked() && shaped->onStateTitleAttributes() ? shaped->onStateTitleAttributes()
                                                                                       : shaped->titleAttributes(),
                            shaped->titleRect(), faults);
        return;
    }
    if (auto *cell = qobject_cast<const QVCustomButtonCell *>(b)) {
        if (!b->text().isEmpty())
            checkDrawnTitle(b, cell->titleAttributes(), cell->titleRect(), faults);
        return;
    }
    if (b->text().isEmpty())
        return;
    if (qobject_cast<const QCheckBox *>(b) || qobject_cast<const QRadioButton *>(b)) {
        // The size hint is the indicator, its spacing and the text: less room cuts the text.
        const int needed = b->sizeHint().width();
        if (tableKeys().contains(b->text()))
            faults << QStringLiteral("%1 shows the key \"%2\"").arg(describe(b), b->text());
        if (needed > b->width())
            faults << QStringLiteral("%1: \"%2\" needs %3 px, has %4").arg(describe(b), b->text()).arg(needed).arg(b->width());
        return;
    }
    if (auto *tool = qobject_cast<const QToolButton *>(b)) {
        int room = b->width() - 4;
        if (tool->toolButtonStyle() == Qt::ToolButtonTextBesideIcon)
            room -= b->iconSize().width() + 4;
        if (tool->menu() && tool->popupMode() != QToolButton::MenuButtonPopup) {
            // The pop-up mark sits in the bottom right corner over the centred text: the text
            // keeps clear of it on both sides.
            const int mark = b->style()->pixelMetric(QStyle::PM_MenuButtonIndicator, nullptr, b);
            room -= 2 * std::max(0, mark - 5);
        }
        // Without an icon, an icon-only button shows its text.
        if (tool->toolButtonStyle() != Qt::ToolButtonIconOnly || tool->icon().isNull())
            checkText(b, b->text(), room, faults);
        return;
    }
    // The text is drawn inside the button's frame.
    int room = b->width() - 2 * b->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, b) - 2;
    if (!b->icon().isNull())
        room -= b->iconSize().width() + 4;
    checkText(b, b->text(), room, faults);
}

inline void checkComboBox(QComboBox *c, QStringList &faults)
{
    QStyleOptionComboBox opt;
    opt.initFrom(c);
    opt.editable = c->isEditable();
    const QRect field = c->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c);
    int room = field.width() - 2;
    if (!c->itemIcon(c->currentIndex()).isNull())
        room -= c->iconSize().width() + 4;
    if (!c->isEditable())
        checkText(c, c->currentText(), room, faults);
    for (int i = 0; i < c->count(); ++i)
        if (tableKeys().contains(c->itemText(i)))
            faults << QStringLiteral("%1 offers the key \"%2\"").arg(describe(c), c->itemText(i));
}

// A ticker at rest shows each message whole: one wider than the view slides, and its start is
// never seen again while it holds.
inline void checkTicker(const QVScrollingTextView *ticker, QStringList &faults)
{
    for (const QString &message : ticker->messages()) {
        QTextDocument doc;
        if (Qt::mightBeRichText(message))
            doc.setHtml(message);
        else
            doc.setPlainText(message);
        const QString shown = doc.toPlainText();
        if (tableKeys().contains(shown))
            faults << QStringLiteral("%1 shows the key \"%2\"").arg(describe(ticker), shown);
        const double needed = QVRichText::size(message).width();
        if (needed > ticker->width())
            faults << QStringLiteral("%1: \"%2\" needs %3 px, has %4")
                          .arg(describe(ticker), shown).arg(needed, 0, 'f', 1).arg(ticker->width());
    }
}

// The size a tab asks for, style sheet and all.
struct TabSizes : QTabBar {
    using QTabBar::tabSizeHint;
};

inline void checkTabBar(const QTabBar *bar, QStringList &faults)
{
    for (int i = 0; i < bar->count(); ++i) {
        if (!bar->isTabVisible(i))
            continue;
        const int needed = static_cast<const TabSizes *>(bar)->tabSizeHint(i).width();
        if (needed > bar->tabRect(i).width())
            faults << QStringLiteral("%1: tab \"%2\" needs %3 px, has %4")
                          .arg(describe(bar), bar->tabText(i)).arg(needed).arg(bar->tabRect(i).width());
        if (tableKeys().contains(bar->tabText(i)))
            faults << QStringLiteral("%1: tab shows the key \"%2\"").arg(describe(bar), bar->tabText(i));
    }
}

inline void checkSpinBox(const QAbstractSpinBox *box, QStringList &faults)
{
    const QLineEdit *edit = box->findChild<QLineEdit *>();
    if (!edit)
        return;
    // What the field shows must fit the room its arrows leave.
    const QMargins m = edit->textMargins();
    checkText(box, edit->text(), edit->width() - m.left() - m.right() - 4, faults);
}

// Children that overlap their siblings. A widget marked with the property "qvLayered" lies over or
// under its siblings on purpose (a window's skin, a handle on its edge); so does a decoration that
// lets every click through (a glare).
inline void checkOverlaps(const QWidget *parent, const QWidget *root, QStringList &faults)
{
    if (qobject_cast<const QStackedWidget *>(parent) || qobject_cast<const QAbstractScrollArea *>(parent))
        return;
    QList<const QWidget *> shown;
    for (const QObject *o : parent->children()) {
        auto *w = qobject_cast<const QWidget *>(o);
        if (!w || w->isWindow() || !w->isVisibleTo(root) || isInternal(w) || w->property("qvLayered").toBool()
            || w->testAttribute(Qt::WA_TransparentForMouseEvents))
            continue;
        if (w->width() <= 0 || w->height() <= 0)
            continue;
        shown << w;
    }
    for (int i = 0; i < shown.size(); ++i)
        for (int j = i + 1; j < shown.size(); ++j) {
            const QRect both = shown[i]->geometry().intersected(shown[j]->geometry());
            if (both.width() > 1 && both.height() > 1)
                faults << QStringLiteral("%1 and %2 overlap by %3x%4 at (%5, %6)")
                              .arg(describe(shown[i]), describe(shown[j]))
                              .arg(both.width()).arg(both.height()).arg(both.x()).arg(both.y());
        }
}

// A control only partly shown because a parent inside the window ends across it (a pane shorter
// than its rows). Controls wholly outside, scrolled contents and the window's own edge (a closed
// drawer) are left alone.
inline void checkCut(const QWidget *w, const QWidget *root, QStringList &faults)
{
    const bool control = qobject_cast<const QAbstractButton *>(w) || qobject_cast<const QComboBox *>(w)
                         || qobject_cast<const QLineEdit *>(w) || qobject_cast<const QAbstractSpinBox *>(w)
                         || (qobject_cast<const QLabel *>(w) && !static_cast<const QLabel *>(w)->text().isEmpty());
    if (!control || w->width() <= 0 || w->height() <= 0)
        return;
    const QRect whole(w->mapTo(root, QPoint(0, 0)), w->size());
    QRect shown = whole;
    for (const QWidget *p = w->parentWidget(); p && p != root; p = p->parentWidget()) {
        if (qobject_cast<const QAbstractScrollArea *>(p))
            return;
        shown = shown.intersected(QRect(p->mapTo(root, QPoint(0, 0)), p->size()));
    }
    if (!shown.isEmpty() && (whole.height() - shown.height() > 1 || whole.width() - shown.width() > 1))
        faults << QStringLiteral("%1 is cut: %2x%3 of %4x%5 show")
                      .arg(describe(w)).arg(shown.width()).arg(shown.height()).arg(whole.width()).arg(whole.height());
}

// A control given less height than it needs is drawn squashed (rows of a form pressed together).
inline void checkHeight(const QWidget *w, QStringList &faults)
{
    const bool plainControl = (qobject_cast<const QLabel *>(w) && !static_cast<const QLabel *>(w)->wordWrap())
                              || qobject_cast<const QComboBox *>(w) || qobject_cast<const QLineEdit *>(w)
                              || qobject_cast<const QAbstractSpinBox *>(w) || qobject_cast<const QCheckBox *>(w)
                              || qobject_cast<const QRadioButton *>(w) || qobject_cast<const QPushButton *>(w);
    if (!plainControl)
        return;
    // What its text needs: a label the ink of its text, a control a line of its font with a
    // pixel above and below (a skin's small controls are drawn that tight on purpose).
    const QFontMetrics metrics(w->font());
    const auto *label = qobject_cast<const QLabel *>(w);
    const int text = label ? (label->text().isEmpty() ? 0 : metrics.tightBoundingRect(label->text()).height())
                           : metrics.height() + 2;
    const int needed = std::min(w->minimumSizeHint().height(), text);
    if (needed > 0 && w->height() < needed)
        faults << QStringLiteral("%1 is squashed: %2 px high, needs %3").arg(describe(w)).arg(w->height()).arg(needed);
}

// Every fault of the window as it is laid out now.
inline QStringList faults(QWidget *window)
{
    QStringList found;
    QList<QWidget *> widgets = window->findChildren<QWidget *>();
    widgets.prepend(window);
    for (QWidget *w : widgets) {
        if ((w != window && w->isWindow()) || !w->isVisibleTo(window))
            continue;
        // A tab widget's bar is Qt's part, its titles are ours.
        if (w != window && isInternal(w) && !qobject_cast<QTabBar *>(w))
            continue;
        if (auto *label = qobject_cast<QLabel *>(w))
            checkLabel(label, found);
        else if (auto *button = qobject_cast<QAbstractButton *>(w))
            checkButton(button, found);
        else if (auto *combo = qobject_cast<QComboBox *>(w))
            checkComboBox(combo, found);
        else if (auto *bar = qobject_cast<QTabBar *>(w))
            checkTabBar(bar, found);
        else if (auto *spin = qobject_cast<QAbstractSpinBox *>(w))
            checkSpinBox(spin, found);
        else if (auto *ticker = qobject_cast<QVScrollingTextView *>(w))
            checkTicker(ticker, found);
        else if (auto *group = qobject_cast<QGroupBox *>(w))
            checkText(group, group->title(), group->width() - 8, found);
        if (w != window) {
            checkHeight(w, found);
            if (!isInternal(w))
                checkCut(w, window, found);
        }
        checkOverlaps(w, window, found);
    }
    found.removeDuplicates();
    return found;
}

} // namespace displaycheck
