/*
 * Copies every account of one store into another, then streams each account's events across in
 * batches and reports, per account, how many events were read and how many the target stored.
 * Accounts and teams are matched by name and created when missing. Copying stops at the first
 * account, team or event batch that cannot be made or stored.
 */
#include "server/store_copy.h"

#include <ostream>
#include <utility>

#include "server/store.h"

namespace {

// Events per export batch, and so per ingest transaction on the target.
constexpr size_t BATCH = 5000;

// The account in `to` that matches `record`, made when missing.
std::optional<Account> matching_account(Store& to, const AccountRecord& record,
                                        std::ostream& err) {
  // An account already present under the name is used as it stands; its key, time zone, team and
  // role are left unchanged.
  if (auto found = to.account_by_name(record.account.name)) return found;
  NewAccount account{.name = record.account.name,
                     .key_hash = record.key_hash,
                     .time_zone = record.account.time_zone,
                     .role = record.account.role};
  // Teams are matched by name too and made when absent.
  if (record.team_name) {
    auto team = to.team_by_name(*record.team_name);
    if (!team) team = to.add_team(*record.team_name);
    if (!team) {
      err << "Cannot create the team \"" << *record.team_name << "\"\n";
      return std::nullopt;
    }
    account.team_id = team->id;
  }
  auto made = to.add_account(account);
  if (!made) err << "Cannot create the account \"" << account.name << "\" (is its key in use?)\n";
  return made;
}

}  // namespace

bool copy_store(Store& from, Store& to, std::ostream& out, std::ostream& err) {
  const auto records = from.account_records();
  if (!records) {
    err << "Cannot read the accounts\n";
    return false;
  }
  for (const AccountRecord& record : *records) {
    const auto target = matching_account(to, record, err);
    if (!target) return false;
    // read counts the events handed over, while stored sums what the target's ingest reports, so a
    // rerun shows only what it newly stored.
    size_t read = 0, stored = 0;
    const bool copied = from.export_events(record.account.id, BATCH,
                                           [&](std::vector<DatedEvent>&& batch) {
                                             const auto taken = to.ingest(target->id, batch);
                                             read += batch.size();
                                             stored += taken.value_or(0);
                                             // A failed ingest stops the export, which then
                                             // answers false.
                                             return taken.has_value();
                                           });
    if (!copied) {
      err << "Cannot copy the events of \"" << record.account.name << "\"\n";
      return false;
    }
    out << record.account.name << ": " << read << " events, " << stored << " new\n";
  }
  return true;
}
