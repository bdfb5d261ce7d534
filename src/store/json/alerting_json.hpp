// The JSON forms of the alerting records people manage through the API: maintenance windows,
// subscriptions, alert rules, announcements and their recipients. Keys are the records' JSON names
// in declared order, optional ones left out when zero or empty; times as the other records write
// them. Pure functions, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "store/alerting/alert_rules.hpp"
#include "store/alerting/announcements.hpp"
#include "store/alerting/records.hpp"
#include "store/alerting/subscriptions.hpp"

namespace kestrane::store {

nlohmann::ordered_json to_json(const MaintenanceWindow& w);
nlohmann::ordered_json to_json(const Subscription& s);
// "channels" and "importance" are null when the rule inherits them.
nlohmann::ordered_json to_json(const AlertRule& r);
nlohmann::ordered_json to_json(const Recipient& r);
// "window" is left out when 0, "finished" while mails are pending.
nlohmann::ordered_json to_json(const Announcement& a);

}  // namespace kestrane::store
