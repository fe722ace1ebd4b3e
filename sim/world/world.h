// What the world keeps from the device models: the world built on demand and the device
// namespace's lookups, for the door; the machine description by key name, for the typed reads of
// keys.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sim/world/sim.h"

namespace sim {

void build_world();
int path_kind(const char* path);
std::unique_ptr<Node> open_node(const char* path, int flags, int* err);

// The machine description by a key's name. Integers may also be given as strings in decimal or
// 0x-hexadecimal form. A name the key table lacks aborts: a fault of the simulator.
bool has_key(std::string_view key);
bool key_bool(std::string_view key, bool fallback);
long long key_int(std::string_view key, long long fallback);
std::string key_str(std::string_view key, const std::string& fallback);
// The raw JSON text of a key's value ("" when absent), for lists and objects.
std::string key_json(std::string_view key);

}  // namespace sim
