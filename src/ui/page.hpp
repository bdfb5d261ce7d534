// The data every console and status template reads: the page root and the records it carries.
//
// Every template set runs "layout" over one value made by pageJSON from a `page`. The shape is
// the contract between the handlers and the templates of the whole console, so it is fixed
// here:
//   - the root's keys are the field names below ("Title", "Nav", ..., "Self");
//   - a store record appears in the JSON form the API writes (store/json: "login",
//     "status_since", ...); a console view record (`badge`, ...) adds its fields under their
//     own capitalised names;
//   - "Scope" is {"kind", "refs" (left out when empty), "write", "global"};
//   - times are RFC 3339 text; a zero time is absent, null, "" or "0001-01-01T00:00:00Z",
//     and the template functions read all four as no time;
//   - durations are integer nanoseconds.
// No page value ever holds a password hash, a second-factor secret (clear or sealed), a token
// or its digest, a session token, a connector key, the mail password or a channel
// configuration. A target enters page data only through targetData, which drops the sealed
// parameters a check keeps beside its others.
//
// Plain values and pure functions: safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "store/access/users.hpp"
#include "store/frame/scope.hpp"
#include "store/inventory/targets.hpp"

namespace kestrane::ui {

// A coloured pill: the header's trouble pill, a disk's SMART state. An empty Class shows none.
struct badge {
  std::string Class;  // a colour class (statusClass)
  std::string Text;
  std::string Title;
};

// The root value of every template.
struct page {
  std::string Title;     // the document title, before " — Kestrane"
  std::string Nav;       // the lit menu section: overview, wall, history, settings, account, status
  std::string Path;      // the request's path; only with a browser session
  store::User User;      // the signed-in account; the zero record when nobody is
  store::Scope Scope;    // the signed-in account's scope
  std::string CSRF;      // the session's anti-forgery token, for the console's own forms
  std::string Version;   // the console's version text
  base::Time Now{};      // the moment of rendering
  nlohmann::json Data;   // the page's own data; most pages give an object
  std::string Flash;     // a one-line notice above the content
  bool Public = false;   // a public page (status pages)
  int Refresh = 0;       // seconds; a refresh for browsers without script when non-zero
  bool Blind = false;    // the engine reaches none of its reference addresses
  std::string BlindWhy;  // why
  badge Self;            // the header pill when the service's own checks are in trouble
  bool NoStore = false;  // the answer holds a credential: no cache may keep it
  // Markup the handler drew itself through the page's templates, written by "piece n" (a
  // long list filled from prepared rows); not part of the templates' value.
  std::vector<std::string> Pieces;
};

nlohmann::json badgeData(const badge& b);
// {"kind", "refs", "write", "global"}.
nlohmann::json scopeData(const store::Scope& s);
// The page as the templates read it.
nlohmann::json pageJSON(const page& p);

// A target in its API JSON form without the parameters whose key ends in "_sealed" (a MySQL
// check keeps its sealed password there). Every page that shows a target takes it from here.
nlohmann::json targetData(const store::Target& t);

}  // namespace kestrane::ui
