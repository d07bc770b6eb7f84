#include "quor3d.hpp"

#include <mpi.h>

#include <iostream>
#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "boundary.hpp"
#include "constants.hpp"
#include "continuation.hpp"
#include "deck.hpp"
#include "diagnostics.hpp"
#include "emergence.hpp"
#include "job_stop.hpp"
#include "movestep.hpp"
#include "observables.hpp"
#include "outflowbc.hpp"
#include "procgrid.hpp"
#include "remap.hpp"
#include "run_files.hpp"
#include "setup.hpp"
#include "shared_data.hpp"
#include "snapshot.hpp"
#include "start_fields.hpp"
#include "strings.hpp"
#include "view.hpp"
#include "welcome.hpp"

namespace quor3d {

void set_flush_to_zero()
{
#if defined(__SSE__) || defined(__x86_64__)
    // FTZ is bit 15 and DAZ bit 6 of MXCSR.
    _mm_setcsr(_mm_getcsr() | 0x8040);
#endif
}

void apply_density_floor()
{
    const View3<double> rho = view(sd::rho);
    const double lowest = constants::density_floor;
    for_block(whole(sd::rho),
              [=](int i, int j, int k) { rho(i, j, k) = rho(i, j, k) < lowest ? lowest : rho(i, j, k); });
}

void complete_output(int step)
{
    const int number = diagnostics::output_state.written;
    if (number >= 0) {
        const std::string snapshot = snapshot::snapshot_name(number).value();
        const std::string companion = continuation::companion_name(number);
        if (!continuation::write_companion(number, diagnostics::output_state.written_fingerprint,
                                           sd::first_step + step)) {
            snapshot::discard_partial(snapshot);
            job_stop::end_run(strings::free_format("Could not write", companion));
        }
        // The companion first: a kill between the two renames leaves a
        // companion without its snapshot, which nothing reads, and never a
        // snapshot without its companion.
        const std::string unnamed = snapshot::commit_files({companion, snapshot});
        if (!unnamed.empty()) job_stop::end_run(strings::free_format("Could not write", unnamed));
    }
    // Only now: the log lists the snapshots that stand whole.
    if (sd::rank == 0) diagnostics::log_pending();
}

namespace {

bool loop_done(int step)
{
    // A negative nsteps sets no step limit and leaves t_end to decide; nsteps = 0 skips the loop.
    if (sd::nsteps >= 0 && step >= sd::nsteps) return true;
    return sd::time >= sd::t_end;
}

}  // namespace

void initial_state()
{
    if (sd::restart) {
        sd::grav.fill(1.0);
        setup::restart_data();
        start_fields::reduced_ref();
        // A fresh atmosphere awaits its tube; a snapshot with a field is a
        // run to be continued, and a second tube would double its field.
        const std::string from = "Restart from " + snapshot::snapshot_name(sd::restart_snapshot).value() + ":";
        if (setup::restored_field) {
            run_files::note_restart(strings::free_format(from, "it holds a magnetic field, continued as it stands"));
            continuation::resume(setup::restored_fingerprint);
        } else {
            start_fields::twisted_tube();
            run_files::note_restart(strings::free_format(from, "it holds no magnetic field, the flux tube is added"));
        }
    } else {
        start_fields::equilibrium();
    }
}

int run()
{
    set_flush_to_zero();
    setup::minimal_init();
    procgrid::mpi_minimal_init();
    welcome::welcome_message();
    deck::read_deck();
    boundary::set_boundary_conditions();
    procgrid::mpi_initialise();
    setup::after_control();
    run_files::open_files();
    setup::grid();
    sd::time = 0.0;

    int step = 0;  // the steps of this run
    initial_state();
    if (sd::restart) {
        run_files::refuse_later_snapshots(sd::restart_snapshot, sd::time);
        // The start-up call would write the final snapshot again under the
        // next number, at every such restart.
        if (sd::time >= sd::t_end) {
            run_files::end_start_up(strings::free_format(
                "Restart from", snapshot::snapshot_name(sd::restart_snapshot).value() + ":", "its time", sd::time,
                "has already reached t_end =", sd::t_end, "- nothing to do, the data directory is left as it was"));
        }
        // Every check that can refuse the restart lies behind (the energy
        // history's header is checked before it is cut back): the earlier
        // run's files change only now.
        run_files::continue_energy_history();
        if (sd::obs) observables::continue_log();
        if (sd::rank == 0) deck::move_into_data_dir();
    }
    // The continued state was damped when its step ended: damping it again
    // would change the run; its ghost layers are only refilled, and the
    // field beyond the faces that are not open is the one the run held.
    if (sd::exact_continuation) {
        boundary::refresh_ghost_layers();
        continuation::resume_ghosts();
    } else {
        boundary::boundary_conditions();
    }
    apply_density_floor();
    diagnostics::output_routines(step);
    if (sd::obs) {
        observables::obs_setup();
        if (sd::exact_continuation) continuation::resume_observables();
    }
    complete_output(step);
    if (sd::rank == 0) strings::write_line(std::cout, "Equilibrium run OK, starting main loop");

    while (!loop_done(step)) {
        ++step;
        movestep::resistivity_and_time_step();
        movestep::lagrangian_step();
        const int run_step = static_cast<int>(sd::first_step + step);
        remap::eulerian_remap(run_step);
        if (sd::rke) remap::energy_correction();
        if (sd::any_open) {
            outflowbc::open_bcs();
            boundary::boundary_conditions();
        }
        if (sd::include_neutrals) emergence::neutral_fraction();
        diagnostics::output_routines(step);
        if (sd::obs) observables::obs_store();
        if (sd::newton_cooling) emergence::newton_relax();
        apply_density_floor();
        complete_output(step);
    }

    if (sd::obs) observables::obs_close();
    procgrid::mpi_close();
    run_files::close_files();
    MPI_Barrier(sd::comm);
    MPI_Finalize();
    return 0;
}

}  // namespace quor3d
