// fuzz_wakeargs: the input, split at NUL bytes, is the wake program's argument list. An accepted
// request must name a time of 32-bit seconds since 2001, and an armed one a future time.
#include "WakeRequest.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words{"wakeplot"};
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += char(data[i]);
        }
    }
    words.push_back(word);
    std::vector<const char *> argv;
    for (const std::string &w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    constexpr int64_t now = 1'800'000'000;
    const wake::Request r = wake::readRequest(int(words.size()), argv.data(), now);
    if (r.action == wake::Action::Refuse)
        return r.reason.empty() ? (abort(), 0) : 0;
    const int64_t seconds = r.unixTime - wake::kReferenceDateOffset;
    if (seconds < INT32_MIN || seconds > INT32_MAX || words.size() != 3)
        abort();
    if (r.action == wake::Action::Arm && (r.unixTime <= now || words[2] != "YES"))
        abort();
    if (r.action == wake::Action::Clear && words[2] != "NO")
        abort();
    return 0;
}
