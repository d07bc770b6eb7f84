// Reads "./input.deck" on process 0 and applies every element on every process.
#pragma once

#include <string>

namespace deck {

void read_deck();
void handledeckelement(const std::string& name, const std::string& value, bool& terminate);
int handleblock(const std::string& block, const std::string& name, const std::string& value);
void checkcompulsoryblocks(bool& terminate);

}  // namespace deck
