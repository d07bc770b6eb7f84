/*
 * Hands the host a newly allocated metadata-server information object on each call.
 */
#include "QuorV2PluginInfo.hpp"

MDServerDatabasePluginInfo *GetMDServerInfo()
{
    return new QuorV2MDServerPluginInfo;
}

QuorV2MDServerPluginInfo::~QuorV2MDServerPluginInfo() = default;

void QuorV2MDServerPluginInfo::dummy() {}
