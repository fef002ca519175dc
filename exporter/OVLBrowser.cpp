#include "OVLBrowser.h"

#include "OVLIdleConnectionPool.h"

#include <algorithm>

OVLBrowser::OVLBrowser(OVLServerConnection::Ptr connection) : mConnection(std::move(connection)) {}

OVLBrowser::~OVLBrowser()
{
    close();
}

QString OVLBrowser::homeDir() const
{
    return mConnection ? mConnection->homeDirectory() : QString();
}

std::shared_ptr<OVLDirectoryListing> OVLBrowser::contentsOfDirectory(const QString &path)
{
    if (!mConnection)
        return nullptr;
    // A browse shows the server as it is now: a pooled connection's cache may be minutes old.
    mConnection->forgetListings();
    mConnection->setLastError(OVLExportError());
    std::shared_ptr<OVLDirectoryListing> listing = mConnection->contentsOfDirectory(path);
    if (!listing)
        return nullptr;
    // The walk to the home folder a transport answers for a folder it cannot list stands in for
    // one the server will not show; after a time-out or a lost connection it would pass for the
    // folder's contents (one entry).
    const OVLExportError error = mConnection->lastError();
    if (!error.isNull() && error.domain() == OVLExportErrorDomain &&
        (error.code() == kOVLExportErrorTimedOut || error.code() == kOVLExportErrorDisconnected ||
         error.code() == kOVLExportErrorIO))
        return nullptr;
    auto sorted = std::make_shared<OVLDirectoryListing>(*listing);
    std::stable_sort(sorted->begin(), sorted->end(),
                     [](const OVLDirectoryEntry::Ptr &a, const OVLDirectoryEntry::Ptr &b) { return a->compare(*b) < 0; });
    return sorted;
}

bool OVLBrowser::makeDirectoryAtPath(const QString &path)
{
    return mConnection && mConnection->makeDirectoryAtPath(path);
}

OVLExportError OVLBrowser::lastError() const
{
    return mConnection ? mConnection->lastError() : OVLExportError();
}

void OVLBrowser::close()
{
    if (!mConnection)
        return;
    if (!OVLIdleConnectionPool::defaultPool().addConnection(mConnection))
        mConnection->disconnect();
    mConnection.reset();
}
