#pragma once
// Status codes of the portable tools library. Every status is a signed 32-bit value: 0 is
// success, platform codes pass through where a function says so, the library's own are below.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kToolsNoErr = 0,
    kToolsGeneralErr = -7000,      // a platform call failed; an inconsistent pool
    kToolsRegExpErr = -7001,       // a regular expression cannot be compiled or searched
    kToolsParamErr = -7002,        // locked handle, range beyond the end, bad key, malformed data
    kToolsUnsupportedErr = -7003,  // unrecognised format, a facility this system lacks
    kToolsMemoryErr = -7004,       // out of memory or another resource
    kToolsDuplicateKeyErr = -7006, // key already present in a unique hash table
    kToolsEncodingErr = -7009,     // text encoding unknown or unsupported for the operation
    kToolsOpenTransportErr = -7101,

    // Platform codes the critical regions and blocks pass through.
    kToolsPlatformParamErr = -50,
    kToolsPlatformMemFullErr = -108,
    kMPTimeoutErr = -29296,
    kMPInsufficientResourcesErr = -29298,
};

#ifdef __cplusplus
}
#endif
