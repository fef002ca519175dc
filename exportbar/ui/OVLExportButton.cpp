/*
 * Draws one destination as a button that takes dropped files and, during a drag, opens a bubble of
 * that destination's shortcuts above itself. A drop on the button goes through performDrop(), a
 * drop on a row through filesDroppedOnCell(); both start the closing sequence and pass usable
 * paths to the delegate. Timers drive the bubble: one watches the pointer after the drag leaves,
 * one polls the Control key, and single shots blink, fade and hide it. hideMenuNow() is the common
 * end, which cancels what is pending and resets the state.
 */
#include "OVLExportButton.h"

#include "OVLDraggedFiles.h"
#include "OVLExportBar.h"
#include "OVLImagePanel.h"

#include "ViewGeometry.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDragEnterEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kCellHeight = 48;
constexpr int kCellSpacing = 6;
constexpr int kMatrixY = 18;
// Window height beyond the rows: kMatrixY = 18 below them and 5 above. Rows 100 high give a window
// of 123, with the rows starting 5 from its top.
constexpr int kBubbleExtra = 23;
constexpr int kPointerY = 13;
constexpr float kMinMenuWidth = 150;

const QImage &backgroundImage(bool highlighted)
{
    // Loaded on the first paint of a button and shared by all of them.
    static const QImage normal = OVLExportBar::_imageNamed(QStringLiteral("ButtonBackground"), OVLExportButtonFrameSize);
    static const QImage lit = OVLExportBar::_imageNamed(QStringLiteral("ButtonBackgroundHilighted"), OVLExportButtonFrameSize);
    return highlighted ? lit : normal;
}

} // namespace

// ---- pop-up view

OVLExportButtonMenu::OVLExportButtonMenu(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("OVLExportButtonMenu"));
    mMatrix = new OVLFileDropMatrix(this);
    mMatrix->setIntercellSpacing(kCellSpacing);
    mMatrix->setCanToggleCopyMode(false);
    _updateLayout();
}

void OVLExportButtonMenu::setShortcuts(const QList<OVLExportShortcut::Ptr> &shortcuts)
{
    mShortcuts = shortcuts;
    _updateLayout();
}

void OVLExportButtonMenu::setPointerOffset(float offset)
{
    mPointerOffset = offset;
    _updateLayout();
}

float OVLExportButtonMenu::_preferredMenuWidth() const
{
    // Measures the rows now in the matrix, so they must be filled first. The widest decides, with
    // 150 as the least, and 5 are added: rows of 120 and 180 give 185, a single row of 120 gives
    // 155.
    float width = kMinMenuWidth;
    for (int row = 0; row < mMatrix->numberOfRows(); ++row)
        width = std::max(width, mMatrix->cellAtRow(row)->minTruncatableWidth());
    return width + 5;
}

void OVLExportButtonMenu::highlightSelection(bool flag) { mMatrix->highlightCell(flag, mMatrix->selectedRow()); }

void OVLExportButtonMenu::_updateLayout()
{
    // Rows are filled first because the width is measured from them, and the cell size is set
    // before the matrix sizes itself to its cells. With no shortcuts there is nothing to measure,
    // and the cell size is left alone.
    mMatrix->removeAllRows();
    for (const OVLExportShortcut::Ptr &shortcut : mShortcuts) {
        OVLExporterCell *cell = mMatrix->addRow();
        cell->setHeight(kCellHeight);
        cell->setRepresentedObject(shortcut);
    }
    if (!mShortcuts.isEmpty())
        mMatrix->setCellSize(QSize(int(std::ceil(_preferredMenuWidth())), kCellHeight));
    mMatrix->sizeToCells();
    const QSize size(mMatrix->width(), mMatrix->height() + kBubbleExtra);
    // The view takes its new size before the mask is made, since bubble() reads width() and
    // height().
    resize(size);
    mMatrix->move(plat::fromBottomLeft(QRectF(QPointF(0, kMatrixY), QSizeF(mMatrix->size())), size.height()).topLeft().toPoint());
    if (QWidget *window = parentWidget()) {
        window->resize(size);
        // Without a compositing manager the window's transparent parts show black: the band
        // beside the pointer was a black strip under the rows. The window takes the bubble's shape.
        window->setMask(QRegion(bubble().toFillPolygon().toPolygon(), Qt::WindingFill));
    }
    update();
}

// Painting and the window's mask share this outline, so the two cannot drift apart. The body fills
// the view from 13 above the bottom upward, and the pointer's tip touches the bottom edge. With
// the offset of 24 the pointer's base runs from x = 24 to 50 and its tip is at 37.
QPainterPath OVLExportButtonMenu::bubble() const
{
    const qreal h = height();
    QPainterPath bubble;
    bubble.addRect(plat::fromBottomLeft(QRectF(0, kPointerY, width(), h - kPointerY), h));
    QPolygonF triangle;
    triangle << plat::fromBottomLeft(QPointF(mPointerOffset, kPointerY), h)
             << plat::fromBottomLeft(QPointF(mPointerOffset + 26, kPointerY), h)
             << plat::fromBottomLeft(QPointF(mPointerOffset + 13, 0), h);
    bubble.addPolygon(triangle);
    // Under the default odd-even rule, any overlap of body and pointer would become a hole.
    bubble.setFillRule(Qt::WindingFill);
    return bubble;
}

void OVLExportButtonMenu::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(0.95);
    p.fillPath(bubble(), palette().window());
}

// ---- button

OVLExportButton::OVLExportButton(OVLExportDestination *destination, QWidget *parent)
    : QAbstractButton(parent), mDestination(destination)
{
    setObjectName(destination->identifier());
    setFixedSize(OVLExportButtonFrameSize);
    setAcceptDrops(true);
    setText(destination->description());
    auto &center = plat::NotificationCenter::defaultCenter();
    mObservers.emplace_back(center, center.addObserver(OVLShortcutsDidChangeNotification, nullptr, [this](const plat::Notification &) {
        mMenuView->setShortcuts(mDestination->shortcuts());
    }));
    // A button about to open its bubble posts this with itself as the sender; the others close
    // theirs at once, without the fade, so two bubbles do not stand side by side.
    mObservers.emplace_back(center, center.addObserver(OVLExportMenuWillOpenNotification, nullptr, [this](const plat::Notification &n) {
        if (n.object != this)
            hideMenuNow();
    }));
    QImage icon;
    // Bytes that cannot be decoded leave the icon null, and paintEvent() then skips it.
    icon.loadFromData(destination->icon());
    mIcon = icon.isNull() ? icon : icon.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Created without a parent, so the destructor has to delete it; mMenuView is its child and
    // goes with it.
    mShortcutsMenu = new OVLImageWindow;
    mShortcutsMenu->setObjectName(QStringLiteral("mShortcutsMenu"));
    mMenuView = new OVLExportButtonMenu(mShortcutsMenu);
    mMenuView->setDelegate(this);
    mMenuView->setPointerOffset(24);
    mMenuView->setShortcuts(destination->shortcuts());
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (mDelegate)
            mDelegate->exportButtonClicked(this);
    });
}

OVLExportButton::~OVLExportButton()
{
    // Handlers and timers reach into the bubble, so both are stopped before its window is deleted.
    mObservers.clear();
    stopTimer(mMenuCloseTimer);
    stopTimer(mModifiersChecker);
    for (QPointer<QTimer> &timer : mHideTimers)
        stopTimer(timer);
    delete mShortcutsMenu;
}

// Uses deleteLater() because it can run inside the timeout of the very timer it stops, as when
// hideMenuWhenDone() starts the closing. A timer already gone reads as null through the QPointer.
void OVLExportButton::stopTimer(QPointer<QTimer> &timer)
{
    if (timer) {
        timer->stop();
        timer->deleteLater();
    }
    timer = nullptr;
}

QWidget *OVLExportButton::menuWindow() const { return mShortcutsMenu; }

bool OVLExportButton::isMenuVisible() const { return mShortcutsMenu->isVisible(); }

void OVLExportButton::setPromiseParent(const QString &folder)
{
    // Kept for drops on the button itself and passed to the matrix for drops on its rows.
    mPromiseParent = folder;
    mMenuView->matrix()->setPromiseParent(folder);
}

void OVLExportButton::showMenu()
{
    if (isMenuVisible())
        return;
    // An earlier closing may have left the window at half opacity.
    mShortcutsMenu->setWindowOpacity(1.0);
    mShortcutsMenu->show();
    mShortcutsMenu->raise();
    stopTimer(mModifiersChecker);
    mModifiersChecker = new QTimer(this);
    mModifiersChecker->setInterval(250);
    connect(mModifiersChecker, &QTimer::timeout, this, &OVLExportButton::checkKeyModifiers);
    mModifiersChecker->start();
}

// Closes the bubble in timed steps. With blink, the selected row loses its highlight at 50 ms and
// regains it at 100, the window fades at 150 and hides at 230; without it, the fade comes at 50
// and the hiding at 130. Further calls are ignored until hideMenuNow() clears mPerformingMenuHide.
void OVLExportButton::hideMenuBlinkingTitle(bool blink)
{
    if (!isMenuVisible() || mPerformingMenuHide)
        return;
    stopTimer(mMenuCloseTimer);
    stopTimer(mModifiersChecker);
    mPerformingMenuHide = true;
    const auto later = [this](int ms, std::function<void()> fn) {
        auto *timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [timer, fn = std::move(fn)] {
            // The deletion waits for the event loop, so the timer and the callback stored in its
            // connection outlive fn(), even when fn() is hideMenuNow(), which stops this timer as
            // well.
            timer->deleteLater();
            fn();
        });
        timer->start(ms);
        mHideTimers.emplace_back(timer);
    };
    int fadeDelay = 0;
    if (blink) {
        later(50, [this] {
            mMenuView->highlightSelection(false);
            emit menuBlinked(false);
        });
        later(100, [this] {
            mMenuView->highlightSelection(true);
            emit menuBlinked(true);
        });
        fadeDelay = 100;
    }
    later(fadeDelay + 50, [this] {
        mShortcutsMenu->setWindowOpacity(0.5);
        emit menuFaded();
    });
    later(fadeDelay + 50 + 80, [this] { hideMenuNow(); });
}

void OVLExportButton::hideMenuNow()
{
    stopTimer(mMenuCloseTimer);
    // Pending steps are cancelled so that they cannot fade or hide a bubble opened later.
    for (QPointer<QTimer> &timer : mHideTimers)
        stopTimer(timer);
    mHideTimers.clear();
    const bool wasShown = isMenuVisible();
    mShortcutsMenu->hide();
    mMenuView->resetSelection();
    mPerformingMenuHide = false;
    // The cleanup above runs in any case, but menuHidden() is kept for a bubble that really was
    // open.
    if (!wasShown)
        return;
    stopTimer(mModifiersChecker);
    emit menuHidden();
}

void OVLExportButton::_updateMenuFrame()
{
    const QPoint corner = mapToGlobal(QPoint(0, 0));
    // Left edges line up and the bubble's bottom meets the button's top: a button at (400, 700)
    // under a window 123 high puts that window at (400, 577).
    mShortcutsMenu->move(corner.x(), corner.y() - mShortcutsMenu->height());
    mShortcutsMenu->update();
}

void OVLExportButton::hideMenuWhenDone()
{
    // The drag has left the button, perhaps for the bubble; while the pointer is over either of
    // them the bubble stays. mPointer, when set, stands in for the real cursor.
    const QPoint pointer = mPointer ? mPointer() : QCursor::pos();
    if (mShortcutsMenu->isVisible() && mShortcutsMenu->frameGeometry().contains(pointer))
        return;
    if (!QRect(mapToGlobal(QPoint(0, 0)), size()).contains(pointer))
        hideMenuBlinkingTitle(false);
}

void OVLExportButton::checkKeyModifiers()
{
    const Qt::KeyboardModifiers modifiers = mModifiers ? mModifiers() : QApplication::queryKeyboardModifiers();
    const bool down = modifiers & Qt::ControlModifier;
    // Acts on a change of the key, not on its state, or each 250 ms poll would flip the flags
    // again. Pressing Control makes a shortcut without a panel show one and the reverse; releasing
    // it flips them back.
    if (down != mIsCommandKeyDown) {
        // The listed objects only: the stored shortcuts stay as they are.
        for (const OVLExportShortcut::Ptr &shortcut : mMenuView->shortcuts())
            shortcut->setShowsPanel(!shortcut->showsPanel());
        mMenuView->matrix()->update();
    }
    mIsCommandKeyDown = down;
}

Qt::DropAction OVLExportButton::dragEntered(bool dragFromThisProcess)
{
    if (!isEnabled() || (!dragFromThisProcess && !mAcceptDragsFromAllApps))
        return Qt::IgnoreAction;
    mDragHighlight = true;
    update();
    // The window is placed before it is shown. Without shortcuts no bubble opens, yet the button
    // still takes the drop.
    _updateMenuFrame();
    if (!mMenuView->shortcuts().isEmpty()) {
        plat::NotificationCenter::defaultCenter().post(OVLExportMenuWillOpenNotification, this);
        showMenu();
    }
    return Qt::CopyAction;
}

void OVLExportButton::dragExited()
{
    // A fresh timer replaces the earlier one, so repeated exits do not leave several watching.
    stopTimer(mMenuCloseTimer);
    mMenuCloseTimer = new QTimer(this);
    mMenuCloseTimer->setInterval(50);
    connect(mMenuCloseTimer, &QTimer::timeout, this, &OVLExportButton::hideMenuWhenDone);
    mMenuCloseTimer->start();
    mDragHighlight = false;
    update();
}

bool OVLExportButton::performDrop(const QMimeData *data, bool dragFromThisProcess)
{
    const OVLDraggedFiles::DropScope scope(dragFromThisProcess);
    // Data that yields no paths counts as an empty list; the result then stays false and
    // dropEvent() refuses the drop.
    const QStringList files = OVLDraggedFiles::pathsFromMimeData(data, mPromiseParent).value_or(QStringList());
    hideMenuBlinkingTitle(true);
    bool result = false;
    if (!files.isEmpty() && mDelegate)
        result = mDelegate->exportButtonReceivedFiles(this, files);
    mDragHighlight = false;
    update();
    return result;
}

void OVLExportButton::filesDroppedOnCell(const QStringList &paths, OVLExporterCell *cell, OVLFileDropMatrix *)
{
    const OVLExportShortcut::Ptr shortcut = cell ? cell->shortcut() : nullptr;
    hideMenuBlinkingTitle(true);
    // Nothing to send: no export is started for a drop without files.
    if (!shortcut || paths.isEmpty() || !mDelegate)
        return;
    // The password is loaded before the hand-over, because the bar copies the shortcut within that
    // call.
    if (const OVLExporter::Ptr exporter = shortcut->exporter()) {
        exporter->setUsesKeychain(true);
        exporter->loadPasswordFromKeychain();
    }
    mDelegate->exportButtonReceivedFilesForShortcut(this, paths, shortcut);
}

void OVLExportButton::dragEnterEvent(QDragEnterEvent *event)
{
    // Qt gives a null source for a drag that comes from another program.
    const Qt::DropAction action = dragEntered(event->source() != nullptr);
    if (action == Qt::IgnoreAction) {
        event->ignore();
        return;
    }
    event->setDropAction(action);
    event->accept();
}

void OVLExportButton::dragMoveEvent(QDragMoveEvent *event)
{
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void OVLExportButton::dragLeaveEvent(QDragLeaveEvent *) { dragExited(); }

void OVLExportButton::dropEvent(QDropEvent *event)
{
    // Asked again because the button may have been disabled while the drag hovered, for instance
    // when the last phone was unplugged.
    if (!isEnabled()) {
        event->ignore();
        return;
    }
    if (performDrop(event->mimeData(), event->source() != nullptr)) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void OVLExportButton::contextMenuEvent(QContextMenuEvent *event)
{
    // The bar's own menu opens here, and accepting the event keeps the bar from handling it a
    // second time.
    if (mDelegate && mDelegate->contextualMenu())
        mDelegate->contextualMenu()->popup(event->globalPos());
    event->accept();
}

void OVLExportButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const qreal opacity = isEnabled() ? 1.0 : 0.4;
    p.setOpacity(opacity);
    const QImage &background = backgroundImage(isDown() || mDragHighlight);
    if (!background.isNull())
        p.drawImage(QRectF(rect()), background);
    const qreal h = height();
    // Counted from the bottom of the 60-pixel button, the title takes 5 to 18 and the icon 19 to
    // 51; the icon's left edge is floor((60 - 32) * 0.5) = 14.
    if (!mIcon.isNull())
        p.drawImage(plat::fromBottomLeft(QRectF(std::floor((width() - 32) * 0.5), 19, 32, 32), h), mIcon);
    // The dimming to 0.4 covers background and icon; a disabled title is drawn opaque in light
    // gray instead.
    p.setOpacity(1.0);
    QFont font = this->font();
    font.setPixelSize(11);
    p.setFont(font);
    p.setPen(isEnabled() ? palette().color(QPalette::WindowText) : QColor(Qt::lightGray));
    p.drawText(plat::fromBottomLeft(QRectF(3, 5, width() - 6, 13), h), Qt::AlignHCenter | Qt::AlignVCenter,
               mDestination->description());
}
