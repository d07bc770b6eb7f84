// The start banner, and the early end of a job without an input deck.
#pragma once

#include <ostream>

namespace welcome {

// Process 0 greets the user; without an input deck it then ends the job.
void welcome_message();

// The erase sequence, the banner and the version line, as process 0 writes
// them to the terminal.
void write_banner(std::ostream& out);

}  // namespace welcome
