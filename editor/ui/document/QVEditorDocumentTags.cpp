/*
 * Reads and changes the tags of the document's engine and keeps the genre pop-up in step with
 * them. A choice in the pop-up goes through setTags, which registers the undo, changes the engine
 * and emits the document's changed signal; that signal refills the pop-up, so undo and redo
 * refresh it by the same path. The genre names come from a property list and are held twice, in
 * file order and sorted.
 */
#include "QVEditorDocumentTags.h"

#include "OVLAudioFileEditor.h"
#include "QVAudioFileEditor.h"

#include "LocalizedString.h"
#include "PropertyList.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QStandardPaths>

#include <algorithm>

QVEditorDocumentTags::QVEditorDocumentTags(QVAudioFileEditor &document) : mDocument(document)
{
    loadGenres();
}

QVariantMap QVEditorDocumentTags::tags() const
{
    const auto &engine = mDocument.audioFileEditor();
    return engine ? engine->tags() : QVariantMap();
}

void QVEditorDocumentTags::setTags(const QVariantMap &tags)
{
    const auto &engine = mDocument.audioFileEditor();
    if (!engine || engine->tags() == tags)
        return;
    // The old tags must be captured before the engine gets the new ones. Undoing calls setTags
    // again, which registers the opposite change, and that is what makes redo work. Without an
    // undo manager the change still happens, but cannot be undone.
    if (const auto &undo = engine->undoManager())
        undo->registerUndo([this, previous = engine->tags()] { setTags(previous); }, &mDocument);
    engine->setTags(tags);
    emit mDocument.changed(QStringLiteral("tags"));
    // The ordered list can contain the current genre, so a change of tags can change the list as
    // well.
    emit mDocument.changed(QStringLiteral("orderedGenres"));
}

const QStringList &QVEditorDocumentTags::genreTable()
{
    // Indices 0 to 79 of the ID3v1 genre table, spelled as that table spells them.
    static const QStringList table = {
        "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz", "Metal",
        "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno", "Industrial",
        "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop", "Vocal",
        "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel",
        "Noise", "AlternRock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop", "Instrumental Rock",
        "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream",
        "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk", "Jungle",
        "Native American", "Cabaret", "New Wave", "Psychadelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal",
        "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock"};
    return table;
}

QStringList QVEditorDocumentTags::genresFromResource(const QString &path)
{
    QStringList out;
    const QVariant list = plat::readPropertyListFile(path);
    if (list.typeId() != QMetaType::QVariantList)
        return out;
    for (const QVariant &v : list.toList())
        if (v.typeId() == QMetaType::QString)
            out << v.toString();
    return out;
}

void QVEditorDocumentTags::loadGenres(const QString &path)
{
    mGenres = genresFromResource(path.isEmpty() ? plat::resourcePath(QStringLiteral("quavix-studio"),
                                                                     QStringLiteral("genres.plist"))
                                                : path);
    mOrderedGenres = mGenres;
    // QString compares by character code, so capitals sort before small letters: "AlternRock"
    // comes before "Alternative".
    std::sort(mOrderedGenres.begin(), mOrderedGenres.end());
}

QStringList QVEditorDocumentTags::orderedGenres() const
{
    QStringList out = mOrderedGenres;
    const QVariant genre = tags().value(QStringLiteral("genre"));
    if (genre.typeId() == QMetaType::QString) {
        const QString name = genre.toString();
        if (!name.isEmpty() && !out.contains(name)) {
            // Added to the copy only, so the name is gone again once the tags hold another genre.
            // "Zydeco" makes 81 names out of 80.
            out << name;
            std::sort(out.begin(), out.end());
        }
    }
    return out;
}

void QVEditorDocumentTags::bindGenrePopUp(QComboBox *popUp, QAbstractButton *opener)
{
    mGenrePopUp = popUp;
    if (!popUp)
        return;
    // The activated signal comes from a user's choice, not from setCurrentIndex, so refilling the
    // pop-up does not write tags back.
    QObject::connect(popUp, &QComboBox::activated, &mDocument, [this](int index) {
        // Starts from the current tags so that the other entries survive the change of genre.
        QVariantMap t = tags();
        t.insert(QStringLiteral("genre"), mGenrePopUp->itemText(index));
        setTags(t);
    });
    QObject::connect(&mDocument, &QVAudioFileEditor::changed, &mDocument, [this](const QString &key) {
        if (key == QLatin1String("orderedGenres") || key == QLatin1String("tags"))
            updateGenrePopUp();
    });
    updateGenrePopUp();
    if (opener)
        QObject::connect(opener, &QAbstractButton::pressed, popUp, [this] { popUpGenreMenu(); });
}

void QVEditorDocumentTags::updateGenrePopUp()
{
    if (!mGenrePopUp)
        return;
    // Clearing and refilling would otherwise announce index changes that no user made.
    const QSignalBlocker block(mGenrePopUp);
    mGenrePopUp->clear();
    mGenrePopUp->addItems(orderedGenres());
    const QVariant genre = tags().value(QStringLiteral("genre"));
    // An index of -1 leaves nothing chosen; findText also gives it for a name that is not in the
    // list.
    mGenrePopUp->setCurrentIndex(genre.typeId() == QMetaType::QString ? mGenrePopUp->findText(genre.toString()) : -1);
}

void QVEditorDocumentTags::popUpGenreMenu()
{
    if (mGenrePopUp)
        mGenrePopUp->showPopup();
}

bool QVEditorDocumentTags::writeGenresFileToDesktop()
{
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (desktop.isEmpty())
        return false;
    QVariantList list;
    for (const QString &name : genreTable())
        list << name;
    return plat::writePropertyListFile(QDir(desktop).filePath(QStringLiteral("genres.plist")), list,
                                       plat::PlistFormat::XML);
}
