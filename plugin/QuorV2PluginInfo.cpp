/*
 * Identifies the plug-in to the host: GetGeneralInfo allocates a new object whose methods answer
 * with fixed values.
 */
#include "QuorV2PluginInfo.hpp"

const char *VisItPluginVersion = "1.11.1";

GeneralDatabasePluginInfo *GetGeneralInfo()
{
    return new QuorV2GeneralPluginInfo;
}

QuorV2GeneralPluginInfo::~QuorV2GeneralPluginInfo() = default;

const char *QuorV2GeneralPluginInfo::GetName() const
{
    return "QuorV2";
}

const char *QuorV2GeneralPluginInfo::GetVersion() const
{
    return "1.0";
}

const char *QuorV2GeneralPluginInfo::GetID() const
{
    // Repeats the texts of GetName and GetVersion joined by an underscore, so a change to either
    // must be made here too.
    return "QuorV2_1.0";
}

bool QuorV2GeneralPluginInfo::EnabledByDefault() const
{
    return true;
}

bool QuorV2GeneralPluginInfo::HasWriter() const
{
    return false;
}
