/*
 * Computes and paints the short text that tells where an export goes. The factory at the end picks
 * a view class for an exporter; paintEvent() then asks the virtual summaryText() for the text at
 * each repaint, and the subclasses shorten their path or recipient list to the current width with
 * OVLTextLayoutPredictor. Because nothing shortened is cached, the setters and resizeEvent() need
 * only call update(). Measuring and painting must use the same mFont, or the text chosen as
 * fitting could be cut off.
 */
#include "OVLSummaryView.h"

#include "OVLBluetoothExporter.h"
#include "OVLBluetoothSummaryView.h"

#include "OVLEmailExporter.h"
#include "OVLiTunesExporter.h"

#include "OVLTextLayoutPredictor.h"

#include "LocalizedString.h"
#include "OVLExporter.h"
#include "OVLLocalExporter.h"
#include "OVLPathExporter.h"

#include <QApplication>
#include <QPainter>

#include <limits>

namespace {

const QChar kEllipsis(0x2026);

QString loc(const char *key)
{
    return plat::localizedString(QString::fromUtf8(key), QStringLiteral("OVLExporter"));
}

// The components of a path, an absolute path's leading "/" being the first.
QStringList pathComponents(const QString &path)
{
    QStringList parts;
    if (path.startsWith(QLatin1Char('/')))
        parts << QStringLiteral("/");
    for (const QString &p : path.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        parts << p;
    return parts;
}

// Measures only the text before the first line break, so a second line that can be shortened does
// not count.
float firstLineWidth(const QString &text, const QFont &font)
{
    return float(OVLTextLayoutPredictor(0).sizeForText(text.section(QLatin1Char('\n'), 0, 0), font).width());
}

} // namespace

// Values are matched by position alone, so a translated format must keep their order. A
// placeholder without a value becomes empty, surplus values are ignored, and any other "%" is
// copied unchanged. Inserted values are not scanned again.
QString OVLFormatObjects(const QString &format, const QStringList &values)
{
    QString out;
    int next = 0;
    for (int i = 0; i < format.size(); ++i) {
        if (format[i] == QLatin1Char('%') && i + 1 < format.size()
            && (format[i + 1] == QLatin1Char('@') || format[i + 1] == QLatin1Char('d'))) {
            out += next < values.size() ? values[next] : QString();
            ++next;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

OVLSummaryView::OVLSummaryView(QWidget *parent)
    : QWidget(parent), mTextColor(Qt::gray), mSummaryText(QStringLiteral(""))
{
    // mFont is the view's own member, apart from QWidget's font, which is why paintEvent() hands
    // it to the painter.
    mFont = QApplication::font("QMenu");
    mFont.setPointSizeF(11);
}

void OVLSummaryView::setTextColor(const QColor &color)
{
    mTextColor = color;
    update();
}

void OVLSummaryView::setFont(const QFont &font)
{
    mFont = font;
    update();
}

void OVLSummaryView::setSummaryText(const QString &text)
{
    mSummaryText = text;
    update();
}

// For "/a/b/c", whose components are "/", "a", "b", "c", a count of 2 gives "…/b/c" and a count of
// 0 gives "…" alone. From 4 on, the path is shown exactly as passed in.
QString OVLSummaryView::_path(const QString &path, int count) const
{
    const QStringList parts = pathComponents(path);
    QString shown = path;
    if (count < parts.size()) {
        QStringList kept{QString(kEllipsis)};
        kept += parts.mid(parts.size() - count);
        shown = kept.join(QLatin1Char('/'));
    }
    return OVLFormatObjects(loc("to %@"), {shown});
}

// With "/a/b/c" too wide, the loop tries "…/c", "…/b/c" and "…/a/b/c", and returns the candidate
// before the first one that wraps. If even "…/c" wraps, that is count 0, a bare "…".
QString OVLSummaryView::_truncatedPath(const QString &path) const
{
    if (path.isEmpty())
        return QStringLiteral("");
    const int c = int(pathComponents(path).size());
    const OVLTextLayoutPredictor predictor(textWidth());
    // "…/" and every name but the root's is wider than the whole path: a path that fits is shown
    // whole, whatever its shortened forms do.
    if (!predictor.willWrapLine(_path(path, c), mFont))
        return _path(path, c);
    // One candidate per component count, shortest first: the cost grows with the components only.
    for (int n = 1; n < c; ++n) {
        if (predictor.willWrapLine(_path(path, n), mFont))
            return _path(path, n - 1);
    }
    // Reached when no shortened form wraps, as for "longname/b" when only "…/b" fits, and for a
    // single component that is too wide: there the loop does not run and count 0 gives "…".
    return _path(path, c - 1);
}

void OVLSummaryView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setFont(mFont);
    p.setPen(mTextColor);
    // No word wrap is requested, so lines break only at the "\n" that summaryText() puts in;
    // fitting the width is left to that method.
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignTop, summaryText());
}

void OVLSummaryView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The width decides how much of a path or list is shown, so the text has to be chosen again.
    update();
}

// --- Local ---

OVLLocalSummaryView::OVLLocalSummaryView(const QString &path, QWidget *parent)
    : OVLSummaryView(parent), mPath(path)
{
}

// --- E-mail ---

OVLEmailSummaryView::OVLEmailSummaryView(const QString &subject, const QStringList &recipients, QWidget *parent)
    : OVLSummaryView(parent), mRecipients(recipients), mSubject(subject)
{
}

// The count is capped at the number of recipients, and the ellipsis appears only when some are
// left out: of a, b, c, a count of 2 gives "To: a, b…" and a count of 3 or more "To: a, b, c".
QString OVLEmailSummaryView::recipientList(int count) const
{
    count = std::min<int>(count, int(mRecipients.size()));
    QString list = loc("To: ");
    list += mRecipients.mid(0, count).join(QStringLiteral(", "));
    if (count < mRecipients.size())
        list += kEllipsis;
    return list;
}

QString OVLEmailSummaryView::summaryText() const
{
    QString recipients;
    if (!mRecipients.isEmpty()) {
        const OVLTextLayoutPredictor predictor(textWidth());
        // The first recipient is shown even if it is too wide. Further ones are added until the
        // list would wrap: if three do not fit, the text stays at two.
        int fitting = 1;
        for (int n = 2; n <= mRecipients.size(); ++n) {
            if (predictor.willWrapLine(recipientList(n), font()))
                break;
            fitting = n;
        }
        recipients = recipientList(fitting);
    }
    // The three-argument arg() substitutes in one pass, so a "%1" typed in the subject is left
    // alone.
    return QStringLiteral("%1: %2\n%3").arg(loc("Subject"), mSubject, recipients);
}

// The subject is not shortened and at least one recipient stays visible, so the wider of these two
// lines sets the minimum.
float OVLEmailSummaryView::minTruncatableWidth() const
{
    const float subject = firstLineWidth(QStringLiteral("%1: %2").arg(loc("Subject"), mSubject), font());
    return std::max(subject, float(OVLTextLayoutPredictor(0).sizeForText(recipientList(1), font()).width()));
}

// --- Online disk ---

OVLiDiskSummaryView::OVLiDiskSummaryView(const QString &username, const QString &path, QWidget *parent)
    : OVLSummaryView(parent), mUsername(username), mPath(path)
{
}

QString OVLiDiskSummaryView::summaryText() const
{
    const QString member = OVLFormatObjects(loc("%@'s iDisk"), {mUsername});
    if (mPath.isEmpty())
        return member;
    return member + QLatin1Char('\n') + _truncatedPath(mPath);
}

// Only the member line counts, since the path below it can shrink to "…".
float OVLiDiskSummaryView::minTruncatableWidth() const { return firstLineWidth(summaryText(), font()); }

// --- Server ---

OVLServerSummaryView::OVLServerSummaryView(const QString &host, const QString &username, const QString &share,
                                           uint16_t port, const QString &protocol, const QString &path,
                                           QWidget *parent)
    : OVLSummaryView(parent), mHost(host), mUsername(username), mPort(port), mShare(share), mProtocol(protocol),
      mPath(path)
{
}

// Port and share bring their own separators and vanish when unset. User "jo", host "host", port
// 2222, share "pub" and protocol "SFTP" give "jo@host:2222/pub via SFTP" in the untranslated
// format; without port and share, "jo@host via SFTP".
QString OVLServerSummaryView::summaryText() const
{
    const QString port = mPort >= 1 ? QStringLiteral(":%1").arg(mPort) : QString();
    const QString share = mShare.isEmpty() ? QString() : QStringLiteral("/%1").arg(mShare);
    QString text = OVLFormatObjects(loc("%@@%@%@%@ via %@"), {mUsername, mHost, port, share, mProtocol});
    if (!mPath.isEmpty())
        text += QLatin1Char('\n') + _truncatedPath(mPath);
    return text;
}

float OVLServerSummaryView::minTruncatableWidth() const { return firstLineWidth(summaryText(), font()); }

// --- Path observer ---

OVLPathObserverView::OVLPathObserverView(QWidget *parent) : OVLSummaryView(parent) {}

void OVLPathObserverView::setPath(const QString &path)
{
    mPath = path.isNull() ? QStringLiteral("") : path;
    update();
}

// --- The exporters' factory ---

void OVLInstallSummaryViewFactory()
{
    // The order of the tests matters: special kinds come before the general path exporter, which
    // would otherwise catch those that derive from it. The view is created without a parent, so
    // whoever asks for it has to take ownership, as the shortcut sheet does by reparenting it.
    OVLExporter::setSummaryViewFactory([](const OVLExporter &exporter) -> QObject * {
        const auto *pathExporter = dynamic_cast<const OVLPathExporter *>(&exporter);
        if (const auto *bluetooth = dynamic_cast<const OVLBluetoothExporter *>(&exporter))
            return new OVLBluetoothSummaryView(bluetooth->nameOrAddress(), bluetooth->path());
        if (exporter.className() == QLatin1String("OVLiDiskExporter"))
            return new OVLiDiskSummaryView(exporter.valueForKey(QStringLiteral("username")).toString(), pathExporter->path());
        // A path exporter without a host is shown like a local one, by its path alone.
        if (dynamic_cast<const OVLLocalExporter *>(&exporter) || (pathExporter && pathExporter->host().isEmpty()))
            return new OVLLocalSummaryView(pathExporter->path());
        // An exporter that supplies its own server summary is shown from that; the dictionary
        // below is the fallback.
        if (const auto summary = pathExporter ? pathExporter->serverSummary() : std::nullopt)
            return new OVLServerSummaryView(summary->host, summary->username, summary->share, summary->port,
                                            summary->protocol, pathExporter->path());
        if (pathExporter) {
            // The remote exporters keep their login in their dictionary form.
            const QVariantMap d = exporter.encodeAsDictionary();
            // The protocol's label is taken from the class name: "OVLFTPExporter" leaves "FTP". A
            // port absent from the dictionary converts to 0, which the view leaves out.
            QString protocol = exporter.className();
            protocol.remove(QStringLiteral("OVL")).remove(QStringLiteral("Exporter"));
            return new OVLServerSummaryView(pathExporter->host(), d.value(QStringLiteral("username")).toString(),
                                            d.value(QStringLiteral("share")).toString(),
                                            uint16_t(d.value(QStringLiteral("port")).toUInt()), protocol,
                                            pathExporter->path());
        }
        if (const auto *email = dynamic_cast<const OVLEmailExporter *>(&exporter))
            return new OVLEmailSummaryView(email->subject().isNull() ? QString(QLatin1String("")) : email->subject(),
                                           email->recipients());
        // The remaining kinds get the plain view, whose text is fixed here and is not shortened to
        // the width.
        auto *view = new OVLSummaryView;
        if (const auto *player = dynamic_cast<const OVLiTunesExporter *>(&exporter)) {
            view->setSummaryText(player->summaryText());
            return view;
        }
        view->setSummaryText(exporter.description());
        return view;
    });
}
