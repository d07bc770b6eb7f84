#include "haloswap.hpp"
