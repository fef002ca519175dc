// A sync program in miniature: each argument "post:NAME" or "remove:PATH" becomes that call of
// the phone library, and its result is printed; "wait" waits for a line on standard input.
#include <cstdio>
#include <cstring>

extern "C" int np_post_notification(void *client, const char *notification);
extern "C" int afc_remove_path(void *client, const char *path);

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
        std::printf("result %s %d\n", arg, result);
        std::fflush(stdout);
    }
    return 0;
}
