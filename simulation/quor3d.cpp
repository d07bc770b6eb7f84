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

namespace {

// The companion of a snapshot written in this pass holds the state as the
// pass leaves it, which the next step starts from.
void write_companion(int step)
{
    const int number = diagnostics::output_state.written;
    if (number < 0) return;
    if (!continuation::write_companion(number, diagnostics::output_state.written_fingerprint,
                                       sd::first_step + step))
        job_stop::end_run(strings::free_format("Could not write", continuation::companion_name(number)));
}

bool loop_done(int step)
{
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
    // Every check that can refuse the restart lies behind: the earlier
    // run's files change only now.
    if (sd::restart) {
        run_files::continue_energy_history();
        if (sd::obs) observables::continue_log();
    }
    {
        // The continued state was damped when its step ended; this pass
        // only refills the ghost layers.
        const bool damping = sd::damping;
        if (sd::exact_continuation) sd::damping = false;
        boundary::boundary_conditions();
        sd::damping = damping;
        if (sd::exact_continuation) continuation::resume_ghosts();
    }
    apply_density_floor();
    diagnostics::output_routines(step);
    if (sd::obs) {
        observables::obs_setup();
        if (sd::exact_continuation) continuation::resume_observables();
    }
    write_companion(step);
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
        write_companion(step);
    }

    if (sd::obs) observables::obs_close();
    procgrid::mpi_close();
    run_files::close_files();
    MPI_Barrier(sd::comm);
    MPI_Finalize();
    return 0;
}

}  // namespace quor3d
