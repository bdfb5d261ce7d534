/*
 * Converts inventory documents between JSON and C++ records, and works out which login owns each
 * domain. Reading starts in FromJSON and descends through the read overloads: the helper from
 * finds a key, extends the path and lets the destination's type pick the overload, while lists
 * call back into the overload of their elements. The first failure travels up with its full path,
 * and the partly filled document is dropped. Writing takes a separate route of one builder per
 * record, so a new field needs an entry in both its reader and its writer.
 */
#include "inventory/inventory.hpp"

#include <string>

namespace kestrane::inventory {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Where a value sits in the document, for the messages: "domains[3].aliases[0].web".
std::string at(std::string_view where, std::string_view key) {
  // An empty path is the document's root, so its keys get no leading dot: "" and "domains" give
  // "domains", index 3 then gives "domains[3]", and the key "name" gives "domains[3].name".
  if (where.empty()) return std::string(key);
  return std::string(where) + "." + std::string(key);
}
std::string at(std::string_view where, std::size_t index) {
  return std::string(where) + "[" + std::to_string(index) + "]";
}

base::Error wrong_type(const std::string& where, std::string_view want, const json& got) {
  return base::Error(base::ErrKind::invalid,
                     where + ": " + std::string(want) + " is expected, not " + got.type_name());
}

// Each reader copies the member when it is present and not null.
const json* member(const json& obj, std::string_view key) {
  // Null counts as absent, so the destination keeps its default. The pointer leads into obj and is
  // valid only as long as obj is.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Result<void> read(const json& v, const std::string& where, std::string& out) {
  if (!v.is_string()) return base::fail(wrong_type(where, "a string", v));
  out = v.get<std::string>();
  return {};
}

base::Result<void> read(const json& v, const std::string& where, bool& out) {
  if (!v.is_boolean()) return base::fail(wrong_type(where, "a boolean", v));
  out = v.get<bool>();
  return {};
}

// The upper bound is tested only for unsigned values, since a signed one already fits.
// 9223372036854775808 is one past the limit and is refused; 1.0 is refused too, because the
// library holds it as a fraction.
base::Result<void> read(const json& v, const std::string& where, std::int64_t& out) {
  // A whole number beyond 64 bits reads as unsigned or as a fraction: both refused.
  const bool fits =
      v.is_number_integer() &&
      (!v.is_number_unsigned() || v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
  if (!fits) return base::fail(wrong_type(where, "a whole number within 64 bits", v));
  out = v.get<std::int64_t>();
  return {};
}

template <class T>
base::Result<void> read(const json& v, const std::string& where, std::vector<T>& out);

// The list reader below can find only overloads declared before it in this unnamed namespace, so
// these three stand here although their bodies come later. A new record type kept in a list needs
// its declaration here as well.
base::Result<void> read(const json& v, const std::string& where, Alias& a);
base::Result<void> read(const json& v, const std::string& where, Client& c);
base::Result<void> read(const json& v, const std::string& where, Domain& d);

template <class T>
base::Result<void> read(const json& v, const std::string& where, std::vector<T>& out) {
  if (!v.is_array()) return base::fail(wrong_type(where, "a list", v));
  // The list replaces what out held. After a failure out may hold only the elements read so far.
  out.clear();
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    T item{};
    // A null element becomes a default item instead of being skipped, so later elements keep their
    // positions: [1, null, 3] reads as 1, 0, 3.
    if (!v[i].is_null()) {
      if (auto r = read(v[i], at(where, i), item); !r) return r;
    }
    out.push_back(std::move(item));
  }
  return {};
}

// Reads the members named in `fields` into their places; the first failure ends it.
struct from {
  // Both members are references: the value and the path must outlive this reader, so neither may
  // be a temporary that ends before the calls.
  const json& obj;
  const std::string& where;

  template <class T>
  base::Result<void> operator()(std::string_view key, T& out) const {
    const json* v = member(obj, key);
    // An absent member is a success, which lets the chains of calls below carry on to the next
    // key.
    if (v == nullptr) return {};
    return read(*v, at(where, key), out);
  }
};

base::Result<void> object_at(const json& v, const std::string& where) {
  if (!v.is_object()) return base::fail(wrong_type(where, "an object", v));
  return {};
}

base::Result<void> read(const json& v, const std::string& where, Alias& a) {
  if (auto r = object_at(v, where); !r) return r;
  const from f{v, where};
  // The && chain stops at the first failed read, and r keeps that failure; when all succeed, r
  // holds the last success. The order of the calls therefore decides which of several faults is
  // reported.
  base::Result<void> r;
  (void)((r = f("id", a.ID)) && (r = f("name", a.Name)) && (r = f("ascii_name", a.ASCIIName)) &&
         (r = f("web", a.Web)));
  return r;
}

base::Result<void> read(const json& v, const std::string& where, Client& c) {
  if (auto r = object_at(v, where); !r) return r;
  const from f{v, where};
  // Here "domains" is a list of plain ids, so the integer reader handles its elements and a bad
  // third one is reported at "domains[2]".
  base::Result<void> r;
  (void)((r = f("id", c.ID)) && (r = f("login", c.Login)) && (r = f("type", c.Type)) &&
         (r = f("name", c.Name)) && (r = f("company", c.Company)) && (r = f("email", c.Email)) &&
         (r = f("status", c.Status)) && (r = f("state", c.State)) &&
         (r = f("state_by", c.StateBy)) && (r = f("owner_login", c.OwnerLogin)) &&
         (r = f("domains", c.Domains)));
  return r;
}

base::Result<void> read(const json& v, const std::string& where, Domain& d) {
  if (auto r = object_at(v, where); !r) return r;
  const from f{v, where};
  // The aliases pass through the list reader to the Alias reader, each adding to the path, which
  // gives "domains[3].aliases[0].web" for a fault at the bottom.
  base::Result<void> r;
  (void)((r = f("id", d.ID)) && (r = f("name", d.Name)) && (r = f("ascii_name", d.ASCIIName)) &&
         (r = f("hosting_type", d.HostingType)) && (r = f("base_domain_id", d.BaseDomainID)) &&
         (r = f("client_id", d.ClientID)) && (r = f("mail_service", d.MailService)) &&
         (r = f("created", d.Created)) && (r = f("state", d.State)) &&
         (r = f("state_by", d.StateBy)) && (r = f("plan", d.Plan)) &&
         (r = f("plan_addons", d.PlanAddons)) && (r = f("plan_sync", d.PlanSync)) &&
         (r = f("system_user", d.SystemUser)) && (r = f("addresses", d.Addresses)) &&
         (r = f("aliases", d.Aliases)));
  return r;
}

// Writers of the members that are left out when empty.
void text_if(ojson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void id_if(ojson& j, const char* key, std::int64_t v) {
  // Leaving out zero loses nothing on a round trip: an absent id keeps the record's default, also
  // zero.
  if (v != 0) j[key] = v;
}
template <class T>
void list_if(ojson& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}

ojson alias_json(const Alias& a) {
  // j starts as null and becomes an object at the first assignment. Keys come out in the order
  // they are assigned, so moving a line changes the document.
  ojson j;
  j["id"] = a.ID;
  j["name"] = a.Name;
  text_if(j, "ascii_name", a.ASCIIName);
  j["web"] = a.Web;
  return j;
}

ojson client_json(const Client& c) {
  ojson j;
  j["id"] = c.ID;
  j["login"] = c.Login;
  j["type"] = c.Type;
  text_if(j, "name", c.Name);
  text_if(j, "company", c.Company);
  text_if(j, "email", c.Email);
  j["status"] = c.Status;
  text_if(j, "state", c.State);
  text_if(j, "state_by", c.StateBy);
  text_if(j, "owner_login", c.OwnerLogin);
  list_if(j, "domains", c.Domains);
  return j;
}

ojson domain_json(const Domain& d) {
  ojson j;
  j["id"] = d.ID;
  j["name"] = d.Name;
  text_if(j, "ascii_name", d.ASCIIName);
  text_if(j, "hosting_type", d.HostingType);
  id_if(j, "base_domain_id", d.BaseDomainID);
  id_if(j, "client_id", d.ClientID);
  text_if(j, "mail_service", d.MailService);
  text_if(j, "created", d.Created);
  text_if(j, "state", d.State);
  text_if(j, "state_by", d.StateBy);
  text_if(j, "plan", d.Plan);
  list_if(j, "plan_addons", d.PlanAddons);
  text_if(j, "plan_sync", d.PlanSync);
  text_if(j, "system_user", d.SystemUser);
  list_if(j, "addresses", d.Addresses);
  // The elements are records that need alias_json, so the list is built by hand instead of through
  // list_if.
  if (!d.Aliases.empty()) {
    ojson list = ojson::array();
    for (const Alias& a : d.Aliases) list.push_back(alias_json(a));
    j["aliases"] = std::move(list);
  }
  return j;
}

}  // namespace

std::map<std::int64_t, std::string> OwnerOf(const Inventory& inv) {
  std::map<std::int64_t, std::string> owner;
  // The pointers lead into inv.Clients, which stays unchanged for the whole call.
  std::map<std::int64_t, const Client*> by_id;
  for (const auto& c : inv.Clients) {
    // Assignment lets a later client replace an earlier one: if "ann" and then "bob" list domain
    // 7, "bob" owns it. For two clients with the same ID, try_emplace does the opposite and keeps
    // the first.
    for (auto d : c.Domains) owner[d] = c.Login;
    by_id.try_emplace(c.ID, &c);
  }
  for (const auto& d : inv.Domains) {
    // Client id 0 means none, and an owner found in a client's list is not overridden by the
    // domain's own client id.
    if (d.ClientID == 0 || owner.contains(d.ID)) continue;
    if (auto it = by_id.find(d.ClientID); it != by_id.end()) owner[d.ID] = it->second->Login;
  }
  return owner;
}

base::Result<Inventory> FromJSON(const json& v) {
  Inventory inv;
  if (v.is_null()) return inv;
  // A named static because from keeps a reference to its path. The root has no path, so the type
  // error below names it "inventory".
  static const std::string top;
  if (!v.is_object()) return base::fail(wrong_type("inventory", "an object", v));
  const from f{v, top};
  base::Result<void> r;
  (void)((r = f("source", inv.Source)) && (r = f("collected", inv.Collected)) &&
         (r = f("method", inv.Method)) && (r = f("problems", inv.Problems)) &&
         (r = f("clients", inv.Clients)) && (r = f("domains", inv.Domains)));
  if (!r) return base::fail(r.error());
  return inv;
}

ojson ToJSON(const Inventory& inv) {
  ojson j;
  // Written even when empty, so the result is an object and not null for an empty document.
  j["source"] = inv.Source;
  text_if(j, "collected", inv.Collected);
  text_if(j, "method", inv.Method);
  list_if(j, "problems", inv.Problems);
  if (!inv.Clients.empty()) {
    ojson list = ojson::array();
    for (const Client& c : inv.Clients) list.push_back(client_json(c));
    j["clients"] = std::move(list);
  }
  if (!inv.Domains.empty()) {
    ojson list = ojson::array();
    for (const Domain& d : inv.Domains) list.push_back(domain_json(d));
    j["domains"] = std::move(list);
  }
  return j;
}

}  // namespace kestrane::inventory
