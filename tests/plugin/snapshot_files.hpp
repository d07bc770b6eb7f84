// Snapshot files made by the tests themselves, in the three layouts that
// the reader accepts, and an independent reading of the raw file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class vtkDataArray;

namespace testfiles {

enum class Layout { Precision8, Precision4, Older };

constexpr int kBlocks = 11;  // fields per snapshot

struct Snapshot {
    std::array<int, 3> cells{2, 2, 2};
    double time = 0.0;
    std::array<std::vector<double>, 3> coords;  // node coordinates of x, y, z
    std::vector<std::vector<double>> blocks;    // kBlocks fields of nodes() values

    std::int64_t nodes() const
    {
        return std::int64_t{cells[0] + 1} * (cells[1] + 1) * (cells[2] + 1);
    }
    std::int64_t index(std::int64_t x, std::int64_t y, std::int64_t z) const
    {
        return x + (cells[0] + 1) * (y + std::int64_t{cells[1] + 1} * z);
    }
};

// Increasing, unevenly spaced coordinates and distinct values in every block
// (block k lies near 10 k), so that a swapped axis or block shows.
Snapshot randomSnapshot(std::array<int, 3> cells, unsigned seed = 1);

// Writes the snapshot in the layout, reals rounded to the layout's precision;
// returns the byte offset of the first field block.
std::int64_t write(const std::filesystem::path &path, const Snapshot &s, Layout layout);

// Reads a precision-8 file as the writer lays it out, without the plug-in.
Snapshot readRaw(const std::filesystem::path &path);

// Cuts the file to its first `bytes` bytes.
void truncate(const std::filesystem::path &path, std::uintmax_t bytes);

// The current density component (0, 1, 2) that the reader should serve,
// worked out node by node in the precision Real: the forward-difference curl
// of the field, averaged with the next node along the component's axis;
// zero on the upper faces.
template <typename Real>
std::vector<Real> expectedCurrent(const Snapshot &s, int component);

std::vector<double> values(vtkDataArray *array);

// The snapshot's values in the precision of the layout.
std::vector<double> rounded(const std::vector<double> &v, Layout layout);

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace testfiles
