#pragma once

// How many files the process may hold open at once (RLIMIT_NOFILE).

#include <cstdint>

class QProcess;

namespace DescriptorLimit {

// Raises the soft limit to the hard one: the bridge's own waits use poll and epoll, which have no
// need of the low soft limit kept for programs that use select. Gives the soft limit in effect after.
std::uint64_t raiseToHard();

// The soft limit in effect; the largest number when there is none.
std::uint64_t current();

// The child that `process` starts gets the soft limit the process had before raiseToHard() (the
// person's own): the programs we start may well use select.
void keepOriginalInChild(QProcess &process);

} // namespace DescriptorLimit
