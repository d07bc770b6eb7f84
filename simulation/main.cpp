// quor3d: the program's entry point; the run itself lives in the library so
// that the tests can drive its parts.
#include "quor3d.hpp"

int main() { return quor3d::run(); }
