// One stored reference run guards the program as a whole: a fresh run of an
// 8 x 8 x 16 stretched atmosphere with resistivity, the kinetic-energy
// correction and Newton cooling, 20 steps on one process, then a restart
// from its last (field-free) snapshot, which adds the flux tube, for 20
// steps more. Its last snapshot of each part and the energy history must
// equal the files stored in tests/reference_run byte for byte. Any change of
// results shows here; the targeted tests say whether the change is right.
//
// Regenerate the stored files only on purpose, when a change is meant to
// alter results, and say why in that commit: run this test with
// QUOR3D_REGENERATE_REFERENCE=1 in its environment, e.g.
//   QUOR3D_REGENERATE_REFERENCE=1 ctest -R test_reference_run
// which rewrites the three files from this build's run. The optimised and the
// checked builds give the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "run_support.hpp"

using namespace quor3d_test;

namespace {

const std::string fresh_deck = R"(begin:control
  nx = 8
  ny = 8
  nz = 16
  nprocx = 0
  nprocy = 0
  nprocz = 0
  x_stretch = T
  y_stretch = T
  z_stretch = T
  nsteps = 20
  t_end = 1000.0
  dt_snapshots = 1000.0
  x_start = -20.0
  x_end = 20.0
  y_start = -20.0
  y_end = 20.0
  z_start = -25.0
  z_end = 5.0
  visc1 = 0.1
  visc2 = 0.5
  visc3 = 0.0
  resistivemhd = T
  j_max = 0.05
  eta0 = 0.01
  eta_background = 0.001
  dt_multiplier = 0.8
  gamma = 1.6666666666666667
  obs = F
  include_neutrals = F
  partially_ionized = F
  newton_cooling = T
  rke = T
  data_dir = Data
  restart = RESTART
  restart_snapshot = SNAPSHOT
end:control

begin:boundaries
  xbc_left = periodic
  xbc_right = periodic
  ybc_up = periodic
  ybc_down = periodic
  zbc_front = other
  zbc_back = other
  farfield = F
  damping = F
end:boundaries
)";

std::string deck(bool restart)
{
    std::string d = fresh_deck;
    d.replace(d.find("RESTART"), 7, restart ? "T" : "F");
    d.replace(d.find("SNAPSHOT"), 8, restart ? "1" : "0");
    return d;
}

}  // namespace

TEST(ReferenceRun, FreshRunAndRestartWithTheTubeGiveTheStoredBytes)
{
    const char* stored_dir = std::getenv("QUOR3D_REFERENCE_DIR");
    ASSERT_NE(stored_dir, nullptr) << "test environment lacks QUOR3D_REFERENCE_DIR";
    const fs::path stored(stored_dir);
    const bool regenerate = std::getenv("QUOR3D_REGENERATE_REFERENCE") != nullptr;

    const fs::path dir = fresh_dir("reference-run");
    const RunResult fresh = run_quor3d(dir, 1, deck(false));
    ASSERT_EQ(fresh.status, 0) << fresh.out << fresh.err;
    const RunResult restart = run_quor3d(dir, 1, deck(true));
    ASSERT_EQ(restart.status, 0) << restart.out << restart.err;

    const struct {
        const char* produced;
        const char* kept;
    } files[] = {{"0001.qqqd", "fresh_end.qqqd"}, {"0002.qqqd", "restart_end.qqqd"}, {"en.dat", "en.dat"}};
    for (const auto& f : files) {
        const fs::path produced = dir / "Data" / f.produced, kept = stored / f.kept;
        if (regenerate) {
            fs::copy_file(produced, kept, fs::copy_options::overwrite_existing);
            continue;
        }
        const auto got = read_bytes(produced), want = read_bytes(kept);
        const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
        EXPECT_TRUE(got.size() == want.size() && at.first == got.end())
            << f.produced << " differs from the stored " << f.kept << " (" << got.size() << " against "
            << want.size() << " bytes, first difference at byte " << (at.first - got.begin())
            << "); if the change is meant to alter results, regenerate (see the top of this file)";
    }
}
