// Our stand-in for the visualisation host's engine: it loads a database
// plug-in with dlopen, finds its entry points, recognises files by the
// plug-in's default extensions and opens them as a database, then asks for
// metadata, meshes and variables the way the host does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <vtkDataArray.h>
#include <vtkDataSet.h>
#include <vtkSmartPointer.h>

#include "DatabasePluginInfo.hpp"
#include "avtDatabaseMetaData.hpp"
#include "avtGenericDatabase.hpp"

namespace standin {

// One database opened through a plug-in. Every mesh and array comes back as
// the new reference the plug-in returned, now held by a smart pointer.
class Database {
public:
    explicit Database(avtGenericDatabase *db) : db_(db) {}

    bool valid() const { return db_ != nullptr; }
    avtGenericDatabase &raw() { return *db_; }
    int timesteps() const { return db_->GetNTimesteps(); }

    const avtDatabaseMetaData &metadata(int ts = 0) { return db_->GetMetaData(ts); }
    int cycle(int ts = 0) const { return db_->GetCycle(ts); }
    double time(int ts = 0) const { return db_->GetTime(ts); }

    vtkSmartPointer<vtkDataSet> mesh(int ts = 0, const std::string &name = "Mesh", int domain = 0);
    vtkSmartPointer<vtkDataArray> var(const std::string &name, int ts = 0, int domain = 0);
    vtkSmartPointer<vtkDataArray> vectorVar(const std::string &name, int ts = 0, int domain = 0);
    void freeUpResources() { db_->FreeUpResources(); }

private:
    std::unique_ptr<avtGenericDatabase> db_;
};

// A loaded plug-in. Like the host, it never unloads a plug-in once loaded:
// the readers and information objects it made run the plug-in's code.
class Plugin {
public:
    // Throws std::runtime_error when the library or an entry point is missing.
    explicit Plugin(const std::string &path);
    ~Plugin();
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;

    void *symbol(const char *name) const;
    // The host version the plug-in says it was built for.
    std::string hostVersion() const;

    GeneralDatabasePluginInfo &general() { return *general_; }
    EngineDatabasePluginInfo &engine() { return *engine_; }
    MDServerDatabasePluginInfo &mdserver() { return *mdserver_; }

    // Whether a file name ends in a full stop and one of the default extensions.
    bool recognises(const std::string &filename);
    // The engine's database over the files, `blocks` files per time step.
    Database open(const std::vector<std::string> &files, int blocks = 1);

private:
    void *handle_ = nullptr;
    std::unique_ptr<GeneralDatabasePluginInfo> general_;
    std::unique_ptr<EngineDatabasePluginInfo> engine_;
    std::unique_ptr<MDServerDatabasePluginInfo> mdserver_;
};

}  // namespace standin
