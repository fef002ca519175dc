#pragma once
// What the engine's suites share: a private configuration, and a recording whose every frame
// names itself.
#include "TestSupport.h"

#include <QDir>
#include <QString>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

namespace editortest {

// Fade defaults come from the user's defaults: keep them out of the tests.
inline void privateConfig()
{
    static const bool once = [] {
        qputenv("XDG_CONFIG_HOME", QDir(plat::test::scratchDir()).filePath("config").toUtf8());
        return true;
    }();
    (void)once;
}

constexpr int kPositionFrames = 20000;

// Frame f holds f on the left and -f - 1 on the right (16-bit), so every frame read, played or
// cut can be checked exactly.

inline QString positionWav(int frames = kPositionFrames)
{
    static std::map<int, QString> made;
    if (auto it = made.find(frames); it != made.end())
        return it->second;
    std::vector<int16_t> samples;
    for (int f = 0; f < frames; ++f) {
        samples.push_back(int16_t(f));
        samples.push_back(int16_t(-f - 1));
    }
    const QString path = plat::test::scratchDir() + QStringLiteral("/positions-%1.wav").arg(frames);
    EXPECT_TRUE(plat::test::writeWav16(path, 44100, 2, samples));
    return made[frames] = path;
}

inline int frameOf(float left) { return int(std::lround(double(left) * 32768.0)); }

} // namespace editortest
