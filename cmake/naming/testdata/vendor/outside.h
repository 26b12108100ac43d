// A header outside our folders: its names are not ours to check.
#pragma once
namespace Vendor_Space {
inline int bad_outside_name(int BadOutsideParam) { return BadOutsideParam; }
}  // namespace Vendor_Space
