#pragma once
// Fills a host list (the server panel's host field) with the services of the given types that
// the network's service discovery finds: Avahi's service browsers on the system bus, one type at
// a time, each name once, "name.domain". Main thread.
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>

class QComboBox;
class QDBusMessage;

class OVLBonjourController : public QObject {
    Q_OBJECT
public:
    explicit OVLBonjourController(QComboBox *servicesList, QObject *parent = nullptr);
    ~OVLBonjourController() override;

    // Abandons the running search, empties the list and searches the types in order ("ftp" is
    // looked for as "_ftp._tcp").
    void setServices(const QStringList &types);
    QString currentType() const { return mCurrentType; }
    QStringList remainingTypes() const { return mServiceNames; }

    // What the browser reports for the current type.
    void didFindService(const QString &name, const QString &domain);
    // No more results are coming for the current type (or its search failed): the next type.
    void didFinishType();

signals:
    void searchFinished();

private slots:
    void itemNew(const QDBusMessage &message);
    void allForNow(const QDBusMessage &message);
    void failure(const QDBusMessage &message);

private:
    void stopBrowser();
    void browserEnded(const QString &path);
    void searchNextType();
    void updateVisibleItems();

    QString mBrowser; // the Avahi browser's object path; empty when none
    QSet<QString> mEarlyEnds;
    QPointer<QComboBox> mServicesList;
    QStringList mServiceNames;
    QString mCurrentType;
    bool mSearching = false;
    uint64_t mSearch = 0;
};
