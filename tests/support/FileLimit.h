#pragma once

// A session's open-files limit as people have it (a soft limit below the hard one), raised as the
// bridge raises its own: what the programs it starts must get back.

#include "platform/DescriptorLimit.h"

#include <QByteArray>

#include <algorithm>

#include <sys/resource.h>

namespace OlvaraTest {

// Lowers this process's soft limit, then raises it to the hard one as the bridge does; the lowered
// soft limit as `ulimit -Sn` prints it, or empty where the hard limit leaves no room for one.
inline QByteArray personsFileLimitRaised()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 64)
        return {};
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 1024 : std::min<rlim_t>(1024, limit.rlim_max / 2);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return {};
    DescriptorLimit::raiseToHard();
    return QByteArray::number(quint64(limit.rlim_cur));
}

} // namespace OlvaraTest
