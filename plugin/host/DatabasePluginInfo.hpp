// The information bases of a database plug-in. The host finds them through
// the plug-in's C entry points; every base is virtual, so one object serves
// as general, common and engine (or metadata-server) information at once.
#pragma once

#include <string>
#include <vector>

class avtDatabaseWriter;
class avtGenericDatabase;

enum DatabaseType {
    DB_TYPE_STSD = 0
};

class GeneralDatabasePluginInfo {
public:
    virtual ~GeneralDatabasePluginInfo();
    virtual const char *GetName() const = 0;
    virtual const char *GetVersion() const = 0;
    virtual const char *GetID() const = 0;
    virtual bool EnabledByDefault() const = 0;
    virtual bool HasWriter() const = 0;
};

class CommonDatabasePluginInfo : public virtual GeneralDatabasePluginInfo {
public:
    ~CommonDatabasePluginInfo() override;
    virtual DatabaseType GetDatabaseType() = 0;
    // Extensions without the leading full stop, in order of preference.
    virtual std::vector<std::string> GetDefaultExtensions() = 0;
    // A new database over nList files, nBlock files per time step; the
    // caller owns it.
    virtual avtGenericDatabase *SetupDatabase(const char *const *list, int nList, int nBlock) = 0;
};

class EngineDatabasePluginInfo : public virtual CommonDatabasePluginInfo {
public:
    ~EngineDatabasePluginInfo() override;
    virtual avtDatabaseWriter *GetWriter() = 0;
};

class MDServerDatabasePluginInfo : public virtual CommonDatabasePluginInfo {
public:
    ~MDServerDatabasePluginInfo() override;
    virtual void dummy() = 0;
};
