#pragma once
// The recorder window's format menu: the stored and the user's presets with the one the session
// records by checked, and "Custom..." carrying settings that match none of them. Choosing an
// item sets the session's format. Owned by the window, which forwards here; the items' handlers
// hold the window. Main thread only.
#include <QVariantList>
#include <QVariantMap>

class QAction;
class QVController;

class QVControllerFormatMenu {
public:
    explicit QVControllerFormatMenu(QVController &window) : d(window) {}
    QVControllerFormatMenu(const QVControllerFormatMenu &) = delete;
    QVControllerFormatMenu &operator=(const QVControllerFormatMenu &) = delete;

    void setPresets(const QVariantList &presets, const QVariantList &customPresets);
    // Refills the window's menu from the presets and the session's settings.
    void update();
    void changeFormat(QAction *item);
    void customFormat(QAction *item);

private:
    void addPresets(const QVariantList &presets, const QVariantMap &recordSettings, bool &matched);
    void updateCustomItem(const QVariantMap &recordSettings, bool matched);

    QVController &d;
    QVariantList mPresets;
    QVariantList mCustomPresets;
    QVariantMap mCustomSettings;
    QAction *mCustomItem = nullptr;
};
