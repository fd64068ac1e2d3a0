/*
 * Logs records that arrive from Stavik and files them in the stores passed in by the caller. A
 * single record is inserted next to what the store already holds, while the EndTransaction
 * functions gather the whole list first and swap it in with one ReplaceAll. Null records are
 * skipped throughout. Access tiers are logged through a sanitized copy; the other records are
 * logged as they are.
 */
#include "stavik/access_tier.h"

#include "base/log.h"
#include "base/record_text.h"

namespace tollgate::stavik {

namespace log = base::log;
using base::PlusV;

namespace {

// The record as a log line may show it: the tunnel keys and the agents' packet-filter dumps
// stay out.
std::string tierText(const model::AccessTierInfo& tier) {
  // The record is shared and const, and Sanitize changes the object it is called on, so it works
  // on a copy; the stored tier keeps its full contents.
  model::AccessTierInfo copy = tier;
  copy.Sanitize();
  return PlusV(copy);
}

}  // namespace

void processAccessTier(model::secpolicy::AccessTierConfigMapInfo& store, AccessTierPtr tier) {
  if (!tier) return;
  // Logging has to come before the move, which leaves the pointer empty.
  log::Info("inserting access tier info {}", tierText(*tier));
  store.Insert(std::move(tier));
}

void EndTransactionAccessTier(model::secpolicy::AccessTierConfigMapInfo& store,
                              const std::vector<AccessTierPtr>& tiers) {
  std::vector<AccessTierPtr> next;
  for (const auto& tier : tiers) {
    if (!tier) continue;
    log::Info("inserting access tier info {}", tierText(*tier));
    next.push_back(tier);
  }
  // This runs for an empty list too, or one holding nothing but nulls, and the store is then
  // replaced with nothing.
  store.ReplaceAll(next);
}

void ProcessAtRegSrvcDetails(model::secpolicy::AccessTierRegisteredServiceMapInfo& store,
                             AccessTierServicePtr details) {
  if (!details) return;
  log::Info("processing accesstier registered service mapping {}", PlusV(*details));
  store.Insert(std::move(details));
}

void EndTransactionAtRegSrvcDetails(model::secpolicy::AccessTierRegisteredServiceMapInfo& store,
                                    const std::vector<AccessTierServicePtr>& details) {
  std::vector<AccessTierServicePtr> next;
  for (const auto& d : details) {
    if (!d) continue;
    log::Info("EndTransactionAtRegSrvcDetails processing accesstier registered service mapping {}",
              PlusV(*d));
    log::Info("processing accesstier registered service mapping {}", PlusV(*d));
    next.push_back(d);
  }
  // One call after the loop, so the mappings are replaced as a set and not record by record.
  store.ReplaceAll(next);
}

void ProcessOrgErrorSupportInfo(model::secpolicy::OrgErrorSupportInfo& store,
                                std::shared_ptr<const model::OrgErrorSupportInfo> info) {
  if (!info) return;
  log::Info("Processing org error support info: {}", PlusV(*info));
  store.Insert(std::move(info));
}

void processOrgCustomBrandingInfo(model::secpolicy::OrgCustomBrandingInfo& store,
                                  std::shared_ptr<const model::OrgCustomBrandingInfo> info) {
  if (!info) return;
  log::Info("Processing org custom branding info: {}", PlusV(*info));
  store.Insert(std::move(info));
}

}  // namespace tollgate::stavik
