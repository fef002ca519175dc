/*
 * Names scripting elements by their place in a container and compares such names. objectSpecifier
 * describes one step, by property or by index, and asks the container for its own specifier, so
 * the chain builds itself up to the application. Elements also get an identifier unique across the
 * process when they are made.
 */
#include "QVScriptElement.h"

#include <atomic>

#include <unistd.h>

bool operator==(const QVObjectSpecifier &a, const QVObjectSpecifier &b)
{
    if (a.kind != b.kind || a.containerClassDescription != b.containerClassDescription ||
        a.key != b.key || a.index != b.index || a.name != b.name || a.uniqueID != b.uniqueID)
        return false;
    // If either container is missing, this compares pointers, so it holds only when both are null;
    // otherwise the comparison recurses up the chain.
    if (!a.containerSpecifier || !b.containerSpecifier)
        return a.containerSpecifier == b.containerSpecifier;
    return *a.containerSpecifier == *b.containerSpecifier;
}

QVScriptElement::QVScriptElement() : mUniqueID(nextUniqueID()) {}

QString QVScriptElement::nextUniqueID()
{
    static const int pid = int(getpid());
    // Scripting runs on the main thread; the atomic only keeps stray callers from sharing an ID.
    static std::atomic<int> counter{0};
    return QStringLiteral("QVS-%1-%2").arg(pid).arg(counter.fetch_add(1));
}

void QVScriptElement::setContainer(QVScriptContainer *container, const QString &key)
{
    mContainer = container;
    mKey = key;
}

std::shared_ptr<const QVObjectSpecifier> QVScriptElement::objectSpecifier() const
{
    if (!mContainer || mKey.isEmpty())
        return nullptr;
    auto specifier = std::make_shared<QVObjectSpecifier>();
    specifier->containerSpecifier = mContainer->objectSpecifier();
    specifier->key = mKey;
    if (mIndex) {
        specifier->kind = QVObjectSpecifier::Kind::Index;
        specifier->containerClassDescription = mContainer->classDescription();
        specifier->index = *mIndex;
    } else {
        specifier->kind = QVObjectSpecifier::Kind::Property;
    }
    return specifier;
}
