// Exchange of ghost layers with the neighbouring processes.
#pragma once

namespace haloswap {

}  // namespace haloswap
