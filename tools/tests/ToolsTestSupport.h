#pragma once
// Helpers of the tools library's tests.
#include "TestSupport.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace tools::test {

// Runs a python3 program with the arguments; its standard output, or a failed test.
inline QByteArray python(const char *program, const QStringList &arguments = {})
{
    QByteArray out;
    const bool ok = plat::test::runTool("python3", QStringList{"-c", program} + arguments, &out);
    EXPECT_TRUE(ok) << program;
    return out;
}

inline QString writeScratch(const QByteArray &bytes, const char *name = "data.bin")
{
    const QString path = plat::test::scratchDir() + "/" + name;
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

inline std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

} // namespace tools::test
