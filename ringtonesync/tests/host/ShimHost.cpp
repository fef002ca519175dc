// A sync program in miniature: each argument "post:NAME", "remove:PATH", "removeall:PATH" or
// "rename:FROM>TO" becomes that call of the phone library, and its result is printed; "wait"
// waits for a line on standard input.
#include <cstdio>
#include <cstring>
#include <string>

extern "C" int np_post_notification(void *client, const char *notification);
extern "C" int afc_remove_path(void *client, const char *path);
extern "C" int afc_remove_path_and_contents(void *client, const char *path);
extern "C" int afc_rename_path(void *client, const char *from, const char *to);

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        int result = -1;
        if (std::strcmp(arg, "wait") == 0) {
            char line[16];
            if (!std::fgets(line, sizeof line, stdin))
                return 1;
            continue;
        }
        if (std::strncmp(arg, "post:", 5) == 0)
            result = np_post_notification(nullptr, arg + 5);
        else if (std::strncmp(arg, "remove:", 7) == 0)
            result = afc_remove_path(nullptr, arg + 7);
        else if (std::strncmp(arg, "removeall:", 10) == 0)
            result = afc_remove_path_and_contents(nullptr, arg + 10);
        else if (std::strncmp(arg, "rename:", 7) == 0) {
            const std::string paths = arg + 7;
            const auto split = paths.find('>');
            if (split != std::string::npos)
                result = afc_rename_path(nullptr, paths.substr(0, split).c_str(), paths.substr(split + 1).c_str());
        }
        std::printf("result %s %d\n", arg, result);
        std::fflush(stdout);
    }
    return 0;
}
