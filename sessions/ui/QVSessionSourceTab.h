#pragma once
// The session sheet's SOURCE tab: two source rows, each with its pop-up, configure button, level
// meters and an options area under it for a device's gain or tuner, then the trim options and
// the mute box. Choices go to the sheet, which fills the pop-ups.
#include <QPointer>
#include <QVariantMap>
#include <QWidget>

#include <array>

class QVSessionEditorController;
class QVPrefsGraphMeter;
class QBoxLayout;
class QCheckBox;
class QComboBox;
class QPushButton;

class QVSessionSourceTab : public QWidget {
    Q_OBJECT
public:
    QVSessionSourceTab(QVSessionEditorController *editor, QWidget *parent);

    // Rows 0 and 1; null for any other index.
    QComboBox *sourcePopUp(int index) const;
    QWidget *containerView(int index) const;
    QPushButton *configureButton(int index) const;
    QWidget *optionsControl(int index) const;
    QVPrefsGraphMeter *leftChannel(int index) const;
    QVPrefsGraphMeter *rightChannel(int index) const;
    QWidget *bottomContainerView() const { return mSourceBottomContainerView; }
    // Where the silence sheet slides out.
    QWidget *trimOptionsDivider() const { return mTrimOptionsDivider; }
    QCheckBox *muteButton() const { return mMuteMacAudioSourcesButton; }

    // A row sized for a device (its options area shown) or for anything else; answers its height.
    int setRowShowsOptions(int index, bool device);
    // The options area shown or hidden under the row as it is; answers how much taller it grew.
    int growRowForOptions(int index, bool device);
    // The gain control or tuner of the row's device source; none when not visible.
    void setOptionsVisible(bool visible, int index, const QVariantMap &source);

signals:
    // The options control of the row changed its settings.
    void optionsChanged(int index);

private:
    struct Row {
        QComboBox *popUp = nullptr;
        QWidget *container = nullptr;
        QWidget *options = nullptr;
        QPushButton *configure = nullptr;
        QVPrefsGraphMeter *left = nullptr;
        QVPrefsGraphMeter *right = nullptr;
        QPointer<QWidget> control;
    };
    void buildRow(QBoxLayout *layout, int index);
    void buildBottom(QBoxLayout *layout);
    QWidget *optionsControlFor(QWidget *area, int index, const QVariantMap &source);

    QVSessionEditorController *mEditor;
    std::array<Row, 2> mRows;
    QWidget *mSourceBottomContainerView = nullptr;
    QWidget *mTrimOptionsDivider = nullptr;
    QCheckBox *mMuteMacAudioSourcesButton = nullptr;
};
