#include "deck.hpp"

namespace deck {

void read_deck() {}
void handledeckelement(const std::string&, const std::string&, bool&) {}
int handleblock(const std::string&, const std::string&, const std::string&) { return 0; }
void checkcompulsoryblocks(bool&) {}

}  // namespace deck
