#pragma once
// The recorder window's format menu: the stored and the user's presets with the one the session
// records by checked, and "Custom..." carrying settings that match none of them. Choosing an
// item hands its settings to the window. Owned by the window, which builds the menu and forwards
// here. Main thread only.
#include "QVSession.h"

#include <QVariantList>
#include <QVariantMap>

#include <functional>

class QAction;
class QMenu;
class QObject;

class QVControllerFormatMenu {
public:
    // What the menu needs of the window: the session whose format it shows, taking a chosen
    // format, and showing the preferences' format details.
    struct Owner {
        std::function<QVSession::Ptr()> session;
        std::function<void(const QVariantMap &settings)> useSettings;
        std::function<void()> showSettings;
    };

    // context: the items' handlers end with it.
    QVControllerFormatMenu(QObject &context, Owner owner) : mContext(context), mOwner(std::move(owner)) {}
    QVControllerFormatMenu(const QVControllerFormatMenu &) = delete;
    QVControllerFormatMenu &operator=(const QVControllerFormatMenu &) = delete;

    // The window's menu, not owned; null until the window has made it.
    void setMenu(QMenu *menu) { mMenu = menu; }
    QMenu *menu() const { return mMenu; }
    void setPresets(const QVariantList &presets, const QVariantList &customPresets);
    // Refills the menu from the presets and the session's settings.
    void update();
    void changeFormat(QAction *item);
    void customFormat(QAction *item);

private:
    void addPresets(const QVariantList &presets, const QVariantMap &recordSettings, bool &matched);
    void updateCustomItem(const QVariantMap &recordSettings, bool matched);

    QObject &mContext;
    Owner mOwner;
    QMenu *mMenu = nullptr;
    QVariantList mPresets;
    QVariantList mCustomPresets;
    QVariantMap mCustomSettings;
    QAction *mCustomItem = nullptr;
};
