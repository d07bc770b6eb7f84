/*
 * Makes random snapshots, writes them in one of three binary layouts, and works out the values a
 * reader of those files should give back. A test keeps the Snapshot in memory in double precision;
 * rounding it, or taking the curl of its field, in the precision of the file gives the numbers to
 * compare with. The functions share no state but the Snapshot passed between them, whose nodes run
 * with x fastest, then y, then z. Failed writes and reads throw.
 */
#include "snapshot_files.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include <vtkDataArray.h>

namespace testfiles {

namespace fs = std::filesystem;

// One generator feeds the coordinates first and then the blocks, so cells and seed fix the data;
// reordering the draws changes it.
Snapshot randomSnapshot(std::array<int, 3> cells, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Snapshot s;
    s.cells = cells;
    // For small seeds this is exact in single precision too: seed 1 gives 1.375 in every layout.
    s.time = 0.375 + seed;
    for (int a = 0; a < 3; ++a) {
        // The axes start at -1, -2 and -3. Steps of at least 0.5 keep neighbours distinct, so the
        // differences that expectedCurrent divides by are not zero.
        double c = -1.0 - a;
        for (int i = 0; i <= cells[a]; ++i) {
            s.coords[a].push_back(c);
            c += 0.5 + unit(gen);
        }
    }
    s.blocks.assign(kBlocks, std::vector<double>(s.nodes()));
    for (int k = 0; k < kBlocks; ++k)
        for (double &v : s.blocks[k])
            v = 10.0 * k + unit(gen);
    return s;
}

namespace {

void put(std::ofstream &out, const void *data, std::size_t bytes)
{
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(bytes));
}

void putReals(std::ofstream &out, const std::vector<double> &v, bool single)
{
    if (single) {
        const std::vector<float> f(v.begin(), v.end());
        put(out, f.data(), f.size() * sizeof(float));
    } else {
        put(out, v.data(), v.size() * sizeof(double));
    }
}

}  // namespace

std::int64_t write(const fs::path &path, const Snapshot &s, Layout layout)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const bool single = layout != Layout::Precision8;
    put(out, s.cells.data(), 12);
    if (layout != Layout::Older) {
        const std::int32_t word = single ? 4 : 8;
        put(out, &word, 4);
    }
    if (single) {
        const float t = static_cast<float>(s.time);
        put(out, &t, 4);
    } else {
        put(out, &s.time, 8);
    }
    for (const auto &c : s.coords)
        putReals(out, c, single);
    // With 2 cells per axis the blocks start at 12 + 4 + 8 + 9 * 8 = 96 in Precision8, 12 + 4 + 4
    // + 9 * 4 = 56 in Precision4, and 52 in Older, which has no precision word.
    const std::int64_t start = out.tellp();
    for (const auto &b : s.blocks)
        putReals(out, b, single);
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
    return start;
}

Snapshot readRaw(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    Snapshot s;
    std::int32_t word = 0;
    in.read(reinterpret_cast<char *>(s.cells.data()), 12);
    in.read(reinterpret_cast<char *>(&word), 4);
    in.read(reinterpret_cast<char *>(&s.time), 8);
    // Checked before the cell counts size any vector; in the other layouts the bytes here mean
    // something else.
    if (!in || word != 8)
        throw std::runtime_error("not a precision-8 snapshot: " + path.string());
    for (int a = 0; a < 3; ++a) {
        s.coords[a].resize(s.cells[a] + 1);
        in.read(reinterpret_cast<char *>(s.coords[a].data()), 8 * (s.cells[a] + 1));
    }
    s.blocks.assign(kBlocks, std::vector<double>(s.nodes()));
    for (auto &b : s.blocks)
        in.read(reinterpret_cast<char *>(b.data()), 8 * s.nodes());
    // A short read leaves the stream failed and later reads do nothing, so one check covers the
    // coordinates and all blocks.
    if (!in)
        throw std::runtime_error("snapshot cut short: " + path.string());
    return s;
}

// A count above the present size would lengthen the file instead.
void truncate(const fs::path &path, std::uintmax_t bytes)
{
    fs::resize_file(path, bytes);
}

template <typename Real>
std::vector<Real> expectedCurrent(const Snapshot &s, int component)
{
    const std::int64_t n1[3] = {s.cells[0] + 1, s.cells[1] + 1, s.cells[2] + 1};
    // Converts before any arithmetic, so that the differences round as they do in Real.
    auto field = [&](int k) { return std::vector<Real>(s.blocks[k].begin(), s.blocks[k].end()); };
    const std::vector<Real> bx = field(5), by = field(6), bz = field(7);
    std::array<std::vector<Real>, 3> c;
    for (int a = 0; a < 3; ++a)
        c[a].assign(s.coords[a].begin(), s.coords[a].end());

    // True where a node has a next node on all three axes, which the forward differences need;
    // only upper bounds are tested.
    auto inRange = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
        return x < n1[0] - 1 && y < n1[1] - 1 && z < n1[2] - 1;
    };
    // Forward difference of f along axis a at node (x, y, z).
    auto d = [&](const std::vector<Real> &f, int a, std::int64_t x, std::int64_t y, std::int64_t z) {
        std::int64_t p[3] = {x, y, z};
        const std::int64_t here = s.index(x, y, z);
        ++p[a];
        const std::int64_t next = s.index(p[0], p[1], p[2]);
        return (f[next] - f[here]) / (c[a][p[a]] - c[a][p[a] - 1]);
    };
    auto curl = [&](std::int64_t x, std::int64_t y, std::int64_t z) -> Real {
        if (!inRange(x, y, z))
            return 0;
        switch (component) {
        case 0: return d(bz, 1, x, y, z) - d(by, 2, x, y, z);
        case 1: return d(bx, 2, x, y, z) - d(bz, 0, x, y, z);
        default: return d(by, 0, x, y, z) - d(bx, 1, x, y, z);
        }
    };
    std::vector<Real> J(s.nodes(), Real(0));
    for (std::int64_t z = 0; z < n1[2]; ++z)
        for (std::int64_t y = 0; y < n1[1]; ++y)
            for (std::int64_t x = 0; x < n1[0]; ++x) {
                if (!inRange(x, y, z))
                    continue;
                // On the last layer before the upper face the next node's curl counts as zero, so
                // the result is half the node's own curl: with 2 cells along x, J_x at x = 1 is
                // curl(1) / 2.
                std::int64_t p[3] = {x, y, z};
                ++p[component];
                J[s.index(x, y, z)] = (curl(x, y, z) + curl(p[0], p[1], p[2])) * Real(0.5);
            }
    return J;
}

// The template body is visible only here, so another Real needs its own line.
template std::vector<double> expectedCurrent<double>(const Snapshot &, int);
template std::vector<float> expectedCurrent<float>(const Snapshot &, int);

std::vector<double> values(vtkDataArray *array)
{
    std::vector<double> v(array->GetNumberOfTuples());
    for (vtkIdType i = 0; i < array->GetNumberOfTuples(); ++i)
        v[i] = array->GetComponent(i, 0);
    return v;
}

std::vector<double> rounded(const std::vector<double> &v, Layout layout)
{
    if (layout == Layout::Precision8)
        return v;
    std::vector<double> r;
    // Through float and back to double, so the result can be compared exactly with
    // single-precision data widened by values().
    for (double x : v)
        r.push_back(static_cast<float>(x));
    return r;
}

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "quorv2-test-XXXXXX").string();
    // mkdtemp replaces the six X in place, hence the writable string; path_ takes the name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary directory");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

}  // namespace testfiles
