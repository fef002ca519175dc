#pragma once
// The e-mail destination's exporter: has the user's mail client open a new message with the
// files attached, addressed and titled as chosen; the user sends it from the client. The client
// is driven by the handler program for its desktop id in "Mail Scripts" (the generic "Mail",
// which runs xdg-email, when it has none), called with "createMessage" and four arguments:
// attachment paths, recipients, subject and body.
//
// Files renamed by the delegate are attached as copies in a private (0700) temporary folder. Mail
// clients read attachments after xdg-email has returned, and a compose window may stay open after
// the program has quit, so after a successful export the folder stays until a start of the
// program a day or more later (removeOldAttachments); after a failure it goes at once.
#include "OVLExporter.h"

#include <QStringList>

class OVLEmailExporter : public OVLExporter {
public:
    static inline const QString kClassName = QStringLiteral("OVLEmailExporter");
    QString className() const override { return kClassName; }

    QStringList recipients() const { return mRecipients; }
    void setRecipients(const QStringList &recipients) { mRecipients = recipients; }
    QString subject() const { return mSubject; }
    void setSubject(const QString &subject) { mSubject = subject; }
    QString body() const { return mBody; }
    void setBody(const QString &body) { mBody = body; }

    bool initWithDictionary(const QVariantMap &dictionary, plat::Error *error = nullptr) override;
    QVariantMap encodeAsDictionary() const override;
    bool isEqualToExporter(const OVLExporter &other) const override;
    QVariant valueForKey(const QString &key) const override;
    bool setValueForKey(const QVariant &value, const QString &key) override;

    // Returns at once; the mail client is told on a thread of the exporter's own.
    bool exportFiles(plat::Error *error = nullptr) override;
    // The whole export after preparation. Runs on the export's worker thread.
    void _synchronousExport();
    float progress() const override;
    QString suggestedName() const override;
    QString description() const override;
    QString longDescription() const override;
    OVLExportDestination *destination() const override;

    // "no recipients", the one address, or the first followed by ", ...".
    static QString recipientsDescription(const QStringList &recipients);

    // The desktop id (without ".desktop") of the preferred mail client; empty when none is set or
    // the id is not one plain file name.
    static QString preferredMailClient();
    // The client in an answer of `xdg-mime query default`; empty for none or a bad id.
    static QString mailClientForQueryAnswer(const QByteArray &answer);
    // The handler program for the preferred client, or the generic "Mail"; empty when neither
    // is installed.
    static QString mailScriptPath();

    // The folders this process made for mail clients, and their removal.
    static void removeRetainedFolders();
    static QStringList retainedFolders();
    // Where the folders for mail clients are kept (a private folder of this user, never a link);
    // empty when there is no such place.
    static QString attachmentsFolder();
    // Removes what the attachments folder holds that is a day old or more. The program calls it
    // as it starts.
    static void removeOldAttachments();

protected:
    void copySettingsTo(OVLExporter &copy) const override;
    Ptr makeEmpty() const override { return OVLExporter::make<OVLEmailExporter>(); }

private:
    QStringList mRecipients;
    QString mSubject;
    QString mBody;
};

// Registers the class by name (history and shortcuts restore it). Any number of calls.
void OVLEmailExporterRegister();
