// The MIDR_EL1 register texts of the supported Veltrin processors, as the kernel shows them in
// /sys/devices/system/cpu/cpu0/regs/identification/midr_el1: "0x" and 16 lower-case hex digits.
// Row n (from 1) is model number n.
//
// PLACEHOLDERS: these six texts stand for the maker's part identifiers, which belong here
// verbatim from the maker's documentation before a release. Tests take their accepted
// identifiers from this table, so replacing the texts needs no other change.
#pragma once

#include <array>

namespace doctor {

inline constexpr std::array<const char*, 6> kVeltrinMidrTable = {
    "0x00000000ff0f1010",  // placeholder, model 1
    "0x00000000ff0f2010",  // placeholder, model 2
    "0x00000000ff0f3010",  // placeholder, model 3
    "0x00000000ff0f4010",  // placeholder, model 4
    "0x00000000ff0f5010",  // placeholder, model 5
    "0x00000000ff0f6010",  // placeholder, model 6
};

}  // namespace doctor
