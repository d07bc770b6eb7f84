// Snapshots written by quor3d itself at start-up (nsteps = 0), on 1 and on
// 4 processes, served by the plug-in and compared with the raw file read
// independently. Needs QUOR3D_EXE, QUOR3D_MPIEXEC and QUOR3D_EXAMPLES.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "plugin_fixture.hpp"

namespace fs = std::filesystem;
using testfiles::TempDir;

namespace {

// The three sizes differ, so a mix-up of axes shows in the dimensions and in the coordinate
// counts.
const std::array<int, 3> kCells = {10, 12, 16};

// An unset variable comes back as an empty string, so callers cannot tell it from one set to
// nothing; startUp() tests both with empty().
std::string env(const char *name)
{
    const char *v = std::getenv(name);
    return v != nullptr ? v : "";
}

// The example deck with the grid, the step count and the data directory
// replaced; every other setting stays as the example has it.
std::string deckFromExample(std::string &problem)
{
    std::ifstream in(fs::path(env("QUOR3D_EXAMPLES")) / "input.deck");
    if (!in) {
        problem = "no example deck in QUOR3D_EXAMPLES=" + env("QUOR3D_EXAMPLES");
        return {};
    }
    // Entries are erased as they are used, so what is left after the loop is the list of keys the
    // deck lacks.
    std::map<std::string, std::string> replace = {
        {"nx", std::to_string(kCells[0])}, {"ny", std::to_string(kCells[1])},
        {"nz", std::to_string(kCells[2])}, {"nsteps", "0"},
        {"data_dir", "Data"},
    };
    std::ostringstream deck;
    std::string line;
    while (std::getline(in, line)) {
        // The key is the text before the first '=', ':' or '#', with blanks taken out: "  nx = 64"
        // gives "nx". A comment line such as "# nx = 64" gives an empty name, matches nothing and
        // is copied as it stands.
        std::string name = line.substr(0, line.find_first_of("=:#"));
        std::erase_if(name, [](char c) { return c == ' ' || c == '\t'; });
        auto it = replace.find(name);
        // The name alone is not enough: "nx # cells" also yields "nx" but assigns nothing, so it
        // is copied.
        if (it != replace.end() && line.find_first_of("=:") != std::string::npos) {
            deck << name << " = " << it->second << "\n";
            replace.erase(it);
        } else {
            deck << line << "\n";
        }
    }
    // A deck text is returned even when keys are missing, so the caller must look at `problem`
    // before using it.
    for (const auto &[key, value] : replace)
        problem += "example deck has no key " + key + "; ";
    return deck.str();
}

// Runs quor3d under the MPI launcher in `dir`; returns its exit status.
int runQuor3d(const fs::path &dir, int nprocs)
{
    const std::string mpiexec = env("QUOR3D_MPIEXEC"), exe = env("QUOR3D_EXE");
    const std::string n = std::to_string(nprocs);
    const std::string log = (dir / "run.log").string();
    const pid_t pid = fork();
    if (pid == 0) {
        // The child leaves through _exit, never by returning, so it cannot go on running tests or
        // flush output buffers copied from the parent.
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        // One descriptor serves both output streams, which keeps their lines in the order written;
        // startUp() quotes this log when a run fails.
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        // Open MPI refuses to start as root unless both variables are set. They are set in the
        // child, so the test's own environment stays unchanged.
        if (getuid() == 0) {
            setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
            setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
        }
        // execl returns only if the launcher could not be started, hence the distinct status 127
        // after it.
        execl(mpiexec.c_str(), mpiexec.c_str(), "--oversubscribe", "-n", n.c_str(), exe.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal becomes -1, so a caller needs only to compare with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const fs::path &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One start-up run of quor3d and its first snapshot.
struct StartUp {
    // Held by pointer, so moving a StartUp into the map leaves the TempDir object itself in place;
    // `snapshot` is a path inside its folder.
    std::unique_ptr<TempDir> dir;
    std::string problem;  // empty when the snapshot is there
    std::string snapshot;
};

StartUp startUp(int nprocs)
{
    StartUp r;
    r.dir = std::make_unique<TempDir>();
    if (env("QUOR3D_EXE").empty() || env("QUOR3D_MPIEXEC").empty()) {
        r.problem = "QUOR3D_EXE and QUOR3D_MPIEXEC must be set";
        return r;
    }
    const std::string deck = deckFromExample(r.problem);
    if (!r.problem.empty())
        return r;
    // The stream is a temporary, closed at the end of this statement, so the whole deck is on disk
    // before the program starts.
    std::ofstream(r.dir->path() / "input.deck") << deck;
    const int status = runQuor3d(r.dir->path(), nprocs);
    r.snapshot = (r.dir->path() / "Data" / "0000.qqqd").string();
    // Exit status 0 is not taken as proof: the file must exist too, and the message tells which of
    // the two failed.
    if (status != 0 || !fs::exists(r.snapshot))
        r.problem = "quor3d on " + std::to_string(nprocs) + " processes exited with " +
                    std::to_string(status) + " and left " +
                    (fs::exists(r.snapshot) ? "" : "no ") + "Data/0000.qqqd; its output:\n" +
                    slurp(r.dir->path() / "run.log");
    return r;
}

// Both runs are made once, before the first test, and shared by the tests. A failed run does not
// stop the set-up; its text stays in `problem`, and each test asserts that this is empty before it
// opens a snapshot.
class Quor3dSnapshot : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        runs_[1] = startUp(1);
        runs_[4] = startUp(4);
    }
    static void TearDownTestSuite() { runs_.clear(); }

    // Everything the plug-in serves for the run's snapshot equals the raw file.
    static void expectServedEqualsRaw(const StartUp &run)
    {
        ASSERT_TRUE(run.problem.empty()) << run.problem;
        const testfiles::Snapshot raw = testfiles::readRaw(run.snapshot);
        ASSERT_EQ(raw.cells, kCells);
        // Here 48 + 8 * (10 + 12 + 16) = 352 bytes come before the field data, and each node then
        // adds 88.
        const std::int64_t start = 48 + 8 * (kCells[0] + kCells[1] + kCells[2]);
        EXPECT_EQ(fs::file_size(run.snapshot), start + 88 * raw.nodes());

        standin::Database db = openOne(run.snapshot);
        EXPECT_EQ(db.cycle(), 0);
        EXPECT_EQ(db.time(), raw.time);
        auto mesh = db.mesh();
        vtkRectilinearGrid *grid = asGrid(mesh);
        ASSERT_NE(grid, nullptr);
        int dims[3];
        grid->GetDimensions(dims);
        // VTK counts points, not cells, so the expected dimensions are 11, 13 and 17.
        for (int a = 0; a < 3; ++a)
            EXPECT_EQ(dims[a], kCells[a] + 1);
        EXPECT_EQ(testfiles::values(grid->GetXCoordinates()), raw.coords[0]);
        EXPECT_EQ(testfiles::values(grid->GetYCoordinates()), raw.coords[1]);
        EXPECT_EQ(testfiles::values(grid->GetZCoordinates()), raw.coords[2]);

        for (int k = 0; k < 8; ++k) {
            auto v = db.var(storedNames()[k]);
            ASSERT_NE(v, nullptr) << storedNames()[k];
            EXPECT_EQ(testfiles::values(v), raw.blocks[k]) << storedNames()[k];
        }
        // The currents are not compared with a block of the file: their expected values are
        // computed from the raw fields.
        for (int c = 0; c < 3; ++c) {
            auto j = db.var(currentNames()[c]);
            ASSERT_NE(j, nullptr) << currentNames()[c];
            EXPECT_EQ(testfiles::values(j), testfiles::expectedCurrent<double>(raw, c))
                << currentNames()[c];
        }
        // A fresh start: positive density and temperature everywhere.
        for (int k = 0; k < 2; ++k)
            for (double v : raw.blocks[k])
                ASSERT_GT(v, 0.0) << storedNames()[k];
    }

    // Keyed by process count. Reading a count that SetUpTestSuite() did not fill would create a
    // blank StartUp, whose empty `problem` looks like success.
    static std::map<int, StartUp> runs_;
};

std::map<int, StartUp> Quor3dSnapshot::runs_;

}  // namespace

TEST_F(Quor3dSnapshot, OneProcess)
{
    expectServedEqualsRaw(runs_[1]);
}

TEST_F(Quor3dSnapshot, FourProcesses)
{
    expectServedEqualsRaw(runs_[4]);
}

// The decomposition must not change the numbers the host sees.
TEST_F(Quor3dSnapshot, SameOnOneAndFourProcesses)
{
    ASSERT_TRUE(runs_[1].problem.empty()) << runs_[1].problem;
    ASSERT_TRUE(runs_[4].problem.empty()) << runs_[4].problem;
    standin::Database one = openOne(runs_[1].snapshot);
    standin::Database four = openOne(runs_[4].snapshot);
    EXPECT_EQ(one.time(), four.time());
    std::vector<std::string> names = storedNames();
    names.insert(names.end(), currentNames().begin(), currentNames().end());
    for (const std::string &name : names) {
        const auto a = testfiles::values(one.var(name));
        const auto b = testfiles::values(four.var(name));
        ASSERT_EQ(a.size(), b.size());
        // The tolerance is absolute up to magnitude 1 and relative above it: 1e-12 for a value of
        // 0.5, 5e-11 for 50.
        for (std::size_t i = 0; i < a.size(); ++i)
            ASSERT_NEAR(a[i], b[i], 1e-12 * std::max(1.0, std::abs(a[i])))
                << name << " at node " << i;
    }
}
