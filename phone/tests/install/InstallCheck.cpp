// Loads the installed KBRDynel by path and runs its start-up twice: 2 (installed now), then 1.
#include <QCoreApplication>

#include <dlfcn.h>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    using Init = int (*)();
    auto init = reinterpret_cast<Init>(dlsym(library, "KBDYDynelInit"));
    if (!init) {
        std::fprintf(stderr, "no KBDYDynelInit\n");
        return 1;
    }
    int first = init();
    int second = init();
    std::printf("KBDYDynelInit: %d, then %d\n", first, second);
    return first == 2 && second == 1 ? 0 : 1;
}
