/*
 * Loads a database plug-in as a shared library and drives it through its info objects, in place of
 * the host program. The constructor finds three entry points by name and keeps the objects they
 * return; open asks the engine object for a database, and Database hands out its meshes and arrays
 * as smart pointers.
 */
#include "standin_host.hpp"

#include <dlfcn.h>

#include <stdexcept>

namespace standin {

vtkSmartPointer<vtkDataSet> Database::mesh(int ts, const std::string &name, int domain)
{
    vtkSmartPointer<vtkDataSet> result;
    // TakeReference adopts the reference the call returns; plain assignment would add a second one
    // and leak the object. The plug-in takes the domain before the name, unlike this wrapper.
    result.TakeReference(db_->GetMesh(ts, domain, name.c_str()));
    return result;
}

vtkSmartPointer<vtkDataArray> Database::var(const std::string &name, int ts, int domain)
{
    vtkSmartPointer<vtkDataArray> result;
    result.TakeReference(db_->GetVar(ts, domain, name.c_str()));
    return result;
}

vtkSmartPointer<vtkDataArray> Database::vectorVar(const std::string &name, int ts, int domain)
{
    vtkSmartPointer<vtkDataArray> result;
    result.TakeReference(db_->GetVectorVar(ts, domain, name.c_str()));
    return result;
}

Plugin::Plugin(const std::string &path)
{
    // RTLD_NOW makes an unresolved function fail here, not in the middle of a test.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr)
        throw std::runtime_error(std::string("cannot load plug-in: ") + dlerror());
    using General = GeneralDatabasePluginInfo *(*)();
    using Engine = EngineDatabasePluginInfo *(*)();
    using MDServer = MDServerDatabasePluginInfo *(*)();
    general_.reset(reinterpret_cast<General>(symbol("GetGeneralInfo"))());
    engine_.reset(reinterpret_cast<Engine>(symbol("GetEngineInfo"))());
    mdserver_.reset(reinterpret_cast<MDServer>(symbol("GetMDServerInfo"))());
}

// Does not call dlclose, so the library's code stays mapped for objects that outlive this one.
Plugin::~Plugin() = default;

void *Plugin::symbol(const char *name) const
{
    void *address = dlsym(handle_, name);
    if (address == nullptr)
        throw std::runtime_error(std::string("plug-in has no symbol ") + name);
    return address;
}

std::string Plugin::hostVersion() const
{
    // The symbol is a pointer variable, so its address is a pointer to the string pointer.
    return *static_cast<const char *const *>(symbol("VisItPluginVersion"));
}

bool Plugin::recognises(const std::string &filename)
{
    for (const std::string &ext : engine_->GetDefaultExtensions()) {
        const std::string suffix = "." + ext;
        // The strict comparison refuses a name that is nothing but the suffix; case matters.
        if (filename.size() > suffix.size() &&
            filename.compare(filename.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}

Database Plugin::open(const std::vector<std::string> &files, int blocks)
{
    // Borrows the characters of files, which stay valid until SetupDatabase returns.
    std::vector<const char *> names;
    for (const std::string &f : files)
        names.push_back(f.c_str());
    return Database(engine_->SetupDatabase(names.data(), static_cast<int>(names.size()), blocks));
}

}  // namespace standin
