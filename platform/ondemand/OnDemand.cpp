/*
 * Opens shared libraries and finds addresses in them for the loaders' tables. Both functions
 * either return a non-null pointer or print the dynamic loader's reason and abort, so callers use
 * the result unchecked.
 */
#include "OnDemand.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace plat::ondemand {

void *openLibrary(const char *soname)
{
    // RTLD_NOW resolves the library's undefined functions here, so a broken installation shows at
    // the opening and not in the middle of a later call. RTLD_LOCAL keeps its symbols, and those
    // of the libraries it brings in, from being used to resolve objects loaded later. The handle
    // is not closed again, which keeps the addresses in the tables valid until the program ends.
    void *handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "quavix: cannot load %s: %s\n", soname, dlerror());
        std::abort();
    }
    return handle;
}

void *lookUpSymbol(void *library, const char *soname, const char *name)
{
    // The search covers the library behind the handle and its dependencies. A null address counts
    // as missing, since a table entry is called, or for data read, without a further check.
    void *address = dlsym(library, name);
    if (!address) {
        std::fprintf(stderr, "quavix: %s lacks %s: %s\n", soname, name, dlerror());
        std::abort();
    }
    return address;
}

} // namespace plat::ondemand
