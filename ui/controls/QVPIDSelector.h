#pragma once
// Sheet in which the user types a process identifier for a capture source: unsigned 32-bit
// numbers only. Main thread only.
#include <QDialog>
#include <QValidator>

#include <cstdint>
#include <functional>

class QLineEdit;

// Accepts the decimal digits of an unsigned 32-bit number and nothing else.
class QVUnsigned32Validator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString &input, int &pos) const override;
};

class QVPIDSelector : public QDialog {
    Q_OBJECT
public:
    explicit QVPIDSelector(QWidget *parent = nullptr);

    void setPid(uint32_t pid);
    uint32_t pid() const { return mPid; }
    bool isPIDValid() const { return true; }
    QLineEdit *field() const { return mField; }

    // Shows the selector as a window-modal sheet on `window`; didEnd gets 1 (OK) or 0 (Cancel).
    void beginSheetForWindow(QWidget *window, std::function<void(int code)> didEnd);
    void ok();
    void cancel();

private:
    uint32_t mPid = 0;
    QLineEdit *mField;
    std::function<void(int)> mDidEnd;
};
