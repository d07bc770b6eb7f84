#include "welcome.hpp"

namespace welcome {

void welcome_message() {}

}  // namespace welcome
