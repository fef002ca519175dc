#pragma once
// Libraries opened when first called rather than at start: each brings in shared objects whose
// loading and relocation would otherwise cost every start of the program, though most sessions
// never call them. The functions we call forward to the real ones (the *Loader.cpp files), all of a
// library looked up at its first call. A library or function that cannot be found ends the program,
// as the dynamic loader would at start.

namespace plat::ondemand {

void *openLibrary(const char *soname);
void *lookUpSymbol(void *library, const char *soname, const char *name);

template <typename F>
F lookUp(void *library, const char *soname, const char *name)
{
    return reinterpret_cast<F>(lookUpSymbol(library, soname, name));
}

} // namespace plat::ondemand

// The forwarders stay inside the program or library that links them, so a shared library built
// over our sources never offers another library's functions under their names.
#define QV_ONDEMAND_EXPORT extern "C" __attribute__((visibility("hidden")))

// Pieces of a loader over an X-macro list of (return type, name, parameters, arguments): the table
// of addresses, its filling from `library` (named `soname` in messages) into `r`, the forwarders.
#define QV_ONDEMAND_MEMBER(ret, name, params, args) decltype(&::name) name;
#define QV_ONDEMAND_LOOK_UP(ret, name, params, args) \
    r.name = plat::ondemand::lookUp<decltype(&::name)>(library, soname, #name);
#define QV_ONDEMAND_FORWARD(ret, name, params, args) \
    QV_ONDEMAND_EXPORT ret name params { return functions().name args; }

// The table of a library's functions, filled at the first call of any of them, and the forwarders,
// for a library whose functions are all listed in LIST and named in `soname` in messages.
#define QV_ONDEMAND_LIBRARY(LIST, SONAME) \
    namespace { \
    struct Functions { \
        LIST(QV_ONDEMAND_MEMBER) \
    }; \
    const Functions &functions() \
    { \
        static const Functions f = [] { \
            const char *const soname = SONAME; \
            void *const library = plat::ondemand::openLibrary(soname); \
            Functions r; \
            LIST(QV_ONDEMAND_LOOK_UP) \
            return r; \
        }(); \
        return f; \
    } \
    } \
    LIST(QV_ONDEMAND_FORWARD)
