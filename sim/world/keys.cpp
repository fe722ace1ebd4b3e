// The check every machine file passes before a model reads it, and the models' reads.
#include "sim/world/keys.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "sim/world/sim.h"
#include "sim/world/world.h"

namespace sim {
namespace {

// An integer as the machine may write it: a JSON integer, or a text in decimal or 0x form.
bool integer_value(const nlohmann::json& v, long long* out) {
  // Unlike key_int, booleans are not integers here, since nlohmann does not count them as numbers.
  // An unsigned value above INT64_MAX fails because it cannot be a long long; texts parse with
  // base 0 and must be whole and in range.
  if (v.is_number_unsigned()) {
    if (v.get<unsigned long long>() > static_cast<unsigned long long>(INT64_MAX)) return false;
    *out = static_cast<long long>(v.get<unsigned long long>());
    return true;
  }
  if (v.is_number_integer()) {
    *out = v.get<long long>();
    return true;
  }
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0') return false;
  *out = n;
  return true;
}

// Exact match against the '|'-separated choices: "nodes|esx|shared|none" takes "esx" but not "es".
bool is_choice(std::string_view choices, std::string_view text) {
  while (!choices.empty()) {
    size_t bar = choices.find('|');
    if (choices.substr(0, bar) == text) return true;
    if (bar == std::string_view::npos) break;
    choices.remove_prefix(bar + 1);
  }
  return false;
}

// Whether some key of the table lies under `prefix` ("firmware"): then the machine's value
// there is a group of keys.
bool is_group(std::string_view prefix) {
  // The dot must follow the prefix, so a row whose name merely starts with the same letters does
  // not make a group.
  for (const KeyRow& k : key_table::kRows)
    if (k.name.size() > prefix.size() && k.name.substr(0, prefix.size()) == prefix &&
        k.name[prefix.size()] == '.')
      return true;
  return false;
}

// A member with a row is checked against it and not entered, unless it is an object the row does
// not take. So "testtri": {"initial": 64} passes whole because that row takes objects, while
// "firmware": {...} has no row, is a group, and is walked member by member. Anything else is
// refused.
void check_object(const nlohmann::json& object, const std::string& prefix) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::string name = prefix.empty() ? it.key() : prefix + "." + it.key();
    const KeyRow* row = find_key_row(name);
    if (row != nullptr && (!it.value().is_object() || (row->kinds & kObject) != 0)) {
      if (!key_value_fits(*row, it.value())) refuse_key(name, key_expectation(*row));
      continue;
    }
    if (!is_group(name)) refuse_key(name, "a key this simulator knows (see " FLASH_SIM_DOC_DIR "/simulator.md)");
    if (!it.value().is_object()) refuse_key(name, "an object of keys");
    check_object(it.value(), name);
  }
}

}  // namespace

std::span<const KeyRow> machine_keys() { return key_table::kRows; }

// Built on first call; its keys are views into the constexpr table, which outlives every lookup.
const KeyRow* find_key_row(std::string_view name) {
  // Never destroyed: the world's teardown at exit may still look keys up.
  static const auto& index = *new std::unordered_map<std::string_view, const KeyRow*>([] {
    std::unordered_map<std::string_view, const KeyRow*> map;
    for (const KeyRow& k : key_table::kRows) map.emplace(k.name, &k);
    return map;
  }());
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// Joins each kind's phrase with " or " in a fixed order (flag, integer, text, list, object),
// unless the row words it itself. iop_reset gives: true or false or an integer from 0 to
// 1000000000000 or "never".
std::string key_expectation(const KeyRow& row) {
  if (!row.expected.empty()) return std::string(row.expected);
  std::string out;
  auto add = [&out](const std::string& what) {
    if (!out.empty()) out += " or ";
    out += what;
  };
  if ((row.kinds & kBool) != 0) add("true or false");
  if ((row.kinds & kInt) != 0) {
    std::string range = "an integer from ";
    range += std::to_string(row.min);
    range += " to ";
    range += std::to_string(row.max);
    add(range);
  }
  if ((row.kinds & kText) != 0) {
    if (row.choices.empty()) {
      add("a text");
    } else {
      std::string_view rest = row.choices;
      while (!rest.empty()) {
        size_t bar = rest.find('|');
        std::string choice = "\"";
        choice += rest.substr(0, bar);
        choice += "\"";
        add(choice);
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
      }
    }
  }
  if ((row.kinds & kList) != 0) add("a list");
  if ((row.kinds & kObject) != 0) add("an object");
  return out;
}

// Tried kind by kind, and an integer out of range fails at once even if the row also takes texts.
// For flash.initial, "0x10" reads as 16 and fits, "300" is an integer above 255 and fails, and
// "erased" is no integer, so it reaches the choices.
bool key_value_fits(const KeyRow& row, const nlohmann::json& value) {
  if ((row.kinds & kBool) != 0 && value.is_boolean()) return true;
  if ((row.kinds & kList) != 0 && value.is_array()) return true;
  if ((row.kinds & kObject) != 0 && value.is_object()) return true;
  long long n = 0;
  if ((row.kinds & kInt) != 0 && integer_value(value, &n)) return n >= row.min && n <= row.max;
  if ((row.kinds & kText) != 0 && value.is_string())
    return row.choices.empty() || is_choice(row.choices, value.get_ref<const std::string&>());
  return false;
}

// An empty prefix keeps top-level names free of a leading dot.
void check_machine(const nlohmann::json& machine) { check_object(machine, ""); }

// ---- the models' reads ----
bool has_key(const Key& key) { return has_key(key.name()); }

long long key_int(IntKey key) { return key_int(key.key().name(), key.fallback()); }

bool key_bool(BoolKey key) { return key_bool(key.key().name(), key.fallback()); }

std::string key_str(TextKey key) {
  const std::string_view name = key.key().name();
  return has_key(name) ? key_str(name, "") : std::string(key.fallback());
}

long long key_int(OptionalIntKey key, long long otherwise) {
  return key_int(key.key().name(), otherwise);
}

std::string key_str(OptionalTextKey key, const std::string& otherwise) {
  return key_str(key.key().name(), otherwise);
}

std::string key_json(const Key& key) { return key_json(key.name()); }

// A dumped JSON object always begins with '{', and no other kind's dump does.
bool key_is_object(const Key& key) {
  const std::string raw = key_json(key);
  return !raw.empty() && raw.front() == '{';
}

// Absent counts as fitting. The value is dumped and parsed back to be checked against the row;
// this checks members like testtri.initial that check_machine let through inside a whole object.
bool key_fits(const Key& key) {
  const std::string raw = key_json(key);
  return raw.empty() || key_value_fits(key.row(), nlohmann::json::parse(raw, nullptr, false));
}

void refuse_key(const Key& key, std::string_view expected) { refuse_key(key.name(), expected); }

// Does nothing unless both are given; otherwise the refusal reads "to be absent when", then the
// other key's name, then "is given".
void refuse_with(const Key& key, const Key& other) {
  if (!has_key(key) || !has_key(other)) return;
  std::string expected = "to be absent when ";
  expected += other.name();
  expected += " is given";
  refuse_key(key, expected);
}

}  // namespace sim
