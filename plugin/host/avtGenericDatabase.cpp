/*
 * Answers requests by asking the interface for the reader of a time step and domain, then
 * forwarding the call to it. Metadata, cycle and time come from domain 0, and only the metadata is
 * cached here, in one slot per time step.
 */
#include "avtGenericDatabase.hpp"

#include "avtDatabaseMetaData.hpp"
#include "avtSTSDFileFormat.hpp"
#include "avtSTSDFileFormatInterface.hpp"

// The slot count is fixed here from the interface's number of time steps; a null interface gives
// no slots.
avtGenericDatabase::avtGenericDatabase(avtSTSDFileFormatInterface *interface)
    : interface_(interface), metadata_(interface ? interface->GetNTimesteps() : 0)
{
}

avtGenericDatabase::~avtGenericDatabase() = default;

int avtGenericDatabase::GetNTimesteps() const
{
    return interface_->GetNTimesteps();
}

const avtDatabaseMetaData &avtGenericDatabase::GetMetaData(int timestep)
{
    avtSTSDFileFormat *reader = interface_->GetFormat(timestep, 0);
    auto &md = metadata_[timestep];
    if (!md) {
        // The description is filled before it is stored: if the reader throws, the slot stays
        // empty and the next call tries again instead of returning a partial description.
        auto fresh = std::make_unique<avtDatabaseMetaData>();
        reader->PopulateDatabaseMetaData(fresh.get());
        md = std::move(fresh);
    }
    // The slot is not replaced once filled, so the reference stays valid for the database's life.
    return *md;
}

int avtGenericDatabase::GetCycle(int timestep) const
{
    avtSTSDFileFormat *reader = interface_->GetFormat(timestep, 0);
    return reader->ReturnsValidCycle() ? reader->GetCycle() : -1;
}

double avtGenericDatabase::GetTime(int timestep) const
{
    avtSTSDFileFormat *reader = interface_->GetFormat(timestep, 0);
    return reader->ReturnsValidTime() ? reader->GetTime() : 0.0;
}

vtkDataSet *avtGenericDatabase::GetMesh(int timestep, int domain, const char *meshname)
{
    return interface_->GetFormat(timestep, domain)->GetMesh(meshname);
}

vtkDataArray *avtGenericDatabase::GetVar(int timestep, int domain, const char *varname)
{
    return interface_->GetFormat(timestep, domain)->GetVar(varname);
}

vtkDataArray *avtGenericDatabase::GetVectorVar(int timestep, int domain, const char *varname)
{
    return interface_->GetFormat(timestep, domain)->GetVectorVar(varname);
}

void avtGenericDatabase::FreeUpResources()
{
    // Cached metadata is kept; only the interface is asked to release resources.
    interface_->FreeUpResources();
}
