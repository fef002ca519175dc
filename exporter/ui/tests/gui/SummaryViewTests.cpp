// Summary views, the attachment view and the text layout predictor at fixed widths, in a font
// with known widths (DejaVu Sans).
#include "OVLAttachmentsView.h"
#include "OVLSummaryView.h"
#include "OVLTextLayoutPredictor.h"

#include "OVLFormatters.h"
#include "TestSupport.h"

#include <QFile>
#include <QFontMetricsF>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Sets views to chosen widths and compares the text they would show with a fixed string. The
// predictor test comes first because later tests lean on it: fitWidth measures a candidate text,
// textAtWidth gives the view that width, and the view has to answer with that candidate. Both
// sides must use the same font, so testFont serves both. The attachment tests write real files
// where the total size is read from disk, then check which names, counts and sizes appear.
const QString kEllipsis = QString(QChar(0x2026));

QFont testFont()
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(11);
    return font;
}

// The width at which text exactly fits on one line, plus a margin far below one character.
int fitWidth(const QString &text, const QFont &font = testFont())
{
    // Width 0 measures the text unwrapped. Rounding up and adding 1 covers the fraction that an
    // integer view width would cut off: 201.3 becomes 203, too little extra for a longer candidate
    // to fit.
    return int(std::ceil(OVLTextLayoutPredictor(0).sizeForText(text, font).width())) + 1;
}

template <class View>
QString textAtWidth(View &view, int width)
{
    view.setFont(testFont());
    view.resize(width, 40);
    return view.summaryText();
}

TEST(TextLayoutPredictor, WrapsMeasuresAndFindsWidthsInTenPointSteps)
{
    const QFont font = testFont();
    const QString text = QStringLiteral("one two three four five six seven eight nine ten");
    const float single = float(OVLTextLayoutPredictor(0).sizeForText(text, font).width());
    EXPECT_FALSE(OVLTextLayoutPredictor(single + 1).willWrapLine(text, font));
    EXPECT_TRUE(OVLTextLayoutPredictor(single / 2).willWrapLine(text, font));
    EXPECT_FALSE(OVLTextLayoutPredictor(10).willWrapLine(QString(), font));
    // A word wider than the line still breaks.
    EXPECT_TRUE(OVLTextLayoutPredictor(20).willWrapLine(QStringLiteral("unbreakableword"), font));
    EXPECT_EQ(OVLTextLayoutPredictor(50).sizeForText(QString(), font), QSizeF(0, 0));
    const QSizeF two = OVLTextLayoutPredictor(single / 2 + 20).sizeForText(text, font);
    EXPECT_GT(two.height(), OVLTextLayoutPredictor(0).sizeForText(text, font).height());

    OVLTextLayoutPredictor predictor(1000);
    EXPECT_EQ(predictor.optimalWidthToFitText(QString(), font, 1), 0);
    // The search starts at the text's width divided by the line count and grows by 10 until the
    // text fits. For one line the answer therefore lies between single and single + 10, with 0.01
    // for float rounding.
    const float one = predictor.optimalWidthToFitText(text, font, 1);
    EXPECT_GE(one, single);
    EXPECT_LT(one, single + 10 + 0.01);
    const float start = float(predictor.sizeForText(text, font).width());
    const qreal lineHeight = predictor.sizeForText(QStringLiteral("X"), font).height();
    for (int lines : {1, 2, 3}) {
        const float width = predictor.optimalWidthToFitText(text, font, lines);
        // Counts the steps of 10 above the starting width. With start 330 and two lines the search
        // begins at 165, so an answer of 185 gives 2; a fraction means the answer is off the grid.
        const float steps = (width - start / lines) / 10;
        EXPECT_NEAR(steps, std::round(steps), 1e-3) << lines;
        EXPECT_LE(OVLTextLayoutPredictor(width).sizeForText(text, font).height(),
                  lineHeight * lines + 0.01) << lines;
        // The answer must also be the smallest that fits, so one step less has to need more lines.
        // If the first width tried already fits, one step less lies below the starting point and
        // there is nothing to compare.
        if (width - 10 >= start / lines) {
            EXPECT_GT(OVLTextLayoutPredictor(width - 10).sizeForText(text, font).height(),
                      lineHeight * lines) << lines;
        }
    }
    EXPECT_EQ(predictor.width(), 1000);
}

TEST(SummaryView, PathTruncationKeepsTheEndBehindAnEllipsis)
{
    const QString path = QStringLiteral("/Users/someone/Music/Recordings");
    OVLLocalSummaryView view(path);
    const QString to = QStringLiteral("to ");
    struct Case {
        QString fitsExactly;
        QString expected;
    } cases[] = {
        {to + path, to + path},
        {to + kEllipsis + QStringLiteral("/someone/Music/Recordings"), to + kEllipsis + QStringLiteral("/someone/Music/Recordings")},
        {to + kEllipsis + QStringLiteral("/Music/Recordings"), to + kEllipsis + QStringLiteral("/Music/Recordings")},
        {to + kEllipsis + QStringLiteral("/Recordings"), to + kEllipsis + QStringLiteral("/Recordings")},
        {to + kEllipsis, to + kEllipsis},
    };
    for (const Case &c : cases)
        EXPECT_EQ(textAtWidth(view, fitWidth(c.fitsExactly)), c.expected) << c.fitsExactly.toStdString();
    // Narrower than the ellipsis alone: still the ellipsis.
    EXPECT_EQ(textAtWidth(view, 5), to + kEllipsis);
    // The leading "/" counts as a component: one step before the whole path is "…/" + all names,
    // which is wider than the whole path, so a path that fits is shown whole before it is tried.
    EXPECT_EQ(view._path(path, 4), to + kEllipsis + QStringLiteral("/Users/someone/Music/Recordings"));
    // The path splits into five components, "/" and four names. Keeping 5 gives it whole; keeping
    // 4 loses just the "/" and puts the ellipsis in front.
    EXPECT_EQ(view._path(path, 5), to + path);
    OVLLocalSummaryView empty{QString()};
    EXPECT_EQ(textAtWidth(empty, 300), QString());
    // A relative path has no "/" component.
    OVLLocalSummaryView relative(QStringLiteral("alphabet/b"));
    EXPECT_EQ(textAtWidth(relative, fitWidth(to + kEllipsis + QStringLiteral("/b"))), to + kEllipsis + QStringLiteral("/b"));
}

TEST(SummaryView, RecipientsEndWithAnEllipsisAfterTheLastShown)
{
    const QStringList recipients{QStringLiteral("ann@example.org"), QStringLiteral("bob@example.org"),
                                 QStringLiteral("cyd@example.org")};
    OVLEmailSummaryView view(QStringLiteral("Demo"), recipients);
    const QString two = QStringLiteral("To: ann@example.org, bob@example.org") + kEllipsis;
    EXPECT_EQ(textAtWidth(view, fitWidth(two)), QStringLiteral("Subject: Demo\n") + two);
    const QString all = QStringLiteral("To: ann@example.org, bob@example.org, cyd@example.org");
    EXPECT_EQ(textAtWidth(view, fitWidth(all)), QStringLiteral("Subject: Demo\n") + all);
    // One address that does not fit is still shown, alone.
    EXPECT_EQ(textAtWidth(view, 20), QStringLiteral("Subject: Demo\nTo: ann@example.org") + kEllipsis);
    // The limit is the first address with its ellipsis, the shortest form the view falls back to.
    // The view still has testFont from textAtWidth, so both sides measure alike.
    EXPECT_NEAR(view.minTruncatableWidth(),
                OVLTextLayoutPredictor(0).sizeForText(QStringLiteral("To: ann@example.org") + kEllipsis, testFont()).width(),
                0.01);
    OVLEmailSummaryView nobody(QStringLiteral("Demo"), {});
    EXPECT_EQ(textAtWidth(nobody, 300), QStringLiteral("Subject: Demo\n"));
}

TEST(SummaryView, ServerAndOnlineDiskLines)
{
    struct Case {
        QString share;
        uint16_t port;
        QString path;
        QString expected;
    } cases[] = {
        {QString(), 0, QString(), QStringLiteral("me@host.example via SFTP")},
        {QStringLiteral("Music"), 2222, QString(), QStringLiteral("me@host.example:2222/Music via SFTP")},
        {QString(), 21, QStringLiteral("/up"), QStringLiteral("me@host.example:21 via SFTP\nto /up")},
    };
    for (const Case &c : cases) {
        OVLServerSummaryView view(QStringLiteral("host.example"), QStringLiteral("me"), c.share, c.port,
                                  QStringLiteral("SFTP"), c.path);
        EXPECT_EQ(textAtWidth(view, 400), c.expected);
        // Takes the first line, the one naming the server. fitWidth adds 1 to the rounded-up
        // width, so taking 1 off leaves a value less than 1 above the exact width, which the
        // tolerance covers.
        EXPECT_NEAR(view.minTruncatableWidth(), fitWidth(c.expected.section(QLatin1Char('\n'), 0, 0)) - 1, 1.0);
    }
    // Values are put in as they stand.
    OVLServerSummaryView odd(QStringLiteral("h"), QStringLiteral("%@x"), QString(), 0, QStringLiteral("FTP"), QString());
    // Filling a template one value after another could mistake the "%@" in the user name for a
    // slot; it has to come out unchanged.
    EXPECT_EQ(textAtWidth(odd, 400), QStringLiteral("%@x@h via FTP"));

    OVLiDiskSummaryView disk(QStringLiteral("member"), QString());
    EXPECT_EQ(textAtWidth(disk, 400), QStringLiteral("member's iDisk"));
    OVLiDiskSummaryView diskPath(QStringLiteral("member"), QStringLiteral("/Documents/Sounds"));
    EXPECT_EQ(textAtWidth(diskPath, 400), QStringLiteral("member's iDisk\nto /Documents/Sounds"));
}

TEST(SummaryView, PathObserverFollowsItsModel)
{
    // Model has no signal of its own for path, so the test borrows objectNameChanged as the change
    // signal and passes the view a function that reads path.
    struct Model : QObject {
        QString path;
    };
    Model model;
    OVLPathObserverView view;
    view.observeKeyPath(QStringLiteral("selection.path"), static_cast<QObject *>(&model), &QObject::objectNameChanged,
                        [&model](QObject &) { return model.path; });
    EXPECT_EQ(view.path(), QString());
    // A null QString compares equal to an empty one, so the check above cannot tell them apart.
    // The model's path is still null here, yet the view must return a non-null string.
    EXPECT_FALSE(view.path().isNull());
    model.path = QStringLiteral("/a/b");
    // Assigning path signals nothing by itself; the new object name sends the signal that makes
    // the view read it again.
    model.setObjectName(QStringLiteral("changed"));
    EXPECT_EQ(view.path(), QStringLiteral("/a/b"));
    EXPECT_EQ(textAtWidth(view, 400), QStringLiteral("to /a/b"));
}

class Attachments : public ::testing::Test {
protected:
    QString writeFile(const QString &name, int bytes)
    {
        const QString path = plat::test::scratchDir() + QLatin1Char('/') + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(bytes, 'x'));
        return path;
    }
    static QString bytes(uint64_t n) { return OVLByteCountFormatter().stringForObjectValue(QVariant::fromValue(n)); }
};

TEST_F(Attachments, SizesAndCounts)
{
    const QStringList files{writeFile(QStringLiteral("a.m4a"), 1000), writeFile(QStringLiteral("b.m4a"), 3000),
                            writeFile(QStringLiteral("c.m4a"), 500), writeFile(QStringLiteral("d.m4a"), 1),
                            writeFile(QStringLiteral("e.m4a"), 2)};
    OVLAttachmentsView view;
    view.setEstimatedTotalSize(OVLUseActualByteCount);
    view.setFiles(files);
    EXPECT_EQ(view.totalSize(), 4503u);
    // In this mode the estimate reads back as -1, while totalSize holds the sum from the files:
    // 1000 + 3000 + 500 + 1 + 2.
    EXPECT_EQ(view.estimatedTotalSize(), -1);
    // The argument is how many names to show; the rest are counted, so 5 less 2 leaves "3 others"
    // and 5 less 4 the singular "1 other". The size covers the five files, not just the named
    // ones. Asking for 0 gives the bare count without a size.
    EXPECT_EQ(view.summaryShowingItems(2), QStringLiteral("a.m4a, b.m4a, and 3 others (%1)").arg(bytes(4503)));
    EXPECT_EQ(view.summaryShowingItems(4), QStringLiteral("a.m4a, b.m4a, c.m4a, d.m4a, and 1 other (%1)").arg(bytes(4503)));
    EXPECT_EQ(view.summaryShowingItems(9), QStringLiteral("a.m4a, b.m4a, c.m4a, d.m4a, e.m4a (%1)").arg(bytes(4503)));
    EXPECT_EQ(view.summaryShowingItems(0), QStringLiteral("5 files"));

    view.setEstimatedTotalSize(OVLDontShowByteCount);
    EXPECT_EQ(view.summaryShowingItems(1), QStringLiteral("a.m4a, and 4 others"));
    view.setEstimatedTotalSize(5000);
    EXPECT_EQ(view.estimatedTotalSize(), 5000);
    view.setFiles(files.mid(0, 1));
    EXPECT_EQ(view.summaryShowingItems(1), QStringLiteral("a.m4a (%1)").arg(bytes(5000)));
    EXPECT_EQ(view.summaryShowingItems(0), QStringLiteral("1 file"));

    // A file whose size cannot be read ends the count with what was added.
    view.setEstimatedTotalSize(OVLUseActualByteCount);
    view.setFiles({files[0], plat::test::scratchDir() + QStringLiteral("/missing"), files[1]});
    EXPECT_EQ(view.totalSize(), 1000u);
}

TEST_F(Attachments, DrawnTextShowsAsManyNamesAsFit)
{
    OVLAttachmentsView view;
    view.setFont(testFont());
    view.setEstimatedTotalSize(OVLDontShowByteCount);
    view.setFiles({QStringLiteral("/x/first.m4a"), QStringLiteral("/x/second.m4a"), QStringLiteral("/x/third.m4a"),
                   QStringLiteral("/x/fourth.m4a"), QStringLiteral("/x/fifth.m4a")});
    const QString two = QStringLiteral("first.m4a, second.m4a, and 3 others");
    const int lineHeight = int(std::ceil(QFontMetricsF(testFont()).height()));
    // The view gets 16 + 4 beyond the text's own width and height for a single line, so the
    // summary cannot wrap to make room. Naming a third file would make the text too long.
    view.resize(16 + 4 + fitWidth(two), lineHeight + 1);
    EXPECT_EQ(view.shownSummary(), two);
    view.resize(16 + 4 + fitWidth(QStringLiteral("first.m4a, and 4 others")), lineHeight + 1);
    EXPECT_EQ(view.shownSummary(), QStringLiteral("first.m4a, and 4 others"));
    // Beside the 20 used above, 10 are left, too few for even one name. The count is the last
    // resort, shown although it is wider than that too.
    view.resize(30, lineHeight + 1);
    EXPECT_EQ(view.shownSummary(), QStringLiteral("5 files"));
}

} // namespace
