// Information classes of the QuorV2 database plug-in. The host reaches them
// through the C entry points GetGeneralInfo, GetEngineInfo and
// GetMDServerInfo; the engine and metadata-server objects both open
// snapshots through the common class's SetupDatabase.
#pragma once

#include <string>
#include <vector>

#include "DatabasePluginInfo.hpp"

#define QUORV2_EXPORT __attribute__((visibility("default")))

extern "C" {
QUORV2_EXPORT GeneralDatabasePluginInfo *GetGeneralInfo();
QUORV2_EXPORT EngineDatabasePluginInfo *GetEngineInfo();
QUORV2_EXPORT MDServerDatabasePluginInfo *GetMDServerInfo();
// The host version the plug-in is built for.
QUORV2_EXPORT extern const char *VisItPluginVersion;
}

class QuorV2GeneralPluginInfo : public virtual GeneralDatabasePluginInfo {
public:
    ~QuorV2GeneralPluginInfo() override;
    const char *GetName() const override;
    const char *GetVersion() const override;
    const char *GetID() const override;
    bool EnabledByDefault() const override;
    bool HasWriter() const override;
};

class QuorV2CommonPluginInfo : public virtual CommonDatabasePluginInfo,
                               public virtual QuorV2GeneralPluginInfo {
public:
    ~QuorV2CommonPluginInfo() override;
    DatabaseType GetDatabaseType() override;
    std::vector<std::string> GetDefaultExtensions() override;
    avtGenericDatabase *SetupDatabase(const char *const *list, int nList, int nBlock) override;
};

class QuorV2EnginePluginInfo : public virtual EngineDatabasePluginInfo,
                               public virtual QuorV2CommonPluginInfo {
public:
    ~QuorV2EnginePluginInfo() override;
    avtDatabaseWriter *GetWriter() override;
};

class QuorV2MDServerPluginInfo : public virtual MDServerDatabasePluginInfo,
                                 public virtual QuorV2CommonPluginInfo {
public:
    ~QuorV2MDServerPluginInfo() override;
    void dummy() override;
};
