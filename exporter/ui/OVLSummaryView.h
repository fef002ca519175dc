#pragma once
// Small views that say in one or two grey lines where an export goes: a path (its end kept, its
// beginning replaced by "…" when it does not fit), a login, an e-mail's subject and recipients.
// Texts are computed from the view's width whenever they are asked for. Main thread.
#include <QColor>
#include <QFont>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>

class OVLSummaryView : public QWidget {
    Q_OBJECT
public:
    explicit OVLSummaryView(QWidget *parent = nullptr);

    QColor textColor() const { return mTextColor; }
    void setTextColor(const QColor &color);
    QFont font() const { return mFont; }
    void setFont(const QFont &font);
    virtual QString summaryText() const { return mSummaryText; }
    void setSummaryText(const QString &text);
    // The narrowest width at which the text stays readable once its path or list is shortened.
    virtual float minTruncatableWidth() const { return 0; }

    // "to <path>", shortened to fit the view's width: whole, "…/" and the last components, or "…".
    QString _truncatedPath(const QString &path) const;
    // "to …/<last count components>", or "to <path>" when count reaches the component count.
    QString _path(const QString &path, int truncatedTo) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    // The width available to the text (the view's).
    float textWidth() const { return float(width()); }

private:
    QColor mTextColor;
    QFont mFont;
    QString mSummaryText;
};

class OVLLocalSummaryView : public OVLSummaryView {
    Q_OBJECT
public:
    explicit OVLLocalSummaryView(const QString &path, QWidget *parent = nullptr);
    QString summaryText() const override { return _truncatedPath(mPath); }

private:
    QString mPath;
};

class OVLEmailSummaryView : public OVLSummaryView {
    Q_OBJECT
public:
    OVLEmailSummaryView(const QString &subject, const QStringList &recipients, QWidget *parent = nullptr);
    QString summaryText() const override;
    float minTruncatableWidth() const override;
    // "To: a, b…" with the first count addresses.
    QString recipientList(int count) const;

private:
    QStringList mRecipients;
    QString mSubject;
};

class OVLiDiskSummaryView : public OVLSummaryView {
    Q_OBJECT
public:
    OVLiDiskSummaryView(const QString &username, const QString &path, QWidget *parent = nullptr);
    QString summaryText() const override;
    float minTruncatableWidth() const override;

private:
    QString mUsername;
    QString mPath;
};

class OVLServerSummaryView : public OVLSummaryView {
    Q_OBJECT
public:
    // port 0: none; a null share or path: none.
    OVLServerSummaryView(const QString &host, const QString &username, const QString &share, uint16_t port,
                         const QString &protocol, const QString &path, QWidget *parent = nullptr);
    QString summaryText() const override;
    float minTruncatableWidth() const override;

private:
    QString mHost;
    QString mUsername;
    int32_t mPort;
    QString mShare;
    QString mProtocol;
    QString mPath;
};

// Shows the path that a model object holds and follows its changes. The model is any QObject
// with a notify signal for the key (the panels' exporter proxy and its "path").
class OVLPathObserverView : public OVLSummaryView {
    Q_OBJECT
public:
    explicit OVLPathObserverView(QWidget *parent = nullptr);
    // Stops following the previous model; reads the value through `read` on every change
    // signal `changed` of the model.
    template <class Model, class Signal, class Reader>
    void observeKeyPath(const QString &keyPath, Model *model, Signal changed, Reader read)
    {
        QObject::disconnect(mConnection);
        mKeyPath = keyPath;
        mModel = model;
        if (!model) {
            setPath(QString());
            return;
        }
        mConnection = connect(model, changed, this, [this, model, read] { setPath(read(*model)); });
        setPath(read(*model));
    }
    QString path() const { return mPath; }
    // A null path is kept as the empty one.
    void setPath(const QString &path);
    QString keyPath() const { return mKeyPath; }
    QString summaryText() const override { return _truncatedPath(mPath); }

private:
    QPointer<QObject> mModel;
    QString mKeyPath;
    QString mPath = QStringLiteral("");
    QMetaObject::Connection mConnection;
};

// The format with each "%@" or "%d" replaced by the next value, left to right; values are put in
// as they stand (a "%@" inside one stays).
QString OVLFormatObjects(const QString &format, const QStringList &values);

// Installs the exporters' summary-view factory: each exporter is shown by the view of its kind.
void OVLInstallSummaryViewFactory();
