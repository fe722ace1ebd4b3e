// Machine keys read strictly: a value that is given but of the wrong kind, or outside what the
// model can play, ends the run through refuse_key instead of falling back to a default the machine
// file never asked for. The models read their strict keys once, when the world is built, so a
// machine that cannot be modelled never runs part of the way.
#pragma once

#include <climits>
#include <string>
#include <string_view>

#include "sim/world/sim.h"

namespace sim {

// True when `key` holds an integer: a JSON integer, or a string in decimal or 0x form (never
// true or false, which key_int would take as 1 and 0).
inline bool key_is_int(std::string_view key) {
  const std::string raw = key_json(key);
  if (raw.empty() || raw == "true" || raw == "false") return false;
  // Either fallback comes back only when the value is not an integer.
  return key_int(key, LLONG_MIN) == key_int(key, LLONG_MAX);
}

// The integer `key` holds, from `lo` to `hi`; `fallback` when it is absent.
inline long long key_int_in(std::string_view key, long long fallback, long long lo, long long hi,
                            std::string_view expected) {
  if (!has_key(key)) return fallback;
  if (!key_is_int(key)) refuse_key(key, expected);
  const long long v = key_int(key, fallback);
  if (v < lo || v > hi) refuse_key(key, expected);
  return v;
}

// Refuses `key` when `other` is given as well: the two describe the same thing differently.
inline void refuse_with(std::string_view key, std::string_view other) {
  if (!has_key(key) || !has_key(other)) return;
  std::string expected = "to be absent when ";
  expected += other;
  expected += " is given";
  refuse_key(key, expected);
}

}  // namespace sim
