/*
 * Lets the user enter a time of day or a duration in minutes, with one panel hidden while the
 * other shows. Both panels are built at construction and keep their values while hidden. Typing
 * and stepping in the duration box lead to changed(), while mSetting marks writes made by the
 * program so that the value changes they cause are not taken for edits.
 */
#include "QVTimeView.h"

#include "QVTimeField.h"

#include "Clock.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimeEdit>

namespace {

// Lets any text in, so that the view can clamp a typed value itself at once instead of
// refusing the keystroke.
class MinutesBox : public QSpinBox {
public:
    using QSpinBox::QSpinBox;
    QValidator::State validate(QString &, int &) const override { return QValidator::Acceptable; }
    int valueFromText(const QString &text) const override
    {
        // Text that is no number, the empty one included, counts as 0 and then rises to the
        // minimum if that is higher; "12000" becomes 9999.
        return std::clamp(text.trimmed().toInt(), minimum(), maximum());
    }
    QLineEdit *field() const { return lineEdit(); }
};

} // namespace

QVTimeView::QVTimeView(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    mDurationView = new QWidget(this);
    mDurationView->setObjectName(QStringLiteral("mDurationView"));
    auto *durationLayout = new QHBoxLayout(mDurationView);
    durationLayout->setContentsMargins(0, 0, 0, 0);
    auto *box = new MinutesBox(mDurationView);
    mDurationStepper = box;
    mDurationStepper->setObjectName(QStringLiteral("mDurationStepper"));
    mDurationStepper->setRange(0, 9999);
    mDurationStepper->setSingleStep(1);
    mDurationStepper->setKeyboardTracking(true);
    durationLayout->addWidget(mDurationStepper);
    durationLayout->addWidget(new QLabel(tr("minutes"), mDurationView));

    mTimeView = new QWidget(this);
    mTimeView->setObjectName(QStringLiteral("mTimeView"));
    auto *timeLayout = new QHBoxLayout(mTimeView);
    timeLayout->setContentsMargins(0, 0, 0, 0);
    mDatePicker = new QVTimeField(mTimeView);
    mDatePicker->setObjectName(QStringLiteral("mDatePicker"));
    mDatePicker->setDisplayFormat(QStringLiteral("HH:mm"));
    timeLayout->addWidget(mDatePicker);

    layout->addWidget(mDurationView);
    layout->addWidget(mTimeView);

    // textEdited is not emitted for setText(), so writing the clamped text back does not call the
    // slot again.
    connect(box->field(), &QLineEdit::textEdited, this, &QVTimeView::controlTextDidChange);
    connect(mDurationStepper, &QSpinBox::valueChanged, this, [this] {
        if (!mSetting)
            stepperChanged();
    });

    showDurationView();
    // Starts at the coming minute and at a duration of 60 seconds, which the box shows as 1.
    setDate(plat::Clock::now());
    setDuration(60.0);
}

void QVTimeView::controlTextDidChange(const QString &text)
{
    // The stepper takes the typed value and the field takes the stepper's back: clamped at once.
    const int value = std::clamp(text.trimmed().toInt(), mDurationStepper->minimum(), mDurationStepper->maximum());
    {
        mSetting = true;
        mDurationStepper->setValue(value);
        // The text is written even if the value did not change: with 9999 shown, typing one more
        // digit leaves the value at 9999 but not the text. The cast holds because the constructor
        // puts a MinutesBox there.
        static_cast<MinutesBox *>(mDurationStepper)->field()->setText(QString::number(mDurationStepper->value()));
        mSetting = false;
    }
    emit changed(this);
}

void QVTimeView::stepperChanged()
{
    emit changed(this);
}

void QVTimeView::setDuration(double seconds)
{
    mSetting = true;
    mDurationStepper->setValue(static_cast<int>(seconds / 60.0));
    mSetting = false;
}

double QVTimeView::duration() const
{
    return mDurationStepper->value() * 60.0;
}

// Raising the minimum above the current value lifts that value too, without changed(): 1 becomes 5
// for a minimum of 5.
void QVTimeView::setMinStepperValue(unsigned minutes)
{
    mSetting = true;
    // Limited while still unsigned, as a huge count could turn negative in the cast.
    mDurationStepper->setMinimum(static_cast<int>(std::min<unsigned>(minutes, 9999)));
    mSetting = false;
}

void QVTimeView::setDate(const QDateTime &date)
{
    const QDateTime local = date.toLocalTime();
    // 10:15:20 gets 40 seconds and shows 10:16; 10:15:00 gets 60 and shows 10:16 as well. At
    // 23:59:30 the result is 00:00, and the picker takes no date.
    const QDateTime next = local.addSecs(60 - local.time().second());
    mDatePicker->setTime(QTime(next.time().hour(), next.time().minute()));
}

QDateTime QVTimeView::date() const
{
    const QTime t = mDatePicker->time();
    // The day is read from the clock at each call, so the same shown time belongs to a new date
    // after midnight.
    return QDateTime(plat::Clock::now().toLocalTime().date(), QTime(t.hour(), t.minute(), t.second()),
                     Qt::LocalTime);
}

void QVTimeView::showTimeView()
{
    mDurationView->hide();
    mTimeView->show();
    mMode = true;
    update();
}

void QVTimeView::showDurationView()
{
    mTimeView->hide();
    mDurationView->show();
    mMode = false;
    update();
}
