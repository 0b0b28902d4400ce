// libical from several threads at once, with no lock of ours around the work itself.
//
// Debian's libical3 (3.0.16, built with pthreads) keeps its error number and temporary buffers
// per thread, and guards with locks of its own what its threads share inside: each zone's table
// of changes (filled as far as a conversion needs it) and the loading of a built-in zone's data.
// A component, a recurrence iterator or a zone made from a VTIMEZONE belongs to whoever made it.
// What it leaves unguarded is its list of built-in zones: filled on first use while others may
// already read it, and grown by a look-up that finds a zone outside zones.tab. Prepare fills it
// once; BuiltinZone serialises the look-ups. Not for use outside src/exchange.
#pragma once

#include <libical/ical.h>

#include <string>

namespace orva::exchange::ical {

// Makes libical ready for threads: errors are not fatal, the list of built-in zones is filled.
// Idempotent and thread-safe; every function that uses libical calls it first.
void Prepare();

// The built-in zone that tzid names (a zone name such as "Europe/Berlin", or libical's own
// prefixed TZID), or null. Thread-safe: the look-ups wait for each other, nothing else does.
icaltimezone* BuiltinZone(const std::string& tzid);

}  // namespace orva::exchange::ical
