// Handler of the deck block "control", and the key-table scheme that both
// block handlers share.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace settings_table {

// Where a key's value is stored; the alternative also chooses the parser.
struct BoundaryKind {
    int* target;
};
using Target = std::variant<int*, double*, bool*, BoundaryKind, std::string*>;

struct Key {
    std::string_view name;
    Target target;
    // A value that parses but that the run cannot use (a ratio of specific
    // heats at or below 1, say) is a bad value all the same; null: every
    // value that parses is accepted.
    bool (*acceptable)() = nullptr;
};

// The names of a table of keys, in its order.
template <std::size_t N>
constexpr std::array<std::string_view, N> key_names(const std::array<Key, N>& keys)
{
    std::array<std::string_view, N> names{};
    for (std::size_t i = 0; i < N; ++i) names[i] = keys[i].name;
    return names;
}

// Applies one element to a table of keys: the first key whose name matches
// is parsed into its target and marked done; a key already done keeps its
// first value (deck_repeat_keep_first); a parsed value that its key does
// not accept gives deck_bad_value. Returns `unmatched` when no key matches.
int handle_keys(std::span<const Key> keys, std::span<bool> done, int unmatched, std::string_view name,
                std::string_view value);

// The control keys in the order the compulsory test reports them, as many
// as the key table holds.
extern const std::span<const std::string_view> controlblockname;
// True once the key has been set in this deck; the deck reader clears them.
extern const std::span<bool> controlblockdone;

int handlecontroldeck(const std::string& name, const std::string& value);

// The control keys with where each is stored, in the table's order.
std::span<const Key> control_table();

}  // namespace settings_table
