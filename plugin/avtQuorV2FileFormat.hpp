// Reader of one quor3d snapshot file (.qqqd): a single time step of a single
// rectilinear domain with node-centred fields.
//
// Layouts read (native byte order, no record markers):
//   precision 8: int32 cell counts x3, int32 8, float64 time, float64 coords
//   precision 4: int32 cell counts x3, int32 4, float32 time, float32 coords
//   older:       int32 cell counts x3,          float32 time, float32 coords
// followed by field blocks of (nx+1)(ny+1)(nz+1) reals, x fastest.
#pragma once

#include <cstdint>
#include <fstream>
#include <ios>

#include "avtSTSDFileFormat.hpp"

class avtDatabaseMetaData;
class vtkDataArray;
class vtkDataSet;

class avtQuorV2FileFormat : public avtSTSDFileFormat {
public:
    explicit avtQuorV2FileFormat(const char *filename);
    ~avtQuorV2FileFormat() override;

    void FreeUpResources() override;
    const char *GetType() override { return "QuorV2"; }
    int GetCycle() override { return fileCycle; }
    double GetTime() override { return fileTime; }

    vtkDataSet *GetMesh(const char *meshname) override;
    vtkDataArray *GetVar(const char *varname) override;
    vtkDataArray *GetVectorVar(const char *varname) override;
    void PopulateDatabaseMetaData(avtDatabaseMetaData *md) override;

    bool ReturnsValidCycle() override { return true; }
    bool ReturnsValidTime() override { return true; }

private:
    // The file stays open for the reader's life; once it is failed (did not
    // open, bad header, or a block ran past its end) no variable is served.
    std::ifstream inFile;
    std::int32_t gridDims[3] = {0, 0, 0};  // node counts: header cell counts + 1
    std::int32_t bytesPerReal = 0;          // 4 or 8 once the header is read
    double fileTime = 0.0;
    std::int32_t fileCycle = 0;
    // Node coordinates in the file's precision. Every mesh handed out borrows
    // them, and meshes may outlive the reader, so they are never released.
    void *xCoords = nullptr;
    void *yCoords = nullptr;
    void *zCoords = nullptr;
    std::int64_t dataStart = 0;  // byte offset of the first field block

    std::int64_t fileSize = 0;
    std::int64_t nodeCount = 0;  // nodes per block
    vtkDataArray *(avtQuorV2FileFormat::*read_current)(int component) = nullptr;

    void ReadHeader();
    bool ReadBytes(void *destination, std::int64_t bytes);
    // Whether blocks 0..k all lie inside the file; when not, the stream is
    // failed just as a read past its end would fail it.
    bool BlockInFile(int k);
    std::int64_t BlockOffset(int k) const;

    template <typename Real, typename ArrayType>
    vtkDataArray *ReadBlock(int k);
    template <typename Real, typename ArrayType>
    vtkDataArray *ReadCurrent(int component);
    vtkDataArray *read_current_dbl(int component);
    vtkDataArray *read_current_sgl(int component);
};
