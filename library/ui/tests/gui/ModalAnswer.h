#pragma once
// Answers the next application-modal alert of a test: each time the main loop runs, the active
// modal message box with that object name gets a click on the button of that object name (or
// of that text). What it saw is kept for the test to check.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <memory>

struct ModalAnswer {
    QString alertName;
    QString button;
    int answered = 0;
    QString text, informativeText;
    std::unique_ptr<QTimer> timer = std::make_unique<QTimer>();

    ModalAnswer(QString alert, QString buttonName) : alertName(std::move(alert)), button(std::move(buttonName))
    {
        timer->setInterval(5);
        QObject::connect(timer.get(), &QTimer::timeout, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || box->objectName() != alertName || !box->isVisible())
                return;
            for (QAbstractButton *b : box->buttons()) {
                if (b->objectName() == button || b->text() == button) {
                    text = box->text();
                    informativeText = box->informativeText();
                    ++answered;
                    b->click();
                    return;
                }
            }
        });
        timer->start();
    }
};
