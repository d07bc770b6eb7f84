# Sourced by the scripts: Open MPI refuses to start as root unless told, and
# CI runs as root. Ordinary users get Open MPI's default behaviour.
if [ "$(id -u)" -eq 0 ]; then
    export OMPI_ALLOW_RUN_AS_ROOT=1
    export OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
fi
