#pragma once

#include <iosfwd>

class Store;

// Copies every team, account (with its key hash, so the same keys keep
// working) and event of `from` into `to`. Safe to run again: teams and
// accounts that `to` already holds by name are kept as they are, and events
// go through the ordinary ingest, so an event `to` already holds is not
// counted twice. Tells its progress on `out`; false, after saying why on
// `err`, when something could not be read or written (what was copied
// until then stays, and a second run completes it).
bool copy_store(Store& from, Store& to, std::ostream& out, std::ostream& err);
