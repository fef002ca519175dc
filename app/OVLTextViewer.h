#pragma once
// A read-only window over one text file: HTML shows as rich text (its links open in the
// browser), anything else as plain text. Main thread only.
#include <QWidget>

class QTextBrowser;

class OVLTextViewer : public QWidget {
    Q_OBJECT
public:
    // An empty or unreadable path leaves the window empty.
    explicit OVLTextViewer(const QString &path, QWidget *parent = nullptr);

    QString path() const { return mPath; }
    QString plainText() const;

private:
    QString mPath;
    QTextBrowser *mText = nullptr;
};
