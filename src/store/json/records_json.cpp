/*
 * Builds the JSON objects for inventory, access and storage records by copying fields into an
 * ordered value, key by key. A plain assignment always produces its key, and the _if helpers
 * decide when an optional one is dropped. Fields stored as JSON text are parsed first and embedded
 * as values, so a reader gets an object and not a quoted string. Channel differs from the rest:
 * its text comes from ChannelJSON and is only parsed here. The functions share no state and can be
 * called in any order.
 */
#include "store/json/records_json.hpp"

#include <string>
#include <string_view>

#include "base/time.hpp"
#include "store/json/json_fields.hpp"

namespace kestrane::store {

namespace {

using namespace json_fields;
// An empty list loses its key here, whereas a list assigned directly, such as a host's tags, keeps
// its key whatever it holds.
template <class T>
void list_if(J& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}
// A stored JSON object text as a value; nothing when it is empty, "{}" or does not parse.
void object_if(J& j, const char* key, std::string_view text) {
  // Spares the parser the two commonest empty forms; a spelling such as "{ }" gets past this and
  // is caught after parsing.
  if (text.empty() || text == "{}") return;
  // The last argument turns exceptions off, so a text that does not parse comes back as a
  // discarded value, which the next line has to test for before storing it.
  J v = J::parse(text, nullptr, false);
  if (!v.is_discarded() && !(v.is_object() && v.empty())) j[key] = std::move(v);
}
// The counterpart of object_if for a field that is already a parsed value. Only null and {} are
// left out; 0, false and an empty list are still written. The source is a plain json, which sorts
// its keys, so they arrive sorted and not in the order they were first written.
void value_if(J& j, const char* key, const nlohmann::json& v) {
  if (v.is_null() || (v.is_object() && v.empty())) return;
  j[key] = v;
}

}  // namespace

J to_json(const Scope& s) {
  J j;
  j["kind"] = s.Kind;
  list_if(j, "refs", s.Refs);
  j["write"] = s.Write;
  return j;
}

J to_json(const Token& t) {
  J j;
  j["id"] = t.ID;
  j["prefix"] = t.Prefix;
  j["label"] = t.Label;
  id_if(j, "owner_user", t.OwnerUser);
  // Nested records need this explicit call: these one-argument functions return a value and are
  // not the two-argument to_json hook that nlohmann looks up on assignment.
  j["scope"] = to_json(t.Scope);
  j["created"] = when(t.Created);
  time_if(j, "expires", t.Expires);
  time_if(j, "last_used", t.LastUsed);
  j["revoked"] = t.Revoked;
  return j;
}

J to_json(const User& u) {
  J j;
  j["id"] = u.ID;
  j["login"] = u.Login;
  j["scope"] = to_json(u.Scope);
  j["role"] = u.Role;
  text_if(j, "email", u.Email);
  j["totp"] = u.TOTP;
  // Without preferences the key is missing altogether, so a reader never sees an empty object
  // here.
  if (!u.Prefs.empty()) {
    J prefs = J::object();
    for (const auto& [k, v] : u.Prefs) prefs[k] = v;
    j["prefs"] = std::move(prefs);
  }
  j["created"] = when(u.Created);
  time_if(j, "last_login", u.LastLogin);
  j["disabled"] = u.Disabled;
  id_if(j, "created_by", u.CreatedBy);
  return j;
}

J to_json(const Host& h) {
  J j;
  j["id"] = h.ID;
  j["name"] = h.Name;
  j["addresses"] = h.Addresses;
  j["tags"] = h.Tags;
  text_if(j, "template", h.Template);
  j["provider"] = h.Provider;
  id_if(j, "group", h.Group);
  text_if(j, "group_name", h.GroupName);
  j["status"] = h.Status;
  time_if(j, "status_since", h.StatusSince);
  text_if(j, "note", h.Note);
  j["created"] = when(h.Created);
  time_if(j, "archived", h.Archived);
  return j;
}

J to_json(const HostGroup& g) {
  J j;
  j["id"] = g.ID;
  j["name"] = g.Name;
  text_if(j, "note", g.Note);
  j["rank"] = g.Rank;
  text_if(j, "pack", g.Pack);
  j["redundant"] = g.Redundant;
  j["hosts"] = g.Hosts;
  j["created"] = when(g.Created);
  time_if(j, "archived", g.Archived);
  return j;
}

J to_json(const Site& s) {
  J j;
  j["id"] = s.ID;
  j["domain"] = s.Domain;
  j["type"] = s.Type;
  id_if(j, "parent_site", s.ParentSite);
  id_if(j, "account", s.Account);
  id_if(j, "customer", s.Customer);
  j["tags"] = s.Tags;
  text_if(j, "preset", s.Preset);
  text_if(j, "canonical_url", s.CanonicalURL);
  time_if(j, "canonical_checked", s.CanonicalChecked);
  text_if(j, "forward", s.Forward);
  j["status"] = s.Status;
  text_if(j, "status_reason", s.StatusReason);
  time_if(j, "status_since", s.StatusSince);
  text_if(j, "check_url", s.CheckURL);
  // Written even when the time is zero, which when() gives as "0001-01-01T00:00:00Z"; the key
  // being present does not mean the time is known.
  j["panel_created"] = when(s.PanelCreated);
  text_if(j, "panel_state", s.PanelState);
  text_if(j, "system_user", s.SystemUser);
  list_if(j, "panel_addrs", s.PanelAddrs);
  text_if(j, "ns_managed", s.NSManaged);
  text_if(j, "ns_detail", s.NSDetail);
  text_if(j, "mail_service", s.MailService);
  text_if(j, "mx_state", s.MXState);
  text_if(j, "mx_detail", s.MXDetail);
  list_if(j, "problems", s.Problems);
  text_if(j, "note", s.Note);
  j["created"] = when(s.Created);
  time_if(j, "archived", s.Archived);
  id_if(j, "host", s.Host);
  // A zero duration counts as no measurement and is left out. Otherwise the bare tick count is
  // written, without a unit.
  if (s.Response.count() != 0) j["response"] = s.Response.count();
  text_if(j, "address", s.Address);
  text_if(j, "v4", s.V4);
  text_if(j, "v6", s.V6);
  return j;
}

J to_json(const Placement& p) {
  J j;
  j["id"] = p.ID;
  j["site"] = p.Site;
  j["host"] = p.Host;
  j["from"] = when(p.From);
  time_if(j, "to", p.To);
  j["source"] = p.Source;
  j["confirmed"] = p.Confirmed;
  text_if(j, "note", p.Note);
  return j;
}

J to_json(const Account& a) {
  J j;
  j["id"] = a.ID;
  j["host"] = a.Host;
  id_if(j, "customer", a.Customer);
  text_if(j, "provider_ref", a.ProviderRef);
  j["name"] = a.Name;
  j["status"] = a.Status;
  text_if(j, "plan", a.Plan);
  text_if(j, "plan_sync", a.PlanSync);
  j["created"] = when(a.Created);
  time_if(j, "archived", a.Archived);
  return j;
}

J to_json(const Target& t) {
  J j;
  j["id"] = t.ID;
  j["kind"] = t.Kind;
  j["key"] = t.Key;
  // The parameters are kept as text, hence object_if; an agent's info is a parsed value and goes
  // through value_if.
  object_if(j, "params", t.Params);
  id_if(j, "owner_host", t.OwnerHost);
  j["created"] = when(t.Created);
  return j;
}

J to_json(const Monitor& m) {
  J j;
  j["id"] = m.ID;
  j["name"] = m.Name;
  id_if(j, "owner", m.Owner);
  id_if(j, "site", m.Site);
  id_if(j, "host", m.Host);
  j["target"] = m.Target;
  j["interval"] = m.Interval;
  j["timeout"] = m.Timeout;
  object_if(j, "thresholds", m.Thresholds);
  id_if(j, "policy", m.Policy);
  j["channels"] = m.Channels;
  j["tags"] = m.Tags;
  j["visibility"] = m.Visibility;
  j["enabled"] = m.Enabled;
  j["source"] = m.Source;
  j["created"] = when(m.Created);
  time_if(j, "archived", m.Archived);
  return j;
}

J to_json(const Check& c) {
  J j;
  j["target"] = c.Target;
  j["interval"] = c.Interval;
  j["timeout"] = c.Timeout;
  j["enabled"] = c.Enabled;
  j["state"] = c.State;
  time_if(j, "state_since", c.StateSince);
  time_if(j, "last_run", c.LastRun);
  time_if(j, "next_due", c.NextDue);
  j["failures"] = c.Failures;
  j["successes"] = c.Successes;
  id_if(j, "incident", c.Incident);
  text_if(j, "last_status", c.LastStatus);
  text_if(j, "last_error", c.LastError);
  list_if(j, "problems", c.Problems);
  // The three timings are tested one by one, so a check can show some and lack others. In
  // nanosecond ticks, 250 ms comes out as 250000000.
  if (c.LastTotal.count() != 0) j["last_total"] = c.LastTotal.count();
  if (c.LastTTFB.count() != 0) j["last_ttfb"] = c.LastTTFB.count();
  if (c.LastRTT.count() != 0) j["last_rtt"] = c.LastRTT.count();
  text_if(j, "last_address", c.LastAddress);
  time_if(j, "seen_ok", c.SeenOK);
  return j;
}

J to_json(const JoinToken& t) {
  J j;
  j["id"] = t.ID;
  text_if(j, "host", t.Host);
  text_if(j, "label", t.Label);
  j["created"] = when(t.Created);
  // Always written, unlike an access token's expiry, where the zero time drops the key.
  j["expires"] = when(t.Expires);
  id_if(j, "used_by", t.UsedBy);
  return j;
}

J to_json(const Agent& a) {
  J j;
  j["id"] = a.ID;
  j["host"] = a.Host;
  text_if(j, "version", a.Version);
  value_if(j, "info", a.Info);
  j["interval"] = a.Interval;
  j["enrolled"] = when(a.Enrolled);
  time_if(j, "last_seen", a.LastSeen);
  text_if(j, "last_addr", a.LastAddr);
  return j;
}

J to_json(const Customer& c) {
  J j;
  j["id"] = c.ID;
  j["kind"] = c.Kind;
  id_if(j, "parent", c.Parent);
  j["name"] = c.Name;
  text_if(j, "company", c.Company);
  // The pointer-like test has to come first, since the second half dereferences it. An unset
  // contact and an empty one look the same to a reader: no key.
  if (c.Contact && !c.Contact->empty()) j["contact"] = *c.Contact;
  j["status"] = c.Status;
  value_if(j, "settings", c.Settings);
  j["created"] = when(c.Created);
  time_if(j, "archived", c.Archived);
  return j;
}

J to_json(const Identity& i) {
  J j;
  j["customer"] = i.Customer;
  j["kind"] = i.Kind;
  j["value"] = i.Value;
  id_if(j, "host", i.Host);
  return j;
}

J to_json(const Connector& c) {
  J j;
  j["id"] = c.ID;
  j["kind"] = c.Kind;
  j["name"] = c.Name;
  j["url"] = c.URL;
  j["host"] = c.Host;
  j["sync_interval"] = c.SyncInterval;
  time_if(j, "last_sync", c.LastSync);
  text_if(j, "last_status", c.LastStatus);
  text_if(j, "last_error", c.LastError);
  object_if(j, "report", c.Report);
  j["created"] = when(c.Created);
  return j;
}

// Keys keep the order ChannelJSON wrote them in, because J preserves it while parsing. Exceptions
// are off, so a text that does not parse gives a discarded value and not a throw.
J to_json(const Channel& c) {
  // The channel's own writer is the one place that knows to leave the sealed configuration out.
  return J::parse(ChannelJSON(c), nullptr, false);
}

J to_json(const StorageRow& r) {
  J j;
  j["host"] = r.Host;
  j["month"] = r.Month;
  j["results"] = r.Results;
  j["metrics"] = r.Metrics;
  return j;
}

}  // namespace kestrane::store
