// The machine keys the simulator knows: one row per key, so that a machine file is checked
// against the same table the device models read and the documentation is written from.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace sim {

// Kinds of value a key takes; a key may take several (an integer or the text "never").
enum KeyKind : unsigned {
  kBool = 1,
  kInt = 2,
  kText = 4,
  kList = 8,
  kObject = 16,
};

struct KeyRow {
  std::string_view name;      // dotted: "pci.present"
  unsigned kinds;             // KeyKind bits
  std::string_view fallback;  // the default as the documentation states it
  long long min, max;         // integers: the range the models can run with
  std::string_view choices;   // texts: the values allowed, '|' between them; "" any text
  std::string_view doc;       // the documentation file (docs/) whose key table describes it
  std::string_view expected = {};  // what a refusal says, where kinds and range say too little
};

std::span<const KeyRow> machine_keys();
// The row of `name`, or null.
const KeyRow* find_key_row(std::string_view name);
// What a value of the key should be, in words ("true or false", "an integer from 0 to 8").
std::string key_expectation(const KeyRow& row);
// Whether `value` is one the key takes.
bool key_value_fits(const KeyRow& row, const nlohmann::json& value);
// Walks a machine description and refuses (status 125, naming the key) the first key the table
// does not know or whose value it cannot take.
void check_machine(const nlohmann::json& machine);

}  // namespace sim
