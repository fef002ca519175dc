#pragma once
// The alias data of a file reference: our own record of a file's device, inode, type, last path
// and volume mount point, from which the file is found again after a rename or move, also in
// another process and after a restart. Read from stored archives, so decoding trusts nothing.
#include "FileIdentity.h"

#include <QByteArray>

#include <optional>

struct AliasRecord {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t type = 0;      // S_IFMT bits
    QByteArray path;        // absolute
    QByteArray volumePath;  // mount point of the volume at recording time; may be empty
    // Birth time in nanoseconds since 1970; 0 when the file system keeps none (or the record
    // predates it). Inode numbers are reused once a file is gone: the birth time tells a new
    // file under the old number from the recorded one.
    uint64_t birthNanos = 0;

    // The record of an identity; nullopt when its path cannot be worked out.
    static std::optional<AliasRecord> fromIdentity(const FileIdentity &identity);

    QByteArray encode() const;
    // Nullopt for anything that is not a well-formed record.
    static std::optional<AliasRecord> decode(const QByteArray &data);

    // The birth time of what stands at the path, 0 when unknown.
    static uint64_t birthNanosAt(const QByteArray &path);

    // Finds the file: at the recorded path when the identity still matches there; else by a
    // bounded search for the identity near the recorded folder (a volume renumbered since, as
    // after a restart, is recognised by its mount point); else whatever of the same type now
    // stands at the recorded path. -43 when nothing is found.
    FileIdentity resolve(OSStatus *status) const;

    // Directory entries a resolution examines at most.
    static constexpr int kSearchBudget = 20000;
};
