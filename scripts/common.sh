# Sourced by the project's scripts: the project root, Open MPI's root switch,
# the Debian packages, and one way to configure and build a tree.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Open MPI refuses to start as root unless told, and CI runs as root.
# Ordinary users get Open MPI's default behaviour.
if [ "$(id -u)" -eq 0 ]; then
    export OMPI_ALLOW_RUN_AS_ROOT=1
    export OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
fi

"$root/scripts/install-deps.sh"

# build_tree DIR [CMAKE_ARGS...]: configures the project in DIR and builds it.
build_tree() {
    local dir="$1"
    shift
    cmake -S "$root" -B "$dir" "$@"
    cmake --build "$dir" -j "$(nproc)"
}
