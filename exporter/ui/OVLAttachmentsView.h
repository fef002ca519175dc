#pragma once
// The list of local files being sent, as one wrapped line with as many names as fit, the count of
// the others and the total size: "a.m4a, b.m4a, and 3 others (12 MB)". Main thread.
#include <QFont>
#include <QPixmap>
#include <QStringList>
#include <QWidget>

#include <cstdint>

// Size values of the panels: count the real sizes, or show none.
inline constexpr int64_t OVLUseActualByteCount = -1;
inline constexpr int64_t OVLDontShowByteCount = -2;

class OVLAttachmentsView : public QWidget {
    Q_OBJECT
public:
    explicit OVLAttachmentsView(QWidget *parent = nullptr);

    QStringList files() const { return mFiles; }
    // Names or paths; only their last components are shown. Recounts the total unless it is an
    // estimate.
    void setFiles(const QStringList &files);
    // OVLUseActualByteCount: the real total, shown; OVLDontShowByteCount: none; else an estimate.
    void setEstimatedTotalSize(int64_t size);
    // The estimate, or -1 when the total is counted.
    int64_t estimatedTotalSize() const { return mEstimateTotalSize ? int64_t(mTotalSize) : -1; }
    uint64_t totalSize() const { return mTotalSize; }
    // -1 counts the listed files.
    void setTotalSize(int64_t size);
    bool showsByteCount() const { return mShowByteCount; }

    // The text with the first n names (n <= 0: "1 file" or "<count> files").
    QString summaryShowingItems(int n) const;
    // The text as drawn at the view's current size.
    QString shownSummary() const;
    QFont textFont() const { return font(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // Stops at the first file whose size cannot be read, keeping what was added.
    void computeTotal();
    QRectF textArea() const;

    QPixmap mIcon;
    QStringList mFiles;
    int32_t mItemsToShow = 0;
    uint64_t mTotalSize = 0;
    bool mEstimateTotalSize = false;
    bool mShowByteCount = true;
};
