// The JSON forms of status pages and publications, written for the API and, for a page's
// sections, also into the `components` column, and read back from both.
//
// Optional keys are left out when zero or empty; a line's "name" is written only when set,
// which the store never lets it be. The readers take null as absent and refuse a value of the
// wrong type; with `strict` they also refuse a key the record does not have (a request body),
// without it they pass such keys over (a stored column written by another version). Their
// failures name the place in the value ("sections[0].items[2]: …"). Pure functions, safe from
// any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "base/error.hpp"
#include "store/status/published.hpp"
#include "store/status/status_pages.hpp"

namespace kestrane::store {

nlohmann::ordered_json to_json(const StatusComponent& c);
nlohmann::ordered_json to_json(const StatusSection& s);
nlohmann::ordered_json to_json(const StatusPage& p);
nlohmann::ordered_json to_json(const Affected& a);
nlohmann::ordered_json to_json(const IncidentUpdate& u);
nlohmann::ordered_json to_json(const PublishedIncident& p);

// A JSON list of lines, of sections, or of affected entries.
base::Result<std::vector<StatusComponent>> componentsFromJSON(const nlohmann::json& v, bool strict);
base::Result<std::vector<StatusSection>> sectionsFromJSON(const nlohmann::json& v, bool strict);
base::Result<std::vector<Affected>> affectedFromJSON(const nlohmann::json& v, bool strict);

}  // namespace kestrane::store
