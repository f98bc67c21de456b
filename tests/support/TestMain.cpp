// main() of a folder's test program: `<program> <test> [Qt Test options]` runs one test, named by its
// source file (tst_x for tst_x.cpp); without a known name it lists the tests it holds. A test that
// starts its own program again runs in the child with just the arguments it gives.

#include "support/TestMain.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

struct Entry
{
    std::string name;
    OlvaraTest::Run run;
};

std::vector<Entry> &entries()
{
    static std::vector<Entry> all;
    return all;
}

const Entry *find(const char *name)
{
    for (const Entry &entry : entries()) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

const char *const currentTestVariable = "OLVARA_CURRENT_TEST";

// The seconds CTest gives the program (the test's TIMEOUT), counted from its start; the suite's
// default where none is given (run by hand). Waits end a margin before, to report and clean up.
const char *const timeLimitVariable = "OLVARA_TEST_TIME_LIMIT";
const int defaultTimeLimit = 120;
const std::chrono::seconds margin(15);

std::chrono::steady_clock::time_point deadline; // set by main()

} // namespace

bool OlvaraTest::add(const char *sourceFile, Run run)
{
    std::string name = sourceFile;
    name.erase(0, name.find_last_of('/') + 1);
    name.erase(name.find_last_of('.'));
    entries().push_back({name, run});
    return true;
}

int OlvaraTest::timeLeft()
{
    using namespace std::chrono;
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    return int(std::clamp<decltype(left)>(left, 0, std::numeric_limits<int>::max()));
}

int main(int argc, char *argv[])
{
    const auto started = std::chrono::steady_clock::now();
    const char *limit = std::getenv(timeLimitVariable);
    const int given = limit ? std::atoi(limit) : 0;
    const int seconds = given > 0 ? given : defaultTimeLimit;
    deadline = started + std::chrono::seconds(seconds) - margin;
    // A test that starts its own program again (a child process with other limits) names only the
    // function to run; the test to run it in comes through the environment.
    const char *inherited = std::getenv(currentTestVariable);
    const bool named = argc >= 2 && find(argv[1]);
    const Entry *entry = named ? find(argv[1]) : (inherited ? find(inherited) : nullptr);
    if (!entry) {
        std::fprintf(stderr, "usage: %s <test> [Qt Test options]; tests here:\n", argv[0]);
        for (const Entry &e : entries())
            std::fprintf(stderr, "  %s\n", e.name.c_str());
        return 2;
    }
    setenv(currentTestVariable, entry->name.c_str(), 1);
    // The test sees itself as the program it used to be: its name first, then its options.
    std::vector<char *> args{const_cast<char *>(entry->name.c_str())};
    args.insert(args.end(), argv + (named ? 2 : 1), argv + argc);
    const int count = int(args.size());
    args.push_back(nullptr);
    return entry->run(count, args.data());
}
