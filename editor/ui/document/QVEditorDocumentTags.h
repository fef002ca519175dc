#pragma once
// The editor document's tags and genre list: the engine's tags, each change one undo step, the
// genre table, and the sorted list the tags pane's genre pop-up offers. Owned by the document;
// main thread only.
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

class QAbstractButton;
class QComboBox;
class QVAudioFileEditor;

class QVEditorDocumentTags {
public:
    // Reads the document's engine and announces "tags" and "orderedGenres" through its changed
    // signal. Loads the bundled genre list.
    explicit QVEditorDocumentTags(QVAudioFileEditor &document);

    QVariantMap tags() const;
    // Undoable; the same tags again change nothing.
    void setTags(const QVariantMap &tags);
    // The 80 names of the genre table, as the resource holds them.
    static const QStringList &genreTable();
    // The names in a property-list array file; none for anything else.
    static QStringList genresFromResource(const QString &path);
    // From the bundled resource unless a path is given.
    void loadGenres(const QString &path = QString());
    const QStringList &genres() const { return mGenres; }
    // Sorted, with the tags' genre added when the table lacks it.
    QStringList orderedGenres() const;
    // The pop-up follows the tags and a choice in it sets the genre; a press on opener (the
    // invisible button beside it) opens it.
    void bindGenrePopUp(QComboBox *popUp, QAbstractButton *opener);
    void popUpGenreMenu();
    // Developer command: writes the table to "genres.plist" in the desktop folder.
    static bool writeGenresFileToDesktop();

private:
    void updateGenrePopUp();

    QVAudioFileEditor &mDocument;
    QStringList mGenres, mOrderedGenres;
    QPointer<QComboBox> mGenrePopUp;
};
