#pragma once
// The library window's split view: the groups outline on the left, the track list with its bars
// on the right, a thin light-grey divider, and the pane sizes kept in the defaults under the
// autosave name "QVLibrarySplitView". Where the first divider may go is asked of the window
// (its delegate); a locked pane keeps its width while the window resizes. Main thread only.
#include <QColor>
#include <QSplitter>

#include <functional>

namespace plat {
class Defaults;
}

class QVLibrarySplitView : public QSplitter {
    Q_OBJECT
public:
    static inline const QString kAutosaveName = QStringLiteral("QVLibrarySplitView");
    static constexpr int kDividerThickness = 2;

    explicit QVLibrarySplitView(QWidget *parent = nullptr);

    // Light grey divider; pane sizes restored from and saved to defaults (not owned).
    void awakeFromNib(plat::Defaults *defaults);
    QColor bgColor() const { return mBGColor; }
    int dividerThickness() const { return handleWidth(); }

    // The bounds of a divider's position (its distance from the left edge), given the proposed
    // ones; unset: as proposed.
    using Constraint = std::function<int(int proposed, int divider)>;
    void setConstraints(Constraint constrainMin, Constraint constrainMax);
    // Applies the constraints anew (after the window or what they depend on changed).
    void adjustSubviews();
    void lockSubviewAtIndexDuringResize(int index);
    // Moves the first divider as a drag by the user does, held to its bounds.
    void moveDivider(int position);
    int dividerPosition() const;

protected:
    QSplitterHandle *createHandle() override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void saveDividerPositions();

    QColor mBGColor = QColor(Qt::lightGray);
    plat::Defaults *mDefaults = nullptr;
    Constraint mConstrainMin;
    Constraint mConstrainMax;
    bool mRestoring = false;
};
