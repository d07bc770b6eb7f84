// The host's database over a file-format interface: it answers the engine's
// requests by time step and domain. Meshes and arrays are handed on as the
// reader returned them (new references that the caller owns).
#pragma once

#include <memory>
#include <vector>

class avtDatabaseMetaData;
class avtSTSDFileFormatInterface;
class vtkDataArray;
class vtkDataSet;

class avtGenericDatabase {
public:
    // Takes over the interface.
    explicit avtGenericDatabase(avtSTSDFileFormatInterface *interface);
    ~avtGenericDatabase();
    avtGenericDatabase(const avtGenericDatabase &) = delete;
    avtGenericDatabase &operator=(const avtGenericDatabase &) = delete;

    avtSTSDFileFormatInterface *GetFileFormatInterface() const { return interface_.get(); }
    int GetNTimesteps() const;

    // Filled by the time step's first reader on first use; kept by the database.
    const avtDatabaseMetaData &GetMetaData(int timestep);
    // The cycle or time of a time step, or -1 / 0.0 when its reader has none.
    int GetCycle(int timestep) const;
    double GetTime(int timestep) const;

    vtkDataSet *GetMesh(int timestep, int domain, const char *meshname);
    vtkDataArray *GetVar(int timestep, int domain, const char *varname);
    vtkDataArray *GetVectorVar(int timestep, int domain, const char *varname);
    void FreeUpResources();

private:
    std::unique_ptr<avtSTSDFileFormatInterface> interface_;
    std::vector<std::unique_ptr<avtDatabaseMetaData>> metadata_;
};
