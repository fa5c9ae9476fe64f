#pragma once

#include <cctz/time_zone.h>

#include <string_view>

namespace klv::zoneinfo {

// A zone of the zone database by its name ("Europe/Moscow", "UTC"); false for anything else.
// The zone library keeps every name it is asked for, an unknown one too, for the life of the
// process, so only the plain name of a zone file that exists is handed to it: names from
// requests, servers or schedules cannot grow that cache or reach a file outside the database.
bool load(std::string_view name, cctz::time_zone& zone);

}  // namespace klv::zoneinfo
