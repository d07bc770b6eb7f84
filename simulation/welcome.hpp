// The start banner, and the early end of a job without an input deck.
#pragma once

namespace welcome {

void welcome_message();

}  // namespace welcome
