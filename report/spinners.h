// The marks that turn in one place of the line while a road waits on the processor, one per
// step, taken modulo kSpinnerMarks. The two roads turn theirs in opposite directions; what a run
// shows is compared byte for byte, so each road keeps its own.
#pragma once

#include <cstddef>

constexpr size_t kSpinnerMarks = 4;
// The channel road: the reply wait and the upload's progress lines.
constexpr char kChannelSpinner[kSpinnerMarks + 1] = "|/-\\";
// The direct road: the wait for the processor to come out of reset.
constexpr char kDirectSpinner[kSpinnerMarks + 1] = "|\\-/";
