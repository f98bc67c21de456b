// main() of a folder's test program: `<program> <test> [Qt Test options]` runs one test, named by its
// source file (tst_x for tst_x.cpp); without a known name it lists the tests it holds.

#include "support/TestMain.h"

#include <cstdio>
#include <cstring>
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

} // namespace

bool OlvaraTest::add(const char *sourceFile, Run run)
{
    std::string name = sourceFile;
    name.erase(0, name.find_last_of('/') + 1);
    name.erase(name.find_last_of('.'));
    entries().push_back({name, run});
    return true;
}

int main(int argc, char *argv[])
{
    if (argc >= 2) {
        for (const Entry &entry : entries()) {
            if (entry.name != argv[1])
                continue;
            // The test sees itself as the program it used to be: its name first, then its options.
            std::vector<char *> args{argv[1]};
            args.insert(args.end(), argv + 2, argv + argc);
            args.push_back(nullptr);
            return entry.run(argc - 1, args.data());
        }
    }
    std::fprintf(stderr, "usage: %s <test> [Qt Test options]; tests here:\n", argv[0]);
    for (const Entry &entry : entries())
        std::fprintf(stderr, "  %s\n", entry.name.c_str());
    return 2;
}
