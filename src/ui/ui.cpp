// Building the console: templates, function map, the dummy hash and the route table.
#include "ui/ui.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "auth/password.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/crypto/crypto.hpp"

namespace kestrane::ui {

namespace tmpl = platform::tmpl;
using nlohmann::json;

// Construction happens in two stages. The constructor only stores its references and derives what
// cannot be reported as an error: the asset hash, the static files and the public host. New then
// does the steps that can fail, in order: random marks, templates, the password checker, routes
// and the router's check. A caller gets either a complete UI or the first error.
UI::UI(engine::Engine& eng, auth::Sessions& sessions, base::Logger& log, std::string version,
       const platform::embedded::Tree& tree)
    : eng_(eng),
      st_(eng.Store()),
      sessions_(sessions),
      log_(log),
      version_(std::move(version)),
      tree_(tree),
      assetHash_(hashStatic(tree)),
      static_(staticFiles(tree)),
      publicHost_(urlAuthority(eng.Config().PublicBase())) {}

UI::~UI() {
  // Cancelling comes first so that stop does not have to wait for mails still running at full
  // length.
  mailCtx_.cancel();
  mailPool_.stop();
}

base::Result<void> UI::parse() {
  auto sets = tmpl::parse_tree(tree_, "templates", funcs());
  if (!sets) return std::unexpected(sets.error());
  // The sets are replaced only after a full parse, so a failure leaves tmpl_ untouched.
  tmpl_ = std::move(*sets);
  return base::ok();
}

base::Result<std::unique_ptr<UI>> New(engine::Engine& eng, auth::Sessions& sessions,
                                      base::Logger& log, std::string version,
                                      const platform::embedded::Tree& tree) {
  auto ui = std::make_unique<UI>(eng, sessions, log, std::move(version), tree);
  // Drawn before the templates are parsed: drawnChart holds its own copy.
  auto mark = platform::random_hex(16);
  if (!mark) return std::unexpected(mark.error());
  ui->chartMark_ = std::move(*mark);
  auto marks = signinMarks();
  if (!marks) return std::unexpected(marks.error());
  ui->signinMarks_ = std::move(*marks);
  auto lineMarks = svcMarks();
  if (!lineMarks) return std::unexpected(lineMarks.error());
  ui->svcMarks_ = std::move(*lineMarks);
  if (auto parsed = ui->parse(); !parsed) {
    return std::unexpected(parsed.error().wrap("templates"));
  }
  // A flood's first attempts, sent before any of it failed, are asked about again at their turn.
  ui->signins_ = std::make_unique<auth::Signins>(auth::Signins::kLongestWait,
                                                 [u = ui.get()](const auth::Signins::Attempt& a) {
                                                   // The raw pointer stays good when the unique_ptr is
                                                   // returned, since moving it does not move the UI.
                                                   // The clock is read at each call, not when the
                                                   // callback is made.
                                                   return u->limiter_.Nearness(a.from, u->now());
                                                 });
  ui->routes();
  // Has to follow routes, as it judges the patterns registered there.
  if (auto ok = ui->mux_.check(); !ok) return std::unexpected(ok.error());
  return ui;
}

}  // namespace kestrane::ui
