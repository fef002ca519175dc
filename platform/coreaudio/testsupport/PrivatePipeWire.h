#pragma once
// A PipeWire of the test's own with its session manager (WirePlumber) and its PulseAudio server
// (pipewire-pulse), as current desktops run them: runtime, state and configuration folders and a
// session bus of their own, so that nothing of it meets the PulseAudio daemon of
// scripts/start-services, the user's files or another test's PipeWire.
#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <chrono>
#include <memory>
#include <vector>

namespace devtest {

class PrivatePipeWire {
public:
    PrivatePipeWire()
    {
        using namespace std::chrono_literals;
        mDir = plat::test::scratchDir() + QStringLiteral("/pipewire");
        const QString run = mDir + QStringLiteral("/run");
        for (const char *sub : {"/run", "/home", "/config", "/state", "/data"})
            QDir().mkpath(mDir + QLatin1String(sub));
        QFile::setPermissions(run, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        mEnv = QProcessEnvironment::systemEnvironment();
        for (const char *key : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_CLIENTCONFIG",
                                "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY"})
            mEnv.remove(QLatin1String(key));
        mEnv.insert(QStringLiteral("XDG_RUNTIME_DIR"), run);
        mEnv.insert(QStringLiteral("HOME"), mDir + QStringLiteral("/home"));
        mEnv.insert(QStringLiteral("XDG_CONFIG_HOME"), mDir + QStringLiteral("/config"));
        mEnv.insert(QStringLiteral("XDG_STATE_HOME"), mDir + QStringLiteral("/state"));
        mEnv.insert(QStringLiteral("XDG_DATA_HOME"), mDir + QStringLiteral("/data"));
        // WirePlumber ends at once without a session bus.
        mEnv.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + run + QStringLiteral("/bus"));

        if (!start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                    QStringLiteral("--address=unix:path=") + run + QStringLiteral("/bus")},
                   [&] { return QFileInfo::exists(run + QStringLiteral("/bus")); }) ||
            !start(QStringLiteral("pipewire"), {}, [&] { return QFileInfo::exists(run + QStringLiteral("/pipewire-0")); }) ||
            !start(QStringLiteral("wireplumber"), {}, [] { return true; }) ||
            !start(QStringLiteral("pipewire-pulse"), {}, [&] { return pactl({QStringLiteral("info")}); }))
            return;
        mOk = true;
    }
    PrivatePipeWire(const PrivatePipeWire &) = delete;
    PrivatePipeWire &operator=(const PrivatePipeWire &) = delete;
    ~PrivatePipeWire()
    {
        // Clients first, the bus last.
        for (auto it = mProcesses.rbegin(); it != mProcesses.rend(); ++it) {
            (*it)->terminate();
            if (!(*it)->waitForFinished(5000)) {
                (*it)->kill();
                (*it)->waitForFinished(5000);
            }
        }
    }

    bool ok() const { return mOk; }
    // What went wrong when !ok().
    QString why() const { return mWhy; }
    // The PulseAudio server address of it.
    QString pulseServer() const { return QStringLiteral("unix:") + mDir + QStringLiteral("/run/pulse/native"); }
    // The environment its clients run in (PipeWire's own clients find it through XDG_RUNTIME_DIR).
    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment env = mEnv;
        env.insert(QStringLiteral("PULSE_SERVER"), pulseServer());
        return env;
    }
    // Runs pactl against it; true when it exited 0.
    bool pactl(const QStringList &arguments, QByteArray *output = nullptr) const
    {
        QProcess p;
        p.setProcessEnvironment(clientEnvironment());
        p.start(QStringLiteral("pactl"), arguments);
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished();
            return false;
        }
        if (output)
            *output = p.readAllStandardOutput();
        return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
    // Starts a program as its client; the object ends it.
    QProcess *startClient(const QString &program, const QStringList &arguments)
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(clientEnvironment());
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->setStandardOutputFile(QProcess::nullDevice());
        p->start(program, arguments);
        if (!p->waitForStarted(30000))
            return nullptr;
        mProcesses.push_back(std::move(p));
        return mProcesses.back().get();
    }

private:
    template <class Ready>
    bool start(const QString &program, const QStringList &arguments, Ready ready)
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(mEnv);
        p->setStandardOutputFile(mDir + QStringLiteral("/") + program + QStringLiteral(".log"));
        p->setStandardErrorFile(mDir + QStringLiteral("/") + program + QStringLiteral(".log"), QIODevice::Append);
        p->start(program, arguments);
        if (!p->waitForStarted(30000)) {
            mWhy = program + QStringLiteral(" does not start: ") + p->errorString();
            return false;
        }
        QProcess *raw = p.get();
        mProcesses.push_back(std::move(p));
        if (!plat::test::runUntil([&] { return raw->state() != QProcess::Running || ready(); },
                                  std::chrono::milliseconds(60000)) ||
            raw->state() != QProcess::Running) {
            mWhy = program + QStringLiteral(" did not come up (see ") + mDir + QStringLiteral(")");
            return false;
        }
        return true;
    }

    QString mDir, mWhy;
    QProcessEnvironment mEnv;
    std::vector<std::unique_ptr<QProcess>> mProcesses;
    bool mOk = false;
};

// Points this process's PulseAudio clients made from now on at another server, for the life of
// the object.
class PulseServerScope {
public:
    explicit PulseServerScope(const QString &server) : mOld(qgetenv("PULSE_SERVER")), mHad(qEnvironmentVariableIsSet("PULSE_SERVER"))
    {
        qputenv("PULSE_SERVER", server.toUtf8());
    }
    ~PulseServerScope()
    {
        if (mHad)
            qputenv("PULSE_SERVER", mOld);
        else
            qunsetenv("PULSE_SERVER");
    }
    PulseServerScope(const PulseServerScope &) = delete;
    PulseServerScope &operator=(const PulseServerScope &) = delete;

private:
    QByteArray mOld;
    bool mHad;
};

} // namespace devtest
