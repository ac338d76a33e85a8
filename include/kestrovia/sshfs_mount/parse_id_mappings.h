// The identifier maps of sftp_mountd's command line: "host:instance" pairs separated by ",".
#pragma once

#include <kestrovia/id_mappings.h>

#include <ostream>
#include <string_view>

namespace kestrovia
{
// The pairs in their order; empty items are skipped, so a trailing "," and an empty text are
// fine. An item that is not two numbers joined by ":", or whose numbers do not fit 32 bits, is
// reported on `errors` and left out.
id_mappings parse_id_mappings(std::string_view text, std::ostream& errors);
} // namespace kestrovia
