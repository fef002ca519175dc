#pragma once
// What the program's journeys share.
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace journey {

// Acts on each application-modal window the predicate takes, until it answers true (polled).
inline void whileModal(std::function<bool(QWidget *)> act)
{
    auto *timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        if (act(modal)) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
}

// Chooses the folder in the next folder panel.
inline void chooseFolder(const QString &folder)
{
    whileModal([folder](QWidget *w) {
        auto *dialog = qobject_cast<QFileDialog *>(w);
        if (!dialog)
            return false;
        dialog->setDirectory(folder);
        if (auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            edit->setText(QString());
        static_cast<QDialog *>(dialog)->accept();
        return true;
    });
}

} // namespace journey
