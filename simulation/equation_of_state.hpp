// The equation of state of the partially ionised gas: pressure and
// temperature from the specific internal energy, the density and the
// neutral fraction xi. The ionised part 1 - xi holds ionise_pot per unit
// mass that is no heat, and each ion comes with 1 - xi electrons, so that
// 2 - xi particles share the heat.
//
// Where two callers form the same quantity in a different order of
// operations, each order has its own function: the order fixes the
// rounding, and the rounding is part of the result.
#pragma once

namespace eos {

// Called inside the x loops of the kernels, which vectorise only when
// these are inlined there.
#define QUOR3D_EOS [[gnu::always_inline]] inline

// Specific internal energy less the ionisation energy: the heat per unit
// mass.
QUOR3D_EOS double thermal_energy(double energy, double xi, double ionise_pot)
{
    return energy - (1.0 - xi) * ionise_pot;
}

// Pressure, given (gamma - 1) times the density as one factor.
QUOR3D_EOS double pressure(double gm1_rho, double energy, double xi, double ionise_pot)
{
    return gm1_rho * thermal_energy(energy, xi, ionise_pot);
}

// Pressure over density, (gamma - 1) times the heat per unit mass.
QUOR3D_EOS double specific_pressure(double gm1, double energy, double xi, double ionise_pot)
{
    return thermal_energy(energy, xi, ionise_pot) * gm1;
}

// Temperature, given the ion mass times (gamma - 1) as one factor.
QUOR3D_EOS double temperature(double mass_gm1, double energy, double xi, double ionise_pot)
{
    return thermal_energy(energy, xi, ionise_pot) * mass_gm1 / (2.0 - xi);
}

// The same temperature through the specific pressure: times the ion mass,
// over the particles per ion.
QUOR3D_EOS double temperature_via_pressure(double gm1, double mass, double energy, double xi, double ionise_pot)
{
    return specific_pressure(gm1, energy, xi, ionise_pot) * mass / (2.0 - xi);
}

// The same pressure as the specific pressure times the density.
QUOR3D_EOS double pressure_via_specific(double gm1, double rho, double energy, double xi, double ionise_pot)
{
    return specific_pressure(gm1, energy, xi, ionise_pot) * rho;
}

// Specific internal energy at a temperature and neutral fraction, given the
// ion mass times (gamma - 1) as one factor: the inverse of `temperature`.
QUOR3D_EOS double energy_at_temperature(double mass_gm1, double temperature, double xi, double ionise_pot)
{
    return temperature * (2.0 - xi) / mass_gm1 + (1.0 - xi) * ionise_pot;
}

// The ideal gas: the fully ionised gas of ion mass 2 without ionisation
// energy, where the temperature is the pressure over the density. The
// atmosphere and its reference, the relaxations towards the reference
// temperature, the observables and the open faces take the gas so.

// Pressure: (gamma - 1) times the density, then times the energy.
QUOR3D_EOS double ideal_pressure(double gm1, double rho, double energy)
{
    return gm1 * rho * energy;
}

// Temperature, also the pressure over the density.
QUOR3D_EOS double ionised_temperature(double gm1, double energy)
{
    return gm1 * energy;
}

// Specific internal energy at a temperature, or at a multiple of one: the
// multiple is taken before the division.
QUOR3D_EOS double ionised_energy(double gm1, double temperature)
{
    return temperature / gm1;
}

// Specific internal energy at a pressure and density: over the product of
// the density and (gamma - 1)...
QUOR3D_EOS double ideal_energy(double gm1, double rho, double p)
{
    return p / (gm1 * rho);
}

// ...and over (gamma - 1), then over the density.
QUOR3D_EOS double ideal_energy_stepwise(double gm1, double rho, double p)
{
    return p / gm1 / rho;
}

// Square of the sound speed of the ideal gas from its energy...
QUOR3D_EOS double ideal_sound_speed2(double gamma, double energy)
{
    return gamma * (gamma - 1.0) * energy;
}

// ...and from the pressure and the density, of any gas.
QUOR3D_EOS double sound_speed2(double gamma, double p, double rho)
{
    return gamma * p / rho;
}

// Square of the fast magnetosonic speed from the gas pressure, the three
// field components and the density.
QUOR3D_EOS double fast_speed2(double gamma, double p, double bx, double by, double bz, double rho)
{
    return (gamma * p + bx * bx + by * by + bz * bz) / rho;
}

#undef QUOR3D_EOS

}  // namespace eos
