/*
 * Gives each test its own simulated phone, kept in a folder, and installs a simulator as the
 * process-wide backend. makePhone adds a phone record on top of the device, and TearDown gives
 * back the record, the device and the overrides. Tests can look at the phone's files from outside
 * through the local helpers.
 */
#pragma once
// A simulated phone in a scratch folder with the folders and lock file a real one has, made the
// current device backend for the test.
#include "KBDYDynel.h"
#include "KBDYPhoneInternal.h"
#include "KBDYSimulatedDevice.h"
#include "KBDYTestSeams.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <gtest/gtest.h>

class PhoneFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = plat::test::scratchDir() + QStringLiteral("/phone-") + QUuid::createUuid().toString(QUuid::Id128);
        device = KBDYSimulatedDevice::create(root);
        QDir().mkpath(root + QStringLiteral("/iTunes_Control/Ringtones"));
        QDir().mkpath(root + QStringLiteral("/iTunes_Control/iTunes"));
        writeLocal(QStringLiteral("/com.apple.itunes.lock_sync"), {});
        simulator = std::make_shared<KBDYSimulator>();
        KBDYDeviceSetBackend(simulator);
        KBDYErrorClear();
    }
    void TearDown() override
    {
        // Null unless the test called makePhone.
        if (phone)
            KBDYPhoneRelease(phone);
        AMDeviceRelease(device);
        // The backend and the retry sleep are process-wide and would otherwise carry over into the
        // next test.
        KBDYDeviceSetBackend(nullptr);
        KBDYSetSyncRetrySleep(nullptr);
    }

    // Call it once per test: TearDown releases only the record stored last.
    KBDYPhoneRef makePhone()
    {
        phone = KBDYPhoneWithDevice(device);
        return phone;
    }

    // Files of the phone, seen from the computer.
    QString local(const QString &phonePath) const { return root + phonePath; }
    void writeLocal(const QString &phonePath, const QByteArray &data) const
    {
        QFile f(local(phonePath));
        // A failed assertion returns from this helper only; the calling test runs on.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
    }
    QByteArray readLocal(const QString &phonePath) const
    {
        QFile f(local(phonePath));
        // A file that cannot be opened reads like an empty one.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QString root;
    KBDYSimulatedDevice *device = nullptr;
    std::shared_ptr<KBDYSimulator> simulator;
    KBDYPhoneRef phone = nullptr;
};
