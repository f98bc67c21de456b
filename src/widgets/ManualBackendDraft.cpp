/*
 * Each draft gets a new random identifier next to its configuration.
 */
#include "widgets/ManualBackendDraft.h"

ManualBackendDraft ManualBackendDraft::make(const BackendConfig &config)
{
    return ManualBackendDraft{QUuid::createUuid(), config};
}
