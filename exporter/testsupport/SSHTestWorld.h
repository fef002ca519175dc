#pragma once
// The private sshd set of an exporter test executable: made by the first test that asks, shared
// by the rest, gone at the end of the run while the application object still exists.
#include "SSHTestServer.h"

#include <gtest/gtest.h>

namespace exporter_test {

using World = SSHWorld;

inline World *gWorld = nullptr;

inline World &world()
{
    if (!gWorld)
        gWorld = new World;
    return *gWorld;
}

class WorldCleanUp : public ::testing::Environment {
public:
    void TearDown() override
    {
        delete gWorld;
        gWorld = nullptr;
    }
};
[[maybe_unused]] inline const auto *gCleanUp = ::testing::AddGlobalTestEnvironment(new WorldCleanUp);

} // namespace exporter_test
