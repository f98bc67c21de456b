/*
 * Raises the soft open-file limit to the hard one, remembers the soft limit from before the first
 * successful raise, and hands that value to child processes through a modifier run in the child.
 */
#include "platform/DescriptorLimit.h"

#include <QProcess>

#include <limits>
#include <sys/resource.h>

namespace {

// The soft limit before the first raise; none while it was never raised.
rlim_t originalSoftLimit = 0;
// Set only by the first successful raise, so a later call never records an already raised limit as
// the original.
bool raised = false;

std::uint64_t asCount(rlim_t limit)
{
    // RLIM_INFINITY becomes the largest count, keeping every result in one unsigned range.
    return limit == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t(limit);
}

} // namespace

std::uint64_t DescriptorLimit::raiseToHard()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return current();
    // When soft equals hard nothing changes or is recorded, so keepOriginalInChild leaves children
    // alone.
    if (limit.rlim_cur != limit.rlim_max) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        // where it fails, the soft limit stays as it was
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0 && !raised) {
            originalSoftLimit = before;
            raised = true;
        }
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

void DescriptorLimit::keepOriginalInChild(QProcess &process)
{
    if (!raised)
        return;
    // The modifier runs in the child before its program starts; it keeps the hard limit and lowers
    // only the soft one.
    process.setChildProcessModifier([soft = originalSoftLimit] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = soft;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    });
}
