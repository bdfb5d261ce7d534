// The public face: every call goes to the engine behind it.
#include "engine/engine.hpp"

#include "config/config.hpp"
#include "engine/impl.hpp"

namespace kestrane::engine {

// Builds one EngineImpl and passes each call to its method of the same name, with the arguments in
// the same order and the answer returned as it comes. No call is checked, locked or logged at this
// layer, so a rule that must hold for callers belongs in EngineImpl. Now and Bus are initialised
// from the object impl_ points to, and members are built in the order the class declares them,
// whatever this list says: impl_ has to stay declared ahead of both.
Engine::Engine(config::Config& cfg, store::Store& st, std::shared_ptr<const signatures::Set> sigs,
               std::shared_ptr<const secrets::Key> key, base::Logger* log)
    : impl_(std::make_unique<EngineImpl>(cfg, st, std::move(sigs), std::move(key), log)),
      Now(impl_->Now),
      Bus(impl_->Bus) {}

// Defaulted here, where engine/impl.hpp has made EngineImpl a complete type: the owning pointer
// must see the whole class to delete it, which a header that merely forward-declares it could not
// offer.
Engine::~Engine() = default;

base::Result<void> Engine::Run(const base::Context& ctx) { return impl_->Run(ctx); }
// Constness stops at the pointer: a const method here still reaches a mutable EngineImpl, so the
// compiler will not object if a const call is forwarded to something that changes the engine.
bool Engine::Ready() const { return impl_->Ready(); }
void Engine::Reload() { impl_->Reload(); }
void Engine::Housekeep() { impl_->Housekeep(); }
// Two answers in one: the Result says whether the call succeeded, the bool inside is its answer. A
// successful result holding false still tests as true, so read the value after testing the Result.
base::Result<bool> Engine::CheckNow(std::int64_t id) { return impl_->CheckNow(id); }
void Engine::CheckWhenPlanned(std::int64_t id) { impl_->CheckWhenPlanned(id); }
scheduler::Stats Engine::SchedulerStats() const { return impl_->SchedulerStats(); }
base::Time Engine::Started() const { return impl_->Started(); }
// Summary names both this method and a type of the namespace; the qualified form picks the type
// even where the class's own scope would find the method first.
base::Result<engine::Summary> Engine::Summary(const store::Scope& scope, base::Time now) {
  return impl_->Summary(scope, now);
}
void Engine::SetVersion(std::string version) { impl_->SetVersion(std::move(version)); }
// Passes a reference through without a copy, so the method behind it must return a reference too:
// a string returned by value would be gone before the caller read it.
const std::string& Engine::Version() const { return impl_->Version(); }

config::Config& Engine::Config() { return impl_->Config(); }
store::Store& Engine::Store() { return impl_->Store(); }
const secrets::Key* Engine::Key() const { return impl_->Key(); }
// The shared pointer keeps the set alive for as long as the caller holds it, even if SetEdges
// installs another meanwhile. Key's plain pointer gives no such hold.
std::shared_ptr<const cdn::Set> Engine::Edges() const { return impl_->Edges(); }
void Engine::SetEdges(std::shared_ptr<const cdn::Set> edges, std::string dir) {
  impl_->SetEdges(std::move(edges), std::move(dir));
}
base::Result<cdn::Provider> Engine::RefreshEdges(const base::Context& ctx, std::string_view name) {
  return impl_->RefreshEdges(ctx, name);
}
void Engine::SetEmbeddedNetworks(const platform::embedded::Tree* tree) {
  impl_->SetEmbeddedNetworks(tree);
}
void Engine::KickAnnouncer() { impl_->KickAnnouncer(); }
// Both windows have the same type, so swapping before and after would compile without a warning;
// keep the order here and at the call sites.
void Engine::WindowMoved(const store::MaintenanceWindow& before,
                         const store::MaintenanceWindow& after) {
  impl_->WindowMoved(before, after);
}
void Engine::WindowChanged(const store::MaintenanceWindow& w, base::Time now) {
  impl_->WindowChanged(w, now);
}
void Engine::SetOwnAddresses(const std::vector<std::string>& addresses) {
  impl_->SetOwnAddresses(addresses);
}

void Engine::InvalidateRules() { impl_->InvalidateRules(); }
// The return type stands ahead of the Engine:: that opens the class scope, so the nested
// ChannelTest has to be qualified. The caller passes a duration and no context, unlike
// TestChannel.
Engine::ChannelTest Engine::StartChannelTest(std::int64_t channel, std::string_view asker,
                                             const store::Scope& scope, base::Duration wait,
                                             base::Time now) {
  return impl_->StartChannelTest(channel, asker, scope, wait, now);
}

base::Result<void> Engine::TestChannel(const base::Context& ctx, std::int64_t channel,
                                       base::Time now) {
  return impl_->TestChannel(ctx, channel, now);
}
config::Mail Engine::MailConfig() const { return impl_->MailConfig(); }
base::Result<void> Engine::SendMail(const base::Context& ctx, const std::vector<std::string>& to,
                                    std::string_view subject, std::string_view body) {
  return impl_->SendMail(ctx, to, subject, body);
}

void Engine::RefreshSite(std::int64_t site, base::Time now) { impl_->RefreshSite(site, now); }
void Engine::RefreshIncident(std::int64_t incident, base::Time now) {
  impl_->RefreshIncident(incident, now);
}
// The span borrows the caller's ids, which must stay alive until the call returns. The answer is a
// set: an id given twice, as in 7, 3, 7, can appear in it just once, and iteration runs in
// ascending order.
std::set<std::int64_t> Engine::Held(const store::Scope& viewer,
                                    std::span<const std::int64_t> targets, base::Time at) {
  return impl_->Held(viewer, targets, at);
}

// A map holds one window per key, so where several windows apply to the same key the caller sees a
// single one.
std::map<std::int64_t, store::MaintenanceWindow> Engine::Holding(
    const store::Scope& viewer, std::span<const std::int64_t> targets, base::Time at) {
  return impl_->Holding(viewer, targets, at);
}
void Engine::RecheckMachine(std::int64_t host) { impl_->RecheckMachine(host); }

std::vector<KindCost> Engine::Costs() { return impl_->Costs(); }
std::vector<StoreFile> Engine::StoreFiles() const { return impl_->StoreFiles(); }
FleetCounts Engine::Fleet() { return impl_->Fleet(); }
Sight Engine::Blind() const { return impl_->Blind(); }
std::string Engine::GuardRefusal(const store::Target& t, std::int64_t owner) const {
  return impl_->GuardRefusal(t, owner);
}
std::optional<checks::Result> Engine::OwnResult(std::int64_t target) const {
  return impl_->OwnResult(target);
}
std::int64_t Engine::Revision() const { return impl_->Revision(); }
// Nothing is held between a call to Revision and one to this, so the two answers are not one
// snapshot: the engine may move on in between.
Changes Engine::ChangesSince(std::int64_t r) const { return impl_->ChangesSince(r); }
std::vector<UpcomingRun> Engine::Upcoming(base::Duration within, int limit) {
  return impl_->Upcoming(within, limit);
}
CoreTally Engine::CoreServices() { return impl_->CoreServices(); }
std::map<std::int64_t, std::vector<HostService>> Engine::HostServices() {
  return impl_->HostServices();
}

base::Result<std::vector<store::Monitor>> Engine::ApplySitePreset(const base::Context& ctx,
                                                                  const store::Scope& actor,
                                                                  std::string_view domain,
                                                                  base::Time now) {
  return impl_->ApplySitePreset(ctx, actor, domain, now);
}
base::Result<void> Engine::ApplyHostPreset(const store::Scope& actor, std::string_view host,
                                           base::Time now) {
  return impl_->ApplyHostPreset(actor, host, now);
}

// host and pack are neighbouring string views, so exchanging them compiles silently.
base::Result<PackApplied> Engine::ApplyHostPack(const store::Scope& actor, std::string_view host,
                                                std::string_view pack,
                                                const std::map<std::string, std::string>& vars,
                                                base::Time now) {
  return impl_->ApplyHostPack(actor, host, pack, vars, now);
}
base::Result<void> Engine::ApplyCoreChecks(base::Time now) { return impl_->ApplyCoreChecks(now); }
base::Result<void> Engine::ApplySettings() { return impl_->ApplySettings(); }
void Engine::QueuePresets(const std::vector<std::string>& domains) { impl_->QueuePresets(domains); }
std::int64_t Engine::PresetsPending() const { return impl_->PresetsPending(); }
// report is the caller's own object, neither reset nor copied here: whatever was written to it
// before a failure is still there when the Result carries an error.
base::Result<void> Engine::SyncConnector(const base::Context& ctx, const store::Scope& scope,
                                         std::string_view name, SyncReport& report) {
  return impl_->SyncConnector(ctx, scope, name, report);
}
base::Result<void> Engine::ApplyInventory(const base::Context& ctx, const store::Host& host,
                                          const inventory::Inventory& inv, const std::string& actor,
                                          SyncReport& report) {
  return impl_->ApplyInventory(ctx, host, inv, actor, report);
}

bool Engine::KickCompact() { return impl_->KickCompact(); }
bool Engine::KickCompactDNS() { return impl_->KickCompactDNS(); }
// Returned by value, so the caller's text stays as it was whatever the engine does next.
std::string Engine::CompactStatus() const { return impl_->CompactStatus(); }
std::string Engine::CompactDNSStatus() const { return impl_->CompactDNSStatus(); }
std::string Engine::CompactDNSRecovered() const { return impl_->CompactDNSRecovered(); }

}  // namespace kestrane::engine
