// The General section of an instance's details: its state, image, addresses, creation time and
// uptime, read-only.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>

#include <QString>

namespace kestrovia::gui
{
// The creation time in UTC as "yyyy-MM-dd HH:mm:ss"; "-" while the GUI launches the instance and
// the daemon has not reported the time yet.
QString formatted_creation_time(const InstanceDetails& details, bool launching);
} // namespace kestrovia::gui
