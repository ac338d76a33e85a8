// Sizes in replies. Instance items carry plain byte counts, as the instance reports them; the
// sizes recorded with a snapshot travel ready for display.
#pragma once

#include <kestrovia/utils/memory_size.h>

#include <string>

namespace kestrovia
{
// memory_total and disk_total of a snapshot item: one decimal in the largest binary unit that
// the size reaches ("1.0GiB", "512.0MiB"), or the byte count below 1 KiB ("1000B").
std::string snapshot_size_text(const MemorySize& size);
} // namespace kestrovia
