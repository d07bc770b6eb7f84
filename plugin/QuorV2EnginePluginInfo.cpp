/*
 * Creates the engine's plugin object with new; its null writer means read-only support.
 */
#include "QuorV2PluginInfo.hpp"

EngineDatabasePluginInfo *GetEngineInfo()
{
    return new QuorV2EnginePluginInfo;
}

QuorV2EnginePluginInfo::~QuorV2EnginePluginInfo() = default;

avtDatabaseWriter *QuorV2EnginePluginInfo::GetWriter()
{
    return nullptr;
}
