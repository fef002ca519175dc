/*
 * Draws an icon and a wrapped summary of the files being sent. The setters change the list, the
 * total and the two flags that say whether the total is an estimate and whether it is shown, then
 * ask for a repaint. paintEvent() has shownSummary() try ever longer texts from
 * summaryShowingItems() against textArea(); the text is not cached, so it follows the view's size
 * and font.
 */
#include "OVLAttachmentsView.h"

#include "OVLSummaryView.h"
#include "OVLTextLayoutPredictor.h"

#include "FileManagerAdditions.h"
#include "LocalizedString.h"
#include "OVLFormatters.h"

#include <QFileInfo>
#include <QPainter>
#include <QSvgRenderer>

namespace {

QString loc(const char *key)
{
    return plat::localizedString(QString::fromUtf8(key), QStringLiteral("OVLExporter"));
}

QString lastComponent(const QString &path)
{
    // Trailing slashes go first, so "/a/b/" gives "b" rather than an empty name, while "/" stays
    // "/".
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    const auto slash = p.lastIndexOf(QLatin1Char('/'));
    return slash < 0 || p.size() == 1 ? p : p.mid(slash + 1);
}

} // namespace

OVLAttachmentsView::OVLAttachmentsView(QWidget *parent) : QWidget(parent)
{
    QSvgRenderer renderer(QStringLiteral(":/OVLExporter/Attachment.svg"));
    mIcon = QPixmap(16, 16);
    // A new pixmap has undefined contents, and the drawing need not cover all of it.
    mIcon.fill(Qt::transparent);
    QPainter p(&mIcon);
    renderer.render(&p);
}

void OVLAttachmentsView::setFiles(const QStringList &files)
{
    mFiles = files;
    if (!mEstimateTotalSize)
        computeTotal();
    update();
}

void OVLAttachmentsView::setEstimatedTotalSize(int64_t size)
{
    if (size == OVLUseActualByteCount) {
        mEstimateTotalSize = false;
        mShowByteCount = true;
        computeTotal();
    } else if (size == OVLDontShowByteCount) {
        mEstimateTotalSize = false;
        mShowByteCount = false;
        mTotalSize = 0;
    } else {
        mEstimateTotalSize = true;
        mShowByteCount = true;
        // Negative sizes other than the two special values become 0; cast directly, -5 would turn
        // into a huge unsigned number.
        mTotalSize = uint64_t(std::max<int64_t>(size, 0));
    }
    update();
}

void OVLAttachmentsView::setTotalSize(int64_t size)
{
    // Neither flag changes here, so unless an estimate is in force the next setFiles() replaces
    // this total with a count.
    if (size == -1)
        computeTotal();
    else
        mTotalSize = uint64_t(std::max<int64_t>(size, 0));
    update();
}

void OVLAttachmentsView::computeTotal()
{
    mTotalSize = 0;
    for (const QString &file : mFiles) {
        const QFileInfo info(file);
        // exists() follows links and is false for a dangling one; the second test keeps such a
        // link from ending the count.
        if (!info.exists() && !info.isSymLink())
            break;
        mTotalSize += plat::sizeAtPath(file);
    }
}

QString OVLAttachmentsView::summaryShowingItems(int n) const
{
    const int count = int(mFiles.size());
    n = std::min(n, count);
    // This form returns before the size is added, and an empty list ends here as well. With 5
    // files and n = 2 the text below names two and counts 3 others.
    if (n <= 0)
        return count == 1 ? loc("1 file") : OVLFormatObjects(loc("%d files"), {QString::number(count)});
    QStringList names;
    for (int i = 0; i < n; ++i)
        names << lastComponent(mFiles[i]);
    QString text = names.join(QStringLiteral(", "));
    const int remaining = count - n;
    if (remaining == 1)
        text += loc(", and 1 other");
    else if (remaining > 1)
        text += OVLFormatObjects(loc(", and %d others"), {QString::number(remaining)});
    if (mShowByteCount)
        text += OVLFormatObjects(QStringLiteral(" (%@)"),
                                 {OVLByteCountFormatter().stringForObjectValue(QVariant::fromValue(mTotalSize))});
    return text;
}

QRectF OVLAttachmentsView::textArea() const
{
    // The 16-pixel icon and a gap of 4 put the text at x = 20; a narrower view gets width 0, not a
    // negative one.
    const qreal iconArea = mIcon.width() + 4;
    return QRectF(iconArea, 0, std::max<qreal>(0, width() - iconArea), height());
}

QString OVLAttachmentsView::shownSummary() const
{
    const QRectF area = textArea();
    const OVLTextLayoutPredictor predictor(float(area.width()));
    // The bare count is the fallback even if it does not fit itself. Names are added until the
    // first text that is as high as the area or higher.
    QString best = summaryShowingItems(0);
    for (int n = 1; n <= mFiles.size(); ++n) {
        const QString candidate = summaryShowingItems(n);
        if (!(predictor.sizeForText(candidate, font()).height() < area.height()))
            break;
        best = candidate;
    }
    return best;
}

void OVLAttachmentsView::paintEvent(QPaintEvent *)
{
    if (mFiles.isEmpty())
        return;
    QPainter p(this);
    p.drawPixmap(0, 0, mIcon);
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(textArea(), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, shownSummary());
}
