#pragma once
// The frame of a handler program: reads the one request from standard input, answers it with
// the given function and writes the reply to standard output.
#include "OVLHandlerRunner.h"

#include <QFile>

#include <cstdio>
#include <functional>

// Fills *result, or *errorNumber and *message; returns whether it succeeded.
using OVLHandlerFunction =
    std::function<bool(const QString &handler, const QVariantList &arguments, QVariant *result, int *errorNumber,
                       QString *message)>;

inline int OVLHandlerMain(const OVLHandlerFunction &answer)
{
    QFile in;
    in.open(stdin, QIODevice::ReadOnly);
    const QByteArray request = in.read(16 * 1024 * 1024);
    QString handler;
    QVariantList arguments;
    QByteArray reply;
    if (!OVLHandlerRunner::decodeRequest(request, &handler, &arguments)) {
        reply = OVLHandlerRunner::encodeError(-1708, QStringLiteral("The request could not be read."));
    } else {
        QVariant result;
        int number = kOVLHandlerFailed;
        QString message;
        reply = answer(handler, arguments, &result, &number, &message) ? OVLHandlerRunner::encodeResult(result)
                                                                       : OVLHandlerRunner::encodeError(number, message);
    }
    QFile out;
    out.open(stdout, QIODevice::WriteOnly);
    out.write(reply);
    out.flush();
    return 0;
}
