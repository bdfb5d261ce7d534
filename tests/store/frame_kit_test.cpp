// Every record read goes through its column table: a row written with a distinct value in
// each column must come back with each value in its own field. A column read from the wrong
// position, or a member filled from another column, shows up here as a swapped field.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "checks/result.hpp"
#include "store/access/tokens.hpp"
#include "store/access/users.hpp"
#include "store/alerting/channels.hpp"
#include "store/frame/store.hpp"
#include "store/history/alerts.hpp"
#include "store/history/events.hpp"
#include "store/history/incidents.hpp"
#include "store/inventory/check_rows.hpp"
#include "store/inventory/customers.hpp"
#include "store/inventory/hosts.hpp"
#include "store/inventory/monitors.hpp"
#include "store/inventory_fixture.hpp"
#include "store/results/results.hpp"

namespace kestrane::store {
namespace {

using namespace std::chrono_literals;
using testing::utc;

// The tests below use two kinds of setup. Some rows are inserted as raw SQL, so that only the
// reading side of the store is under test; results, events, incidents and alerts go in through the
// store's own functions, so that writing and reading are tested together.
class KitRoundTrip : public testing::InventoryTest {
 protected:
  // An unrestricted scope with write access, so that no record is filtered out of a read and the
  // acknowledgement of an incident is allowed.
  Scope global() { return Scope{"global", {}, true}; }
  // Times within one minute, told apart by their second, so a swapped pair of time columns shows
  // up as a mismatch.
  base::Time at(int s) { return utc(2026, 3, 1, 12, 0, s); }
};

TEST_F(KitRoundTrip, ResultsKeepEveryColumnInItsField) {
  checks::Result w;
  w.Target = 7;
  w.Host = 0;
  // The 250 milliseconds matter: a timestamp cut to whole seconds would fail the comparison below.
  w.TS = utc(2026, 3, 1, 12, 0, 1, 250);
  w.Family = 6;
  w.Pair = "cold";
  w.Probe = 3;
  w.PairID = 44;
  w.Status = "degraded";
  w.Signature = "sig-1";
  w.ErrorClass = "http";
  w.Error = "slow answer";
  // The eight durations run from 1001 to 1008 microseconds, one apart. A swap of any two is
  // visible, and so is a loss of precision, since cutting to milliseconds would turn them all into
  // 1 ms.
  w.RTT = 1001us;
  w.DNS = 1002us;
  w.Connect = 1003us;
  w.TLS = 1004us;
  w.TTFB = 1005us;
  w.Wait = 1006us;
  w.Download = 1007us;
  w.Total = 1008us;
  w.HTTPStatus = 503;
  w.Size = 4096;
  w.FinalURL = "https://example.test/final";
  w.Redirects = 2;
  w.TLSVersion = "1.3";
  w.Cipher = "TLS_AES_128_GCM_SHA256";
  w.CDN = "edge";
  w.Address = "192.0.2.9";
  w.Extra = R"({"a":1,"b":"x"})";
  ASSERT_TRUE(AddResults(st(), std::span<const checks::Result>(&w, 1)));
  // Inserted under the id the result carries. AddResults has already run by now, so it is asked to
  // accept a result before this row is there.
  insert("INSERT INTO targets (id, kind, key, created) VALUES (7, 'http', 'k7', 1)");

  // The range covers the whole of 1 March, which holds the result written at 12:00:01.250.
  ResultFilter f;
  f.Target = 7;
  f.From = utc(2026, 3, 1);
  f.To = utc(2026, 3, 2);
  auto rows = Results(st(), global(), f, utc(2026, 3, 2));
  ASSERT_TRUE(rows) << rows.error().message();
  // Stops the test unless there is exactly one row, because front() on an empty vector is
  // undefined.
  ASSERT_EQ(rows->size(), 1u);
  const checks::Result& r = rows->front();
  EXPECT_EQ(r.Target, 7);
  EXPECT_EQ(r.TS, w.TS);
  EXPECT_EQ(r.Family, 6);
  EXPECT_EQ(r.Pair, "cold");
  EXPECT_EQ(r.Probe, 3);
  EXPECT_EQ(r.PairID, 44);
  EXPECT_EQ(r.Status, "degraded");
  EXPECT_EQ(r.Signature, "sig-1");
  EXPECT_EQ(r.ErrorClass, "http");
  EXPECT_EQ(r.Error, "slow answer");
  EXPECT_EQ(r.RTT, w.RTT);
  EXPECT_EQ(r.DNS, w.DNS);
  EXPECT_EQ(r.Connect, w.Connect);
  EXPECT_EQ(r.TLS, w.TLS);
  EXPECT_EQ(r.TTFB, w.TTFB);
  EXPECT_EQ(r.Wait, w.Wait);
  EXPECT_EQ(r.Download, w.Download);
  EXPECT_EQ(r.Total, w.Total);
  EXPECT_EQ(r.HTTPStatus, 503);
  EXPECT_EQ(r.Size, 4096);
  EXPECT_EQ(r.FinalURL, w.FinalURL);
  EXPECT_EQ(r.Redirects, 2);
  EXPECT_EQ(r.TLSVersion, "1.3");
  EXPECT_EQ(r.Cipher, w.Cipher);
  EXPECT_EQ(r.CDN, "edge");
  EXPECT_EQ(r.Address, "192.0.2.9");
  // The extra JSON is compared as text, so it has to come back without being reformatted.
  EXPECT_EQ(r.Extra, w.Extra);
}

TEST_F(KitRoundTrip, InventoryRecordsKeepEveryColumnInItsField) {
  // insert returns the new row's id, which the host below refers to. Later checks use the returned
  // ids and do not assume particular numbers.
  const std::int64_t group = insert(
      "INSERT INTO host_groups (name, note, rank, pack, redundant, created) "
      "VALUES ('web', 'n', 2, 'p', 1, 5)");
  // The lists are given as JSON text, the form in which these columns hold them. The times 11, 12
  // and 13 are all non-zero, so the host counts as archived, and reading it by id must still find
  // it.
  const std::int64_t host = insert(
      "INSERT INTO hosts (name, addresses, tags, template, provider, status, status_since, "
      "note, created, archived, host_group) VALUES ('h1', '[\"192.0.2.1\"]', '[\"t1\",\"t2\"]', "
      "'tpl', 'agent', 'up', 11, 'note', 12, 13, ?)",
      group);
  auto h = HostByID(st(), global(), host);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->ID, host);
  EXPECT_EQ(h->Name, "h1");
  EXPECT_EQ(h->Addresses, std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(h->Tags, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(h->Template, "tpl");
  EXPECT_EQ(h->Provider, "agent");
  EXPECT_EQ(h->Status, "up");
  EXPECT_EQ(h->StatusSince, base::from_unix(11));
  EXPECT_EQ(h->Note, "note");
  EXPECT_EQ(h->Created, base::from_unix(12));
  EXPECT_EQ(h->Archived, base::from_unix(13));
  EXPECT_EQ(h->Group, group);
  // The name is not a column of hosts. It has to come from the group row that host_group points
  // to.
  EXPECT_EQ(h->GroupName, "web");

  // A check row joined with its target: the target's columns follow the check's.
  insert(
      "INSERT INTO targets (id, kind, key, params, owner_host, created) "
      "VALUES (21, 'tcp', 'k21', '{\"port\":25}', ?, 22)",
      host);
  // Values match the column list by position, and no two of the integers are equal, so each one
  // identifies its column. Texts such as 'a4' and 'a6' are mere labels and need not look like real
  // addresses.
  insert(
      "INSERT INTO checks (target, interval, timeout, enabled, state, state_since, last_run, "
      "next_due, failures, successes, incident, last_status, last_error, problems, last_total, "
      "last_ttfb, last_rtt, last_address, last_v4, last_v6, last_ms_v4, last_ms_v6, "
      "last_rtt_v4, last_rtt_v6, seen_ok) VALUES (21, 60, 9, 1, 'failing', 31, 32000, 33000, "
      "4, 5, 6, 'down', 'refused', '[\"p1\"]', 41, 42, 43, '192.0.2.2', 'a4', 'a6', 44, 45, 46, "
      "47, 48)");
  auto checks = EnabledChecks(st());
  ASSERT_TRUE(checks) << checks.error().message();
  ASSERT_EQ(checks->size(), 1u);
  const ScheduledCheck& c = checks->front();
  EXPECT_EQ(c.Target, 21);
  EXPECT_EQ(c.Interval, 60);
  EXPECT_EQ(c.Timeout, 9);
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.State, "failing");
  // The row mixes units. state_since and seen_ok are Unix seconds, last_run and next_due are Unix
  // milliseconds: 31 is read with from_unix, while 32000 is read with from_millis and means second
  // 32.
  EXPECT_EQ(c.StateSince, base::from_unix(31));
  EXPECT_EQ(c.LastRun, base::from_millis(32000));
  EXPECT_EQ(c.NextDue, base::from_millis(33000));
  EXPECT_EQ(c.Failures, 4);
  EXPECT_EQ(c.Successes, 5);
  EXPECT_EQ(c.Incident, 6);
  EXPECT_EQ(c.LastStatus, "down");
  EXPECT_EQ(c.LastError, "refused");
  EXPECT_EQ(c.Problems, std::vector<std::string>{"p1"});
  // The integers of the timing columns are whole milliseconds, so a stored 41 must come back as
  // 41ms.
  EXPECT_EQ(c.LastTotal, 41ms);
  EXPECT_EQ(c.LastTTFB, 42ms);
  EXPECT_EQ(c.LastRTT, 43ms);
  EXPECT_EQ(c.LastAddress, "192.0.2.2");
  // Six neighbouring columns are easy to mix up here: an address, a time and a round trip for each
  // of the two families. The values a4, a6 and 44 to 47 tell both the family and the kind of value
  // apart.
  EXPECT_EQ(c.V4, "a4");
  EXPECT_EQ(c.V6, "a6");
  EXPECT_EQ(c.V4Ms, 44ms);
  EXPECT_EQ(c.V6Ms, 45ms);
  EXPECT_EQ(c.V4RTT, 46ms);
  EXPECT_EQ(c.V6RTT, 47ms);
  EXPECT_EQ(c.SeenOK, base::from_unix(48));
  // The joined target repeats the check's target id and has a creation time of its own. A shift by
  // one column at the seam between the two tables would break this group of checks.
  EXPECT_EQ(c.TargetRow.ID, 21);
  EXPECT_EQ(c.TargetRow.Kind, "tcp");
  EXPECT_EQ(c.TargetRow.Key, "k21");
  EXPECT_EQ(c.TargetRow.Params, R"({"port":25})");
  EXPECT_EQ(c.TargetRow.OwnerHost, host);
  EXPECT_EQ(c.TargetRow.Created, base::from_unix(22));

  // No parent is given, and the record is expected to report 0 for it.
  const std::int64_t customer = insert(
      "INSERT INTO customers (kind, name, company, contact, status, settings, created, archived) "
      "VALUES ('reseller', 'c1', 'Co', '{\"email\":\"a@b.test\"}', 'paused', '{\"x\":1}', 51, "
      "52)");
  auto cu = CustomerByID(st(), global(), customer);
  ASSERT_TRUE(cu) << cu.error().message();
  EXPECT_EQ(cu->ID, customer);
  EXPECT_EQ(cu->Kind, "reseller");
  EXPECT_EQ(cu->Parent, 0);
  EXPECT_EQ(cu->Name, "c1");
  EXPECT_EQ(cu->Company, "Co");
  // Contact is optional, so its presence is asserted before at() reads from it.
  ASSERT_TRUE(cu->Contact.has_value());
  EXPECT_EQ(cu->Contact->at("email"), "a@b.test");
  EXPECT_EQ(cu->Status, "paused");
  // Settings are parsed when read, so they are compared through dump(), which writes compact JSON
  // and so matches the stored text.
  EXPECT_EQ(cu->Settings.dump(), R"({"x":1})");
  EXPECT_EQ(cu->Created, base::from_unix(51));
  EXPECT_EQ(cu->Archived, base::from_unix(52));
}

TEST_F(KitRoundTrip, AccessRecordsKeepEveryColumnInItsField) {
  // Three columns combine into one Scope: the kind 'host', the list '[3,4]' as Refs, and the mode
  // 'rw' as write access. The token further down covers the other mode, 'ro', which must give no
  // write access.
  const std::int64_t user = insert(
      "INSERT INTO users (login, password_hash, totp_secret, scope_kind, scope_ref, mode, role, "
      "created, last_login, disabled, email, prefs, created_by) VALUES ('ann', 'x', 'secret', "
      "'host', '[3,4]', 'rw', 'viewer', 61, 62, 1, 'ann@example.test', '{\"theme\":\"dark\"}', "
      "9)");
  auto u = UserByID(st(), global(), 0, user);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->ID, user);
  EXPECT_EQ(u->Login, "ann");
  // The record shows only that a secret is set, as a flag, and not the secret itself.
  EXPECT_TRUE(u->TOTP);
  EXPECT_EQ(u->Scope.Kind, "host");
  EXPECT_EQ(u->Scope.Refs, (std::vector<std::int64_t>{3, 4}));
  EXPECT_TRUE(u->Scope.Write);
  EXPECT_EQ(u->Role, "viewer");
  EXPECT_EQ(u->Created, base::from_unix(61));
  EXPECT_EQ(u->LastLogin, base::from_unix(62));
  EXPECT_TRUE(u->Disabled);
  EXPECT_EQ(u->Email, "ann@example.test");
  EXPECT_EQ(u->Prefs.at("theme"), "dark");
  EXPECT_EQ(u->CreatedBy, 9);

  // The token is revoked and belongs to a disabled user, yet the listing below, called with true,
  // must still return it.
  insert(
      "INSERT INTO tokens (hash, prefix, label, owner_user, scope_kind, scope_ref, mode, "
      "created, expires, last_used, revoked) VALUES ('h', 'kst_ab', 'ci', ?, 'site', '[5]', "
      "'ro', 71, 72, 73, 1)",
      user);
  auto tokens = Tokens(st(), global(), true);
  ASSERT_TRUE(tokens) << tokens.error().message();
  ASSERT_EQ(tokens->size(), 1u);
  const Token& t = tokens->front();
  EXPECT_EQ(t.Prefix, "kst_ab");
  EXPECT_EQ(t.Label, "ci");
  EXPECT_EQ(t.OwnerUser, user);
  EXPECT_EQ(t.Scope.Kind, "site");
  EXPECT_EQ(t.Scope.Refs, std::vector<std::int64_t>{5});
  EXPECT_FALSE(t.Scope.Write);
  EXPECT_EQ(t.Created, base::from_unix(71));
  EXPECT_EQ(t.Expires, base::from_unix(72));
  EXPECT_EQ(t.LastUsed, base::from_unix(73));
  EXPECT_TRUE(t.Revoked);
}

TEST_F(KitRoundTrip, HistoryRecordsKeepEveryColumnInItsField) {
  // Every field set here differs from its default, Notified included, so a column that was skipped
  // on writing or reading cannot pass by chance.
  Event e;
  e.TS = at(1);
  e.Kind = "site.status";
  e.SubjectKind = "site";
  e.SubjectID = 81;
  e.Severity = "warning";
  e.Summary = "went down";
  e.Data = R"({"k":"v"})";
  e.Actor = "engine";
  e.Notified = true;
  auto eid = AddEvent(st(), e);
  ASSERT_TRUE(eid) << eid.error().message();
  auto events = Events(st(), global(), EventFilter{});
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 1u);
  const Event& got = events->front();
  // The id from the listing must be the one AddEvent returned.
  EXPECT_EQ(got.ID, *eid);
  EXPECT_EQ(got.TS, e.TS);
  EXPECT_EQ(got.Kind, e.Kind);
  EXPECT_EQ(got.SubjectKind, "site");
  EXPECT_EQ(got.SubjectID, 81);
  EXPECT_EQ(got.Severity, "warning");
  EXPECT_EQ(got.Summary, "went down");
  EXPECT_EQ(got.Data, e.Data);
  EXPECT_EQ(got.Actor, "engine");
  EXPECT_TRUE(got.Notified);

  auto inc = OpenIncident(st(), 91, at(2), "critical", "timeout", "site down", "outage");
  ASSERT_TRUE(inc) << inc.error().message();
  Alert a;
  a.TS = at(3);
  // Ties the alert to the incident just opened. The alert itself sets neither a summary nor a
  // target.
  a.Incident = inc->ID;
  a.Monitor = 92;
  a.Channel = 93;
  a.Kind = "open";
  a.Outcome = "sent";
  a.Attempts = 2;
  a.Detail = "to ops";
  auto aid = AddAlert(st(), a);
  ASSERT_TRUE(aid) << aid.error().message();
  auto log = AlertLog(st(), global(), 10, 0);
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_EQ(log->size(), 1u);
  const AlertRow& row = log->front();
  EXPECT_EQ(row.ID, *aid);
  EXPECT_EQ(row.TS, a.TS);
  EXPECT_EQ(row.Incident, inc->ID);
  EXPECT_EQ(row.Monitor, 92);
  EXPECT_EQ(row.Channel, 93);
  EXPECT_EQ(row.Kind, "open");
  EXPECT_EQ(row.Outcome, "sent");
  EXPECT_EQ(row.Attempts, 2);
  EXPECT_EQ(row.Detail, "to ops");
  // Both of these come from the incident: "site down" and 91 were passed to OpenIncident and
  // appear nowhere in the alert that was added.
  EXPECT_EQ(row.Summary, "site down");
  EXPECT_EQ(row.Target, 91);

  // Confirmation and acknowledgement come at seconds 4 and 5, after the opening at second 2, so
  // the three times on the record stay distinct.
  ASSERT_TRUE(ConfirmIncident(st(), inc->ID, at(4), 0));
  ASSERT_TRUE(AckIncident(st(), global(), inc->ID, "ann", "looking", at(5)));
  auto back = IncidentByID(st(), global(), inc->ID);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Target, 91);
  EXPECT_EQ(back->Opened, at(2));
  EXPECT_EQ(back->Confirmed, at(4));
  // Nothing in this test resolves the incident, and an unset time reads back as the zero time.
  EXPECT_TRUE(base::is_zero(back->Resolved));
  EXPECT_EQ(back->Severity, "critical");
  EXPECT_EQ(back->Cause, "timeout");
  EXPECT_EQ(back->Summary, "site down");
  EXPECT_EQ(back->AckedBy, "ann");
  EXPECT_EQ(back->AckedAt, at(5));
  EXPECT_EQ(back->AckNote, "looking");
  EXPECT_EQ(back->Nature, "outage");
}

}  // namespace
}  // namespace kestrane::store
