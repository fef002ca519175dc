#pragma once
// One-line status ticker: each message rises into the middle, holds, slides left when wider than
// the view so its end can be read, then rises out while the next follows; after the last comes
// the first again. A click skips to the next message. Time is the foundation clock's, so tests
// step it exactly. While nobody can see it (hidden, minimised, its window not exposed) the timer
// rests and the motion resumes where it stood. Main thread only.
#include <QColor>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QRectF>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <optional>

class QVScrollingTextView : public QWidget {
    Q_OBJECT
public:
    enum Mode : int32_t { RisingIn = 1, SlidingLeft = 2, LeavingUp = 3 };

    explicit QVScrollingTextView(QWidget *parent = nullptr);
    ~QVScrollingTextView() override;

    // Messages are rich or plain text.
    void setMessages(const QStringList &messages);
    QStringList messages() const { return mMessages; }
    void addMessage(const QString &message);

    void setAnimationMode(int32_t mode);
    int32_t animationMode() const { return mCurAnimationMode; }
    void setAnimates(bool animates);
    bool animates() const { return mAnimates; }
    void setVerticalScrollRate(float pointsPerSecond) { mVerticalScrollRate = pointsPerSecond; }
    float verticalScrollRate() const { return mVerticalScrollRate; }
    void setHorizontalScrollRate(float pointsPerSecond) { mHorizontalScrollRate = pointsPerSecond; }
    float horizontalScrollRate() const { return mHorizontalScrollRate; }
    void setPauseDuration(double seconds) { mPauseDuration = seconds; }
    double pauseDuration() const { return mPauseDuration; }
    // Invalid: no background, and the view is not opaque. Does not redraw.
    void setBackgroundColor(const QColor &color);
    QColor backgroundColor() const { return mBGColor; }

    void start();
    void stop();
    bool isRunning() const { return mAnimationTimer != nullptr; }
    // Whether the timer rests because the view cannot be seen.
    bool isResting() const { return mRestingSince.has_value(); }
    // When the animation timer fires next, in milliseconds from its last start; -1 without one.
    int stepInterval() const { return mAnimationTimer ? mAnimationTimer->interval() : -1; }
    void resetBaseTime();
    void setCurrentMessage(const std::optional<QString> &message);
    void setNextMessage(const std::optional<QString> &message);
    void reset();
    void fastForward();
    void pause(double seconds);
    // One animation step.
    void animate();
    void skipMessage();
    // Restarts the current message in the middle of the view.
    void trickyUpdate();
    bool drawImmediate();

    std::optional<QString> currentMessage() const { return mCurMessage; }
    std::optional<QString> nextMessage() const { return mNextMessage; }
    // Bottom-left coordinates.
    QRectF textRect() const { return mTextRect; }
    QRectF nextTextRect() const { return mNextTextRect; }
    QSizeF currentMessageSize() const;
    // Frames drawn since the view was made: a step that moves nothing by a whole pixel draws none.
    int framesDrawn() const { return mFramesDrawn; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static double secondsBetween(int64_t fromMSecs, int64_t toMSecs);
    QSizeF nextMessageSize() const;
    void sleepUntilHoldEnds(int64_t now);
    void schedule(int ms);
    bool canBeSeen() const;
    // Rests the timer while the view cannot be seen, and wakes it when it can.
    void followVisibility();
    // What a frame shows: each message's top-left corner on the device's pixel grid.
    struct Frame {
        std::optional<QString> current, next;
        QPointF currentAt, nextAt;
        bool operator==(const Frame &) const = default;
    };
    std::optional<Frame> frame() const;
    // The message drawn once into an image at the device's pixel ratio, so that a frame only
    // copies pixels instead of shaping text again.
    const QImage &rendered(const QString &message) const;

    QStringList mMessages;
    std::optional<QString> mCurMessage;
    std::optional<QString> mNextMessage;
    QTimer *mAnimationTimer = nullptr;
    int64_t mStartTime = 0; // foundation clock, milliseconds
    std::optional<int64_t> mPauseEndDate;
    std::optional<int64_t> mPauseStartDate;
    std::optional<int64_t> mRestingSince; // foundation clock, milliseconds
    QPointer<QWindow> mWatchedWindow;       // whose exposure is followed
    QColor mBGColor;
    int32_t mCurAnimationMode = RisingIn;
    float mVerticalScrollRate = 10.0f;
    float mHorizontalScrollRate = 10.0f;
    double mPauseDuration = 1.5;
    bool mAnimates = true;
    QRectF mTextRect;
    QRectF mNextTextRect;
    bool mShouldFastForward = false;
    // Laid out when first asked for: laying out text wakes the font database, which the window's
    // first showing need not wait for.
    mutable std::optional<QSizeF> mCurMessageSize;
    mutable std::optional<QSizeF> mNextMessageSize;
    mutable QHash<QString, QImage> mRendered;
    std::optional<Frame> mDrawnFrame;
    int mFramesDrawn = 0;
};
