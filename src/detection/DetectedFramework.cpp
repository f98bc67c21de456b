/*
 * Maps each status to the upper-case word shown in result dumps; a value outside the three yields
 * an empty string.
 */
#include "detection/DetectedFramework.h"

QString DetectedFramework::statusWord(Status status)
{
    switch (status) {
    case Status::notFound:
        return QStringLiteral("NOT FOUND");
    case Status::installed:
        return QStringLiteral("INSTALLED");
    case Status::running:
        return QStringLiteral("RUNNING");
    }
    return {};
}
