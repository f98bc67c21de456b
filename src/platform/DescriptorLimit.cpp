#include "platform/DescriptorLimit.h"

#include <limits>
#include <sys/resource.h>

namespace {

std::uint64_t asCount(rlim_t limit)
{
    return limit == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t(limit);
}

} // namespace

std::uint64_t DescriptorLimit::raiseToHard()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return current();
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit); // where it fails, the soft limit stays as it was
    }
    return current();
}

std::uint64_t DescriptorLimit::current()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::numeric_limits<std::uint64_t>::max();
    return asCount(limit.rlim_cur);
}
