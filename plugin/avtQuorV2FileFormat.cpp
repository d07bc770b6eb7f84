#include "avtQuorV2FileFormat.hpp"

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkRectilinearGrid.h>

#include "DebugStream.hpp"
#include "Expression.hpp"
#include "InvalidVariableException.hpp"
#include "avtDatabaseMetaData.hpp"
#include "avtMeshMetaData.hpp"

namespace {

// One line on the level-1 debug stream, written only while it is enabled.
template <typename... Parts>
void debug1(const Parts &...parts)
{
    if (debug1_real.good()) {
        (debug1_real << ... << parts);
        debug1_real << '\n';
    }
}

struct StoredVariable {
    const char *name;
    int block;  // position of the field in the file
};

// The fields stored in the file, in the order offered to the host.
constexpr StoredVariable storedVariables[] = {
    {"Fluid/Density", 0},      {"Fluid/Energy", 1},       {"Velocity/V_x", 2},
    {"Velocity/V_y", 3},       {"Velocity/V_z", 4},       {"Magnetic_Field/B_x", 5},
    {"Magnetic_Field/B_y", 6}, {"Magnetic_Field/B_z", 7},
};

// Computed from the stored field; the index is the component.
constexpr const char *currentVariables[] = {"Current/J_x", "Current/J_y", "Current/J_z"};

struct DerivedExpression {
    const char *name;
    Expression::ExprType type;
    const char *definition;
};

// The second stored field is the temperature in code units, so its product
// with the density is the gas pressure.
constexpr DerivedExpression derivedExpressions[] = {
    {"Velocity", Expression::VectorMeshVar, "{<Velocity/V_x>,<Velocity/V_y>,<Velocity/V_z>}"},
    {"Magnetic_Field", Expression::VectorMeshVar,
     "{<Magnetic_Field/B_x>,<Magnetic_Field/B_y>,<Magnetic_Field/B_z>}"},
    {"Velocity/|V|", Expression::ScalarMeshVar,
     "sqrt(<Velocity/V_x>^2+<Velocity/V_y>^2+<Velocity/V_z>^2)"},
    {"Magnetic_Field/|B|", Expression::ScalarMeshVar,
     "sqrt(<Magnetic_Field/B_x>^2+<Magnetic_Field/B_y>^2+<Magnetic_Field/B_z>^2)"},
    {"Fluid/Pressure", Expression::ScalarMeshVar, "<Fluid/Energy> * <Fluid/Density>"},
    {"Current", Expression::VectorMeshVar, "{<Current/J_x>, <Current/J_y>, <Current/J_z>}"},
    {"Current/|J|", Expression::ScalarMeshVar,
     "sqrt(<Current/J_x>^2 + <Current/J_y>^2 + <Current/J_z>^2)"},
};

// Node (x, y, z) of an nx1 x ny1 x nz1 block, x fastest. 64-bit throughout,
// so blocks of 2^31 nodes or more are indexed correctly.
struct NodeGrid {
    std::int64_t nx1, ny1, nz1;

    std::int64_t xyzTOi(std::int64_t x, std::int64_t y, std::int64_t z) const
    {
        return x + nx1 * y + nx1 * ny1 * z;
    }
    std::int64_t stride(int axis) const { return axis == 0 ? 1 : axis == 1 ? nx1 : nx1 * ny1; }
};

// One term of the curl: the forward difference of B along an axis, added
// with the given sign. The two forms are kept apart so that both precisions
// round exactly alike.
template <bool Plus, typename Real>
inline Real Term(Real j, Real here, Real next, Real dc)
{
    if constexpr (Plus)
        return j - (here - next) / dc;
    else
        return (here - next) / dc + j;
}

// Adds the term at every node that has a neighbour at +1 along all three
// axes; nodes on the upper faces are left alone.
template <int Axis, bool Plus, typename Real>
void AddTerm(Real *J, const Real *B, const Real *c, const NodeGrid &g)
{
    const std::int64_t s = g.stride(Axis);
    const std::int64_t nx = g.nx1 - 1;
    for (std::int64_t z = 0; z < g.nz1 - 1; ++z) {
        for (std::int64_t y = 0; y < g.ny1 - 1; ++y) {
            const std::int64_t row = g.xyzTOi(0, y, z);
            Real *Jr = J + row;
            const Real *Br = B + row;
            if constexpr (Axis == 0) {
                for (std::int64_t x = 0; x < nx; ++x)
                    Jr[x] = Term<Plus>(Jr[x], Br[x], Br[x + 1], c[x + 1] - c[x]);
            } else {
                const std::int64_t k = Axis == 1 ? y : z;
                const Real dc = c[k + 1] - c[k];
                for (std::int64_t x = 0; x < nx; ++x)
                    Jr[x] = Term<Plus>(Jr[x], Br[x], Br[x + s], dc);
            }
        }
    }
}

// Averages each in-range node with its neighbour at +1 along the axis, in
// increasing node order and in place: the neighbour has the larger index, so
// it still holds its own unaveraged value.
template <typename Real>
void AverageForward(Real *J, int axis, const NodeGrid &g)
{
    const std::int64_t s = g.stride(axis);
    const std::int64_t nx = g.nx1 - 1;
    for (std::int64_t z = 0; z < g.nz1 - 1; ++z) {
        for (std::int64_t y = 0; y < g.ny1 - 1; ++y) {
            Real *Jr = J + g.xyzTOi(0, y, z);
            for (std::int64_t x = 0; x < nx; ++x)
                Jr[x] = (Jr[x] + Jr[x + s]) * Real(0.5);
        }
    }
}

// A new one-component array of n values, or null when it cannot be had.
template <typename Real, typename ArrayType>
ArrayType *NewArray(std::int64_t n, Real **data)
{
    ArrayType *array = ArrayType::New();
    if (array == nullptr)
        return nullptr;
    array->SetNumberOfComponents(1);
    array->SetNumberOfTuples(n);
    *data = array->GetNumberOfTuples() == n ? array->GetPointer(0) : nullptr;
    if (*data == nullptr) {
        array->Delete();
        return nullptr;
    }
    return array;
}

// A coordinate array that uses the reader's buffer in place and never frees it.
template <typename Real, typename ArrayType>
vtkDataArray *BorrowCoordinates(void *buffer, std::int64_t n)
{
    ArrayType *array = ArrayType::New();
    array->SetArray(static_cast<Real *>(buffer), n, 1);
    return array;
}

}  // namespace

avtQuorV2FileFormat::avtQuorV2FileFormat(const char *filename) : avtSTSDFileFormat(filename)
{
    inFile.open(GetFilename(), std::ios::in | std::ios::binary);
    if (!inFile.good())
        return;
    ReadHeader();
}

avtQuorV2FileFormat::~avtQuorV2FileFormat()
{
    inFile.close();
}

bool avtQuorV2FileFormat::ReadBytes(void *destination, std::int64_t bytes)
{
    inFile.read(static_cast<char *>(destination), static_cast<std::streamsize>(bytes));
    return !inFile.fail();
}

// Members are set only once the whole header has been read and found to fit
// the file; any failure leaves the stream failed and the coordinates null,
// so such a file serves no mesh and no variable.
void avtQuorV2FileFormat::ReadHeader()
{
    inFile.seekg(0, std::ios::end);
    const std::streamoff size = inFile.tellg();
    inFile.seekg(0, std::ios::beg);
    if (!inFile.good() || size < 0)
        return;
    fileSize = size;

    const std::string name = GetFilename();
    const std::string tag = name.size() > 9 ? name.substr(name.size() - 9) : name;
    debug1("Full filename ", name);
    debug1("Recovered tag ", tag);
    std::istringstream(tag) >> fileCycle;  // 0 when the tag does not start with a number
    debug1("Cycle number ", fileCycle);

    std::int32_t cells[3];
    if (!ReadBytes(cells, sizeof cells))
        return;
    std::int32_t word;
    if (!ReadBytes(&word, sizeof word))
        return;
    if (debug1_real.good())
        debug1_real << word << std::endl;

    const std::int64_t n1[3] = {std::int64_t{cells[0]} + 1, std::int64_t{cells[1]} + 1,
                                std::int64_t{cells[2]} + 1};
    std::int32_t p;
    std::int64_t start;
    if (word == 8 || word == 4) {
        p = word;
        start = 16 + p * (1 + n1[0] + n1[1] + n1[2]);
    } else {
        // No precision word: those four bytes were the single-precision time.
        p = 4;
        start = 16 + 4 * (n1[0] + n1[1] + n1[2]);
        inFile.seekg(12, std::ios::beg);
    }

    double time;
    if (p == 8) {
        if (!ReadBytes(&time, sizeof time))
            return;
    } else {
        float time4;
        if (!ReadBytes(&time4, sizeof time4))
            return;
        time = time4;
    }
    debug1("Current time is ", time);
    debug1("ngrid is ", n1[0], " x ", n1[1], " x ", n1[2]);

    // Counts that no file can hold must not reach an allocation: each node
    // count must fit 32 bits, eight blocks' offsets 64 bits, and the
    // coordinates and at least one field block the file. A header that
    // promises more is damaged, and its mesh (of as many nodes as it claims)
    // would be no mesh of this file.
    bool sane = start <= fileSize;
    std::int64_t nodes = 1;
    for (int a = 0; a < 3; ++a) {
        sane = sane && cells[a] >= 0 && cells[a] < INT32_MAX;
        sane = sane && !__builtin_mul_overflow(nodes, n1[a], &nodes);
    }
    std::int64_t allBlocks;
    sane = sane && !__builtin_mul_overflow(nodes, std::int64_t{8} * p, &allBlocks);
    sane = sane && nodes <= (fileSize - start) / p;
    if (!sane) {
        inFile.setstate(std::ios::failbit);
        return;
    }

    std::unique_ptr<unsigned char[]> coords[3];
    static constexpr const char *reading[3] = {"Reading X", "Reading Y", "Reading Z"};
    for (int a = 0; a < 3; ++a) {
        coords[a].reset(new unsigned char[n1[a] * p]);
        debug1(reading[a]);
        if (!ReadBytes(coords[a].get(), n1[a] * p))
            return;
    }
    debug1("Read data, starting ");

    for (int a = 0; a < 3; ++a)
        gridDims[a] = static_cast<std::int32_t>(n1[a]);
    bytesPerReal = p;
    fileTime = time;
    dataStart = start;
    nodeCount = nodes;
    xCoords = coords[0].release();
    yCoords = coords[1].release();
    zCoords = coords[2].release();
    read_current = p == 4 ? &avtQuorV2FileFormat::read_current_sgl
                          : &avtQuorV2FileFormat::read_current_dbl;
}

void avtQuorV2FileFormat::FreeUpResources() {}

std::int64_t avtQuorV2FileFormat::BlockOffset(int k) const
{
    return dataStart + k * nodeCount * bytesPerReal;
}

bool avtQuorV2FileFormat::BlockInFile(int k)
{
    const std::int64_t blockBytes = nodeCount * bytesPerReal;
    if (blockBytes <= (fileSize - dataStart) / (k + 1))
        return true;
    inFile.setstate(std::ios::failbit);
    return false;
}

vtkDataSet *avtQuorV2FileFormat::GetMesh(const char *)
{
    if (xCoords == nullptr || yCoords == nullptr || zCoords == nullptr)
        return nullptr;

    void *buffers[3] = {xCoords, yCoords, zCoords};
    vtkDataArray *axes[3];
    for (int a = 0; a < 3; ++a)
        axes[a] = bytesPerReal == 4 ? BorrowCoordinates<float, vtkFloatArray>(buffers[a], gridDims[a])
                                    : BorrowCoordinates<double, vtkDoubleArray>(buffers[a], gridDims[a]);

    vtkRectilinearGrid *grid = vtkRectilinearGrid::New();
    grid->SetDimensions(gridDims[0], gridDims[1], gridDims[2]);
    grid->SetXCoordinates(axes[0]);
    grid->SetYCoordinates(axes[1]);
    grid->SetZCoordinates(axes[2]);
    for (vtkDataArray *axis : axes)
        axis->Delete();
    return grid;
}

// One stored field, read straight into the array's storage; null when the
// block is not wholly in the file.
template <typename Real, typename ArrayType>
vtkDataArray *avtQuorV2FileFormat::ReadBlock(int k)
{
    if (!BlockInFile(k))
        return nullptr;
    Real *data;
    ArrayType *array = NewArray<Real, ArrayType>(nodeCount, &data);
    if (array == nullptr)
        return nullptr;
    inFile.seekg(BlockOffset(k), std::ios::beg);
    if (!ReadBytes(data, nodeCount * bytesPerReal)) {
        array->Delete();
        return nullptr;
    }
    return array;
}

vtkDataArray *avtQuorV2FileFormat::GetVar(const char *varname)
{
    if (!inFile.good())
        return nullptr;

    const std::string name = varname != nullptr ? varname : "";
    for (const StoredVariable &v : storedVariables)
        if (name == v.name)
            return bytesPerReal == 4 ? ReadBlock<float, vtkFloatArray>(v.block)
                                     : ReadBlock<double, vtkDoubleArray>(v.block);
    for (int c = 0; c < 3; ++c)
        if (name == currentVariables[c])
            return read_current != nullptr ? (this->*read_current)(c) : nullptr;

    InvalidVariableException e(name);
    e.SetType("InvalidVariableException");
    e.SetThrowLocation(367, "avtQuorV2FileFormat.cpp");
    e.Log();
    throw e;
}

vtkDataArray *avtQuorV2FileFormat::GetVectorVar(const char *)
{
    return nullptr;
}

// The current density J = curl B by forward differences over the node
// coordinates, then averaged forward along the component's own axis. Nodes
// on the upper faces stay 0.
template <typename Real, typename ArrayType>
vtkDataArray *avtQuorV2FileFormat::ReadCurrent(int component)
{
    if (component < 0 || component > 2)
        return nullptr;

    const NodeGrid g{gridDims[0], gridDims[1], gridDims[2]};
    const auto *xc = static_cast<const Real *>(xCoords);
    const auto *yc = static_cast<const Real *>(yCoords);
    const auto *zc = static_cast<const Real *>(zCoords);
    // Blocks of bx, by, bz that the two passes read, per component.
    static constexpr int firstBlock[3] = {6, 5, 5};
    static constexpr int secondBlock[3] = {7, 7, 6};
    if (!BlockInFile(secondBlock[component]))
        return nullptr;

    Real *J;
    ArrayType *array = NewArray<Real, ArrayType>(nodeCount, &J);
    if (array == nullptr)
        return nullptr;
    std::memset(J, 0, static_cast<std::size_t>(nodeCount * bytesPerReal));

    std::unique_ptr<Real[]> B(new (std::nothrow) Real[nodeCount]);
    auto readField = [&](int k) {
        inFile.seekg(BlockOffset(k), std::ios::beg);
        return ReadBytes(B.get(), nodeCount * bytesPerReal);
    };
    if (!B || !readField(firstBlock[component])) {
        array->Delete();
        return nullptr;
    }
    switch (component) {
    case 0: AddTerm<2, false>(J, B.get(), zc, g); break;  // - d by / dz
    case 1: AddTerm<2, true>(J, B.get(), zc, g); break;   // + d bx / dz
    default: AddTerm<1, false>(J, B.get(), yc, g); break;  // - d bx / dy
    }
    if (!readField(secondBlock[component])) {
        array->Delete();
        return nullptr;
    }
    switch (component) {
    case 0: AddTerm<1, true>(J, B.get(), yc, g); break;   // + d bz / dy
    case 1: AddTerm<0, false>(J, B.get(), xc, g); break;  // - d bz / dx
    default: AddTerm<0, true>(J, B.get(), xc, g); break;   // + d by / dx
    }
    AverageForward(J, component, g);
    return array;
}

vtkDataArray *avtQuorV2FileFormat::read_current_dbl(int component)
{
    return ReadCurrent<double, vtkDoubleArray>(component);
}

vtkDataArray *avtQuorV2FileFormat::read_current_sgl(int component)
{
    return ReadCurrent<float, vtkFloatArray>(component);
}

void avtQuorV2FileFormat::PopulateDatabaseMetaData(avtDatabaseMetaData *md)
{
    auto *mesh = new avtMeshMetaData;
    mesh->name = "Mesh";
    mesh->meshType = AVT_RECTILINEAR_MESH;
    mesh->spatialDimension = 3;
    mesh->topologicalDimension = 3;
    mesh->numBlocks = 1;
    md->Add(mesh);

    for (const StoredVariable &v : storedVariables)
        AddScalarVarToMetaData(md, v.name, "Mesh", AVT_NODECENT, nullptr, false);
    for (const char *current : currentVariables)
        AddScalarVarToMetaData(md, current, "Mesh", AVT_NODECENT, nullptr, false);

    Expression expression;
    for (const DerivedExpression &d : derivedExpressions) {
        expression.SetName(d.name);
        expression.SetDefinition(d.definition);
        expression.SetType(d.type);
        md->AddExpression(&expression);
    }
}
