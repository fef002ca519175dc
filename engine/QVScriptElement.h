#pragma once
// Base of every object exposed to scripting as an element of another object. It keeps its place
// in its container and a process-unique identifier, and builds the object specifier a script uses
// to refer to it. Specifiers are plain values; the scripting layer resolves them.
// Main thread only (scripting).
#include <QString>

#include <memory>
#include <optional>

// How a script refers to an object: a chain of specifiers ending at the application (a null
// container specifier).
struct QVObjectSpecifier {
    enum class Kind {
        Property,  // the container's value for key
        Index,     // element `index` of the container's elements under key
        Name,      // the element named `name` (subclasses)
        UniqueID,  // the element with identifier `uniqueID` (subclasses)
    };

    Kind kind = Kind::Property;
    QString containerClassDescription; // the container's scripting class (index, name, ID kinds)
    std::shared_ptr<const QVObjectSpecifier> containerSpecifier; // null: the application
    QString key;
    int index = 0;
    QString name;
    QString uniqueID;

    friend bool operator==(const QVObjectSpecifier &a, const QVObjectSpecifier &b);
};

// What an element's container must answer. Any object that holds scripting elements implements it.
class QVScriptContainer {
public:
    virtual ~QVScriptContainer() = default;
    // The container's own specifier; null for the application (the top of every chain).
    virtual std::shared_ptr<const QVObjectSpecifier> objectSpecifier() const = 0;
    // The container's scripting class name.
    virtual QString classDescription() const = 0;
};

class QVScriptElement {
public:
    // Gets the next identifier of the process.
    QVScriptElement();
    virtual ~QVScriptElement() = default;

    // "QVS-<process id>-<counter>"; the counter starts at 0 and grows by one per call.
    static QString nextUniqueID();

    QString uniqueID() const { return mUniqueID; }
    void setUniqueID(const QString &uniqueID) { mUniqueID = uniqueID; }
    // No value: the element is not addressed by index.
    std::optional<int> index() const { return mIndex; }
    void setIndex(std::optional<int> index) { mIndex = index; }

    QVScriptContainer *container() const { return mContainer; }
    QString key() const { return mKey; }
    // The container is not owned: its owner clears it (setContainer(nullptr, {})) before it dies.
    void setContainer(QVScriptContainer *container, const QString &key);

    // Null without a container or key; an index specifier when an index is set; otherwise a
    // property specifier. Subclasses may build name or identifier specifiers instead.
    virtual std::shared_ptr<const QVObjectSpecifier> objectSpecifier() const;

protected:
    QVScriptContainer *mContainer = nullptr;
    QString mKey;
    QString mUniqueID;
    std::optional<int> mIndex;
};
