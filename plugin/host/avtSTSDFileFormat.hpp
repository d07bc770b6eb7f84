// A reader of one file that holds a single time step of a single domain.
// Meshes and arrays it returns are new references that the caller owns.
#pragma once

#include <string>

#include "avtFileFormat.hpp"

class avtDatabaseMetaData;
class vtkDataArray;
class vtkDataSet;

class avtSTSDFileFormat : public avtFileFormat {
public:
    explicit avtSTSDFileFormat(const char *filename);
    ~avtSTSDFileFormat() override;

    const char *GetFilename() const { return filename_.c_str(); }

    virtual int GetCycle() { return -1; }
    virtual double GetTime() { return 0.0; }

    virtual vtkDataSet *GetMesh(const char *meshname) = 0;
    virtual vtkDataArray *GetVar(const char *varname) = 0;
    virtual vtkDataArray *GetVectorVar(const char *varname);
    virtual void PopulateDatabaseMetaData(avtDatabaseMetaData *md) = 0;

private:
    std::string filename_;
};
